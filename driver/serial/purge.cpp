// Purge. Only the receive side holds anything to purge: the transmit bits are accepted and do
// nothing, as every write already on its way belongs to the device.
#include "core/port_extension.h"
#include "data/read_item.h"
#include "data/read_purge.h"
#include "data/ring_buffer.h"
#include "serial/request_buffers.h"
#include "serial/serial_handlers.h"

#define PURGE_ALL_BITS \
    (SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR)
// How long ReadThread gets to end the read it holds, in 100 ns units.
#define PURGE_HELD_READ_WAIT (2LL * 10 * 1000 * 1000)

// Ends the reads issued before the purge; those issued after it are stamped and stay.
static VOID AbortReads(PPORT_EXTENSION Port) {
    // Marked only while ReadThread held it waiting (bRxItemActive, looked at under ReadLock).
    BOOLEAN HeldMarked = MarkReadsForPurge(Port);
    if (HeldMarked) {
        KeClearEvent(&Port->PurgeDoneEvent);
        KeSetEvent(&Port->ReadPurgeEvent, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER Timeout;
        Timeout.QuadPart = -PURGE_HELD_READ_WAIT;
        // ReadThread has ended the held read before it signals; a late signal changes nothing.
        KeWaitForSingleObject(&Port->PurgeDoneEvent, Executive, KernelMode, FALSE, &Timeout);
    }
    CompletePurgedReads(Port);
}

static BOOLEAN ReadQueueEmpty(PPORT_EXTENSION Port) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &OldIrql);
    BOOLEAN Empty = (BOOLEAN)(Port->pReadQueue == NULL);
    KeReleaseSpinLock(&Port->ReadLock, OldIrql);
    return Empty;
}

NTSTATUS SerialPurge(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    ULONG Mask = 0;
    if (InputLengthOf(Irp) >= sizeof(ULONG) && SystemBuffer != NULL) {
        Mask = *(PULONG)SystemBuffer;
    }
    if (Mask == 0 || (Mask & ~PURGE_ALL_BITS) != 0) {
        InterlockedExchange(&Port->lPurgePending, 0);
        return STATUS_INVALID_PARAMETER;
    }
    if (Mask & SERIAL_PURGE_RXABORT) {
        AbortReads(Port);
    }
    if (Mask & SERIAL_PURGE_RXCLEAR) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&Port->ReadLock, &OldIrql);
        ResetRing(Port);
        KeReleaseSpinLock(&Port->ReadLock, OldIrql);
    }
    InterlockedExchange(&Port->lPurgePending, 0);
    // Reception goes on whether or not a read waits.
    if ((Mask & SERIAL_PURGE_RXABORT) && ReadQueueEmpty(Port) && PORT_IS_READY(Port)) {
        CreateReadItem(Port, NULL);
    }
    return STATUS_SUCCESS;
}
