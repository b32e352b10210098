// The port's receive ring buffer: InternalReadBufSize bytes at pRingBuffer, the next byte to give
// out at pRingRead and the next to fill at pRingWrite. Every routine here is called with ReadLock
// held (or while nothing else can reach the port).
#pragma once

#include "core/port_extension.h"

// Empties the ring: both positions at the start of the buffer, bRingEmpty set.
VOID ResetRing(PPORT_EXTENSION Port);

// Bytes held. The positions also meet when a block has filled the ring exactly; without
// bRingEmpty that is a full ring, not an empty one.
ULONG GetRingDataLength(PPORT_EXTENSION Port);

// Bytes received and not yet read: those in the ring plus those in filled second-level
// buffers (AmountInInQueue of IOCTL_SERIAL_GET_COMMSTATUS).
ULONG GetBufferedBytes(PPORT_EXTENSION Port);

// Appends a block received from the device, with its overflow rules and receive events.
VOID PutIntoRing(PPORT_EXTENSION Port, const UCHAR* Data, ULONG Length);
