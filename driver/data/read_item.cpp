// Read request records: creation and queueing.
#include "data/read_item.h"
#include "core/lock_at_irql.h"
#include "core/shared_field.h"
#include "data/read_internal.h"
#include "data/ring_buffer.h"

// Modes that complete a read at once with what it got: no record is needed for them.
static BOOLEAN CompletesAtOnce(PPORT_EXTENSION Port, PIRP Irp) {
    switch (ReadSharedUchar(&Port->ucReadTimeoutMode)) {
        case 0x04:
        case 0x06:
            return TRUE;
        case 0x05:
            return (BOOLEAN)(Irp->IoStatus.Information > 0);
        default:
            return FALSE;
    }
}

// Under ReadLock: the record is refused with Status; its request, if any, goes back to the
// caller unless a timeout or cancellation took it meanwhile.
static NTSTATUS RefuseLocked(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status) {
    Record->ntStatus = Status;
    if (Record->pIrp != NULL) {
        Record->pIrp = TakeReadRequest(Port, Record, Status, Record->pIrp->IoStatus.Information);
    }
    return Status;
}

static NTSTATUS Refuse(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status) {
    const KIRQL irql = KeGetCurrentIrql();
    const KIRQL oldIrql = AcquireLockAtIrql(&Port->ReadLock, irql);
    RefuseLocked(Port, Record, Status);
    ReleaseLockAtIrql(&Port->ReadLock, irql, oldIrql);
    return Status;
}

NTSTATUS QueueReadItem(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    const KIRQL irql = KeGetCurrentIrql();

    if (!ReadThreadRecorded(port) && PORT_IS_READY(port)) {
        // Creating the thread needs PASSIVE_LEVEL.
        if (irql > PASSIVE_LEVEL) {
            return Refuse(port, Record, STATUS_UNSUCCESSFUL);
        }
        NTSTATUS status = StartReadThread(port);
        if (!NT_SUCCESS(status)) {
            return Refuse(port, Record, status);
        }
    }

    Record->ntStatus = STATUS_PENDING;
    InterlockedExchange(&Record->lPurgeStamp,
                        InterlockedCompareExchange(&port->lPurgePending, 0, 0));

    const KIRQL oldIrql = AcquireLockAtIrql(&port->ReadLock, irql);
    PIRP irp = Record->pIrp;
    // A read that meets a stopping ReadThread shares the fate of those the thread still had.
    if (port->bReadStopping) {
        RefuseLocked(port, Record, STATUS_CANCELLED);
        ReleaseLockAtIrql(&port->ReadLock, irql, oldIrql);
        return STATUS_CANCELLED;
    }
    // Already cancelled: ours to end, unless CancelRead is on its way, which then finds the
    // record queued.
    if (irp != NULL && IrpCancelled(irp) &&
        (IoSetCancelRoutine(irp, NULL) != NULL ||
         READ_HANDOFF_SLOT(irp) == READ_HANDOFF_CANCEL_SEEN)) {
        StopItemTimer(Record);
        Record->ntStatus = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        ReleaseLockAtIrql(&port->ReadLock, irql, oldIrql);
        return STATUS_CANCELLED;
    }

    const BOOLEAN wasEmpty = (BOOLEAN)(port->pReadQueue == NULL);
    PREQUEST_RECORD* tail = &port->pReadQueue;
    while (*tail != NULL) {
        tail = &(*tail)->pNext;
    }
    Record->pNext = NULL;
    *tail = Record;
    if (irp != NULL && GetRingDataLength(port) != 0) {
        KeSetEvent(&port->ReadDataReadyEvent, IO_NO_INCREMENT, FALSE);
    } else if (wasEmpty && port->pReadCurrent == NULL && ReadSharedUchar(&port->bPortOpen) &&
               PORT_IS_READY(port)) {
        // On a port that is open but not ready the record waits, for the cleanup or for the
        // port to be ready again, instead of meeting a ReadThread that would end it at once.
        KeSetEvent(&port->ReadKickEvent, IO_NO_INCREMENT, FALSE);
    }
    ReleaseLockAtIrql(&port->ReadLock, irql, oldIrql);
    return STATUS_PENDING;
}

NTSTATUS CreateReadItem(PPORT_EXTENSION Port, PIRP Irp) {
    if (Irp == NULL) {
        // An internal read is only needed when nothing is queued.
        const KIRQL irql = KeGetCurrentIrql();
        const KIRQL oldIrql = AcquireLockAtIrql(&Port->ReadLock, irql);
        const BOOLEAN queued = (BOOLEAN)(Port->pReadQueue != NULL);
        ReleaseLockAtIrql(&Port->ReadLock, irql, oldIrql);
        if (queued) {
            return STATUS_SUCCESS;
        }
    } else if (CompletesAtOnce(Port, Irp)) {
        return STATUS_SUCCESS;
    }

    PREQUEST_RECORD record = AllocateRequestRecord();
    if (record == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InterlockedIncrement(&Port->ulReadRecords);
    record->pPortDevice = Port->PortDeviceObject;
    record->pfnFinish = FinishReadItem;
    record->bCancelled = FALSE;
    record->bReturnOnData = FALSE;
    record->bTimedOut = FALSE;

    if (Irp != NULL) {
        record->pIrp = Irp;
        if (!StartReadTimers(record)) {
            ReleaseRequestRecord(record);
            InterlockedDecrement(&Port->ulReadRecords);
            return STATUS_SUCCESS;
        }
    }

    NTSTATUS status = QueueReadItem(record);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    // Not queued: a request that went elsewhere meanwhile is no longer the caller's to complete.
    const BOOLEAN handedOn = (BOOLEAN)(Irp != NULL && record->pIrp == NULL);
    ReleaseRequestRecord(record);
    InterlockedDecrement(&Port->ulReadRecords);
    return handedOn ? STATUS_PENDING : status;
}
