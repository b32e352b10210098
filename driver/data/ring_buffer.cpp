// The receive ring buffer: its fill level.
#include "data/ring_buffer.h"

#include "data/l2_descriptor.h"

VOID ResetRing(PPORT_EXTENSION Port) {
    Port->bRingEmpty = TRUE;
    Port->pRingRead = Port->pRingBuffer;
    Port->pRingWrite = Port->pRingBuffer;
}

ULONG GetRingDataLength(PPORT_EXTENSION Port) {
    if (Port->pRingWrite == Port->pRingRead) {
        return Port->bRingEmpty ? 0 : Port->InternalReadBufSize;
    }
    if (Port->pRingWrite > Port->pRingRead) {
        return (ULONG)(Port->pRingWrite - Port->pRingRead);
    }
    return (ULONG)(Port->pRingWrite - Port->pRingRead) + Port->InternalReadBufSize;
}

ULONG GetBufferedBytes(PPORT_EXTENSION Port) {
    ULONG bytes = GetRingDataLength(Port);
    for (ULONG i = 0; i < Port->NumberOfL2Buffers; i++) {
        PL2_DESCRIPTOR descriptor = &Port->pL2Descriptors[i];
        if (L2Filled(descriptor)) {
            bytes += L2Length(descriptor);
        }
    }
    return bytes;
}
