// Cancellation of a pending write request.
#include "core/completion.h"
#include "core/device_kind.h"
#include "data/write_internal.h"
#include "data/yoxwt.h"

static PREQUEST_RECORD FindIn(PREQUEST_RECORD Chain, PIRP Irp) {
    for (PREQUEST_RECORD r = Chain; r != NULL; r = r->pNext) {
        if (r->pIrp != NULL && (Irp == NULL || r->pIrp == Irp)) {
            return r;
        }
    }
    return NULL;
}

PREQUEST_RECORD FindWriteItem(PPORT_EXTENSION Port, PIRP Irp) {
    PREQUEST_RECORD record = FindIn(Port->pWriteCurrent, Irp);
    return record != NULL ? record : FindIn(Port->pWriteQueue, Irp);
}

BOOLEAN InWriteTransmission(PPORT_EXTENSION Port, PREQUEST_RECORD Record) {
    for (PREQUEST_RECORD r = Port->pWriteCurrent; r != NULL; r = r->pNext) {
        if (r == Record) {
            return TRUE;
        }
    }
    return FALSE;
}

VOID NTAPI CancelWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PPORT_EXTENSION port = PortOfDeviceObject(DeviceObject);
    // The cancel spin lock and WriteLock are never held together. The cancel took the routine,
    // so nobody completes the request behind our back: it stays valid here.
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    PREQUEST_RECORD unlinked = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    PREQUEST_RECORD record = FindWriteItem(port, Irp);
    if (record == NULL) {
        // Its record ended, or is ending, between the cancel and us: the later of the two
        // completes the request.
        if (WRITE_HANDOFF_SLOT(Irp) == WRITE_HANDOFF_FINISHED) {
            AppendToCompletionList(&port->WriteCompletionList, &port->WriteCompletionEvent, Irp);
        } else {
            WRITE_HANDOFF_SLOT(Irp) = WRITE_HANDOFF_CANCEL_SEEN;
        }
    } else if (InWriteTransmission(port, record)) {
        // Its data stays in use until the transfer in flight is back.
        record->bCancelled = TRUE;
        KeSetEvent(&port->TxAbortEvent, IO_NO_INCREMENT, FALSE);
    } else {
        UnlinkRequest(record, &port->pWriteQueue);
        StopItemTimer(record);
        // A record between two chunks reports what it has sent.
        HandWriteToCompletion(port, record, STATUS_CANCELLED);
        unlinked = record;
    }
    KeReleaseSpinLock(&port->WriteLock, oldIrql);

    if (unlinked != NULL) {
        ReleaseRequestRecord(unlinked);
        InterlockedDecrement(&port->ulWriteRecords);
    }
}
