// Moving data from the ring buffer into a read request, and whether the request may complete.
#include "core/shared_field.h"
#include "data/read_internal.h"
#include "data/ring_buffer.h"

// Where the request's data goes and how long it is; a buffer that cannot be mapped gives null.
static PUCHAR RequestBuffer(PIRP Irp, ULONG* Length) {
    if (Irp->MdlAddress != NULL) {
        *Length = MmGetMdlByteCount(Irp->MdlAddress);
        return (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
    }
    *Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
}

// Copies Length bytes from the read position, wrapping at the end of the buffer, and moves it.
static VOID TakeFromRing(PPORT_EXTENSION Port, PUCHAR Destination, ULONG Length) {
    PUCHAR end = Port->pRingBuffer + Port->InternalReadBufSize;
    ULONG first = (ULONG)(end - Port->pRingRead);
    if (first > Length) {
        first = Length;
    }
    RtlCopyMemory(Destination, Port->pRingRead, first);
    RtlCopyMemory(Destination + first, Port->pRingBuffer, Length - first);
    Port->pRingRead += first;
    if (Port->pRingRead == end) {
        Port->pRingRead = Port->pRingBuffer;
    }
    Port->pRingRead += Length - first;
}

BOOLEAN CopyFromRing(PPORT_EXTENSION Port, PIRP Irp, PREQUEST_RECORD Record) {
    BOOLEAN full = FALSE;
    BOOLEAN progress = FALSE;
    ULONG length = 0;
    PUCHAR destination = RequestBuffer(Irp, &length);
    const ULONG done = (ULONG)Irp->IoStatus.Information;
    if (length <= done) {
        full = progress = TRUE;
    } else if (destination != NULL) {
        const ULONG held = GetRingDataLength(Port);
        if (held != 0) {
            const ULONG wanted = length - done;
            const ULONG n = held < wanted ? held : wanted;
            full = (BOOLEAN)(held >= wanted);
            TakeFromRing(Port, destination + done, n);
            Irp->IoStatus.Information = done + n;
            progress = TRUE;
            if (Port->pRingRead == Port->pRingWrite) {
                ResetRing(Port);
            }
        }
    }

    if (Record == NULL) {
        return ReadSharedUchar(&Port->bFirstByteWait) ? progress : full;
    }
    if (Record->bTimedOut) {
        return TRUE;
    }
    const ULONG_PTR copied = Irp->IoStatus.Information;
    if (copied > 0 && copied < length && Record->ulIntervalMs != 0) {
        // The interval runs from the last pass that added data; one that added nothing leaves
        // the timer as it is.
        if (!progress) {
            return FALSE;
        }
        return StartIntervalTimer(Record) ? full : progress;
    }
    return Record->bReturnOnData ? progress : full;
}
