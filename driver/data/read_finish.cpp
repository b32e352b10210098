// The end of read records and of their requests.
#include "core/completion.h"
#include "core/shared_field.h"
#include "data/read_internal.h"
#include "data/ring_buffer.h"

PIRP TakeReadRequest(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status,
                     ULONG_PTR Information) {
    UNREFERENCED_PARAMETER(Port);
    PIRP irp = Record->pIrp;
    if (irp == NULL) {
        return NULL;
    }
    StopItemTimer(Record);
    Record->pIrp = NULL;
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = Information;
    // A request on a record always had its cancel routine set: finding none means a cancel
    // took it. Unless CancelRead has already been and found no record, it completes it.
    if (IoSetCancelRoutine(irp, NULL) != NULL ||
        READ_HANDOFF_SLOT(irp) == READ_HANDOFF_CANCEL_SEEN) {
        return irp;
    }
    READ_HANDOFF_SLOT(irp) = READ_HANDOFF_FINISHED;
    return NULL;
}

VOID EndReadRequest(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status,
                    ULONG_PTR Information) {
    PIRP irp = TakeReadRequest(Port, Record, Status, Information);
    if (irp != NULL) {
        AppendToCompletionList(&Port->ReadCompletionList, &Port->ReadCompletionEvent, irp);
    }
}

// With ReadLock held. Data or error: the first counts as a good pass, the second as a failed
// one; enough failed ones in a row declare the device gone.
static VOID AccountReadStatus(PPORT_EXTENSION Port, NTSTATUS Status, ULONG Length) {
    if (NT_SUCCESS(Status)) {
        if (Length > 0) {
            Port->lRxErrorCount = 0;
        }
        return;
    }
    if (Status != STATUS_DEVICE_DATA_ERROR && Status != STATUS_DEVICE_NOT_READY) {
        return;
    }
    Port->lRxErrorCount++;
    if ((ULONG)Port->lRxErrorCount > Port->NumOfRetriesOnError && !Port->ContinueOnDataError) {
        Port->lRxErrorCount = (LONG)Port->NumOfRetriesOnError;
        WriteSharedUchar(&Port->bDeviceRemoved, TRUE);
        Port->bRxDeviceFailed = TRUE;
    }
}

NTSTATUS FinishReadItem(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    const NTSTATUS r = Record->ntStatus;

    AccountReadStatus(port, r, Record->ulRxLength);
    // What a transfer moved reached us intact, also when it ended with an error after it: into
    // the ring with it, where the next read finds it. Taken once, so no later end of this record
    // can add it again.
    if (Record->ulRxLength > 0 && Record->pRxData != NULL) {
        PutIntoRing(port, Record->pRxData, Record->ulRxLength);
    }
    Record->ulRxLength = 0;
    Record->pRxData = NULL;

    PREQUEST_RECORD target = Record->pIrp != NULL ? Record : FindReadItem(port, NULL);
    // Only the record ReadThread holds is its to let go; a queued one ending here leaves it be.
    if (port->pReadCurrent == Record) {
        port->pReadCurrent = NULL;
    }
    if (target == NULL) {
        return r;
    }
    PIRP irp = target->pIrp;
    // A failed pass ends the request with what it holds; the data stays in the ring.
    BOOLEAN mayComplete = !NT_SUCCESS(r) || CopyFromRing(port, irp, target);
    if (IrpCancelled(irp)) {
        mayComplete = TRUE;
    }
    if (mayComplete) {
        // A cancelled read reports no bytes. A failure reaches a read that holds none; one that
        // holds some ends with them, since a read ending in error gives its caller no data.
        NTSTATUS status = r;
        ULONG_PTR information = irp->IoStatus.Information;
        if (r == STATUS_CANCELLED) {
            information = 0;
        } else if (NT_ERROR(r) && information > 0) {
            status = STATUS_SUCCESS;
        }
        EndReadRequest(port, target, status, information);
    }
    return r;
}

VOID EndReadRecord(PREQUEST_RECORD Record, NTSTATUS Status) {
    Record->ntStatus = Status;
    // A record whose request has gone carries nothing to end: its status must not fall on the
    // next waiting request, which is no concern of this record's timeout or cancellation.
    if (Record->pIrp != NULL) {
        Record->pfnFinish(Record);
    }
}

VOID FinishCurrentRead(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status) {
    EndReadRecord(Record, Status);
    Port->pReadCurrent = NULL;
    ReleaseRequestRecord(Record);
    InterlockedDecrement(&Port->ulReadRecords);
}
