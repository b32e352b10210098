// How much accepted write data the device has not taken yet.
#include "data/write_internal.h"
#include "data/yoxwt.h"

// A record's bytes still to go: what its transmission has left once it has started (framed bytes
// for a framed record, as the wire counts them, bytes of a transfer in flight included), else its
// whole length.
static ULONG PendingBytesOf(PREQUEST_RECORD Record) {
    return Record->pSendPtr != NULL ? Record->ulUnsent : Record->ulLength;
}

ULONG GetPendingWriteBytes(PPORT_EXTENSION Port) {
    ULONG pending = 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->WriteLock, &oldIrql);
    for (PREQUEST_RECORD record = Port->pWriteCurrent; record != NULL; record = record->pNext) {
        pending += PendingBytesOf(record);
    }
    for (PREQUEST_RECORD record = Port->pWriteQueue; record != NULL; record = record->pNext) {
        pending += PendingBytesOf(record);
    }
    KeReleaseSpinLock(&Port->WriteLock, oldIrql);
    return pending;
}
