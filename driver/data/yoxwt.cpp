// The write path: the IRP_MJ_WRITE routine and the queueing of its request records.
#include "data/yoxwt.h"

#include "core/completion.h"
#include "core/device_list.h"
#include "core/driver_globals.h"
#include "core/lock_at_irql.h"
#include "core/port_thread.h"
#include "core/shared_field.h"
#include "data/write_internal.h"

static BOOLEAN WriteThreadRecorded(PPORT_EXTENSION Port) {
    return PortThreadRecorded(&Port->hWriteThread, &Port->pWriteThread);
}

static NTSTATUS Refuse(PREQUEST_RECORD Record, NTSTATUS Status) {
    Record->ntStatus = Status;
    return Status;
}

NTSTATUS QueueWriteItem(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    PIRP irp = Record->pIrp;
    const KIRQL irql = KeGetCurrentIrql();

    if (ReadSharedUchar(&port->bDeviceRemoved)) {
        return Refuse(Record, STATUS_DELETE_PENDING);
    }
    // An empty write needs no buffer: with buffered I/O it has none.
    if (Record->ulLength == 0) {
        return Refuse(Record, STATUS_SUCCESS);
    }
    if (Record->pBuffer == NULL) {
        return Refuse(Record, STATUS_INVALID_PARAMETER);
    }
    if (!WriteThreadRecorded(port)) {
        // Creating the thread needs PASSIVE_LEVEL; a record queued without one would wait for
        // ever.
        if (irql > PASSIVE_LEVEL) {
            return Refuse(Record, STATUS_UNSUCCESSFUL);
        }
        if (PORT_IS_READY(port)) {
            NTSTATUS status = StartWriteThread(port);
            if (!NT_SUCCESS(status)) {
                return Refuse(Record, status);
            }
        }
    }

    Record->ntStatus = STATUS_PENDING;
    InterlockedExchange(&Record->lPurgeStamp,
                        InterlockedCompareExchange(&port->lPurgePending, 0, 0));
    if (!StartWriteTimer(Record)) {
        // The remove lock refuses: the port is going away.
        return Refuse(Record, STATUS_DELETE_PENDING);
    }

    const KIRQL oldIrql = AcquireLockAtIrql(&port->WriteLock, irql);
    // A write that meets a stopping WriteThread shares the fate of those the thread still had.
    if (IrpCancelled(irp) || InterlockedCompareExchange(&port->bWriteThreadStopping, 0, 0) != 0) {
        StopItemTimer(Record);
        ReleaseLockAtIrql(&port->WriteLock, irql, oldIrql);
        return Refuse(Record, STATUS_CANCELLED);
    }
    // Pending, cancellable and queued in one step under WriteLock, so that CancelWrite always
    // finds the record of a request whose routine it was given.
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelWrite);
    const BOOLEAN wasEmpty = (BOOLEAN)(port->pWriteQueue == NULL);
    PREQUEST_RECORD* tail = &port->pWriteQueue;
    while (*tail != NULL) {
        tail = &(*tail)->pNext;
    }
    Record->pNext = NULL;
    *tail = Record;
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        // Cancelled between the check and the routine: ours to end, as cancelled.
        UnlinkRequest(Record, &port->pWriteQueue);
        StopItemTimer(Record);
        HandWriteToCompletion(port, Record, STATUS_CANCELLED);
        ReleaseLockAtIrql(&port->WriteLock, irql, oldIrql);
        ReleaseRequestRecord(Record);
        InterlockedDecrement(&port->ulWriteRecords);
        return STATUS_PENDING;
    }
    if (wasEmpty) {
        KeSetEvent(&port->WriteQueuedEvent, IO_NO_INCREMENT, FALSE);
    }
    ReleaseLockAtIrql(&port->WriteLock, irql, oldIrql);

    // A stop that ended since the check above left no thread to find the record.
    if (!WriteThreadRecorded(port) && irql == PASSIVE_LEVEL && PORT_IS_READY(port)) {
        StartWriteThread(port);
    }
    return STATUS_PENDING;
}

// The caller's data: the MDL's system address (mapped now when it is not yet, null when that
// fails) or the system buffer.
static VOID DescribeWriteData(PREQUEST_RECORD Record, PIRP Irp) {
    if (Irp->MdlAddress != NULL) {
        Record->pBuffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
        Record->ulLength = MmGetMdlByteCount(Irp->MdlAddress);
    } else {
        Record->pBuffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
        Record->ulLength = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    }
}

// Builds the request's record and queues it. STATUS_PENDING, or the status to complete with.
static NTSTATUS QueueNewWrite(PDEVICE_OBJECT PortDeviceObject, PIRP Irp) {
    PPORT_EXTENSION port = PortExtension(PortDeviceObject);
    PREQUEST_RECORD record = AllocateRequestRecord();
    if (record == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InterlockedIncrement(&port->ulWriteRecords);
    record->pPortDevice = PortDeviceObject;
    record->pIrp = Irp;
    record->pfnFinish = FinishWriteItem;
    record->bTimedOut = FALSE;
    record->bCancelled = FALSE;
    DescribeWriteData(record, Irp);
    WRITE_HANDOFF_SLOT(Irp) = NULL;
    Irp->IoStatus.Information = 0;

    NTSTATUS status;
    if (Irp->MdlAddress != NULL && record->pBuffer == NULL && record->ulLength != 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;  // no system mapping to be had
    } else {
        status = QueueWriteItem(record);
    }
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    ReleaseRequestRecord(record);
    InterlockedDecrement(&port->ulWriteRecords);
    // An empty write ends with the success value 1; every other refusal with its own status.
    return status == STATUS_SUCCESS ? (NTSTATUS)1 : status;
}

NTSTATUS NTAPI WriteDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_OBJECT portDevice = ResolvePortDevice(DeviceObject, KeGetCurrentIrql());
    if (portDevice == NULL) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    PPORT_EXTENSION port = PortExtension(portDevice);
    NTSTATUS status = IoAcquireRemoveLock(port->pRemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }
    InterlockedIncrement(&port->ulWriteRefs);

    if (!PORT_IS_READY(port)) {
        // The device is away. Data taken now could only be dropped, so the write fails and says
        // why: the device is not ready (stopped, to come back) or it is gone. A write that
        // succeeds has reached the device.
        const BOOLEAN away = (BOOLEAN)((ReadSharedUlong(&gDriverResident) != 0 ||
                                        ReadSharedUchar(&port->bPortOpen)) &&
                                       !ReadSharedUchar(&port->bDeviceRemoved));
        status = away ? STATUS_DEVICE_NOT_READY : STATUS_DELETE_PENDING;
    } else if (ReadSharedUchar(&port->bPortOpen) &&
               InterlockedCompareExchange(&port->ulDispatchRefs, 0, 0) <= 0) {
        status = STATUS_CANCELLED;
    } else if (!ReadSharedUchar(&port->bPortOpen) || ReadSharedUchar(&port->bDeviceRemoved)) {
        status = STATUS_DELETE_PENDING;
    } else {
        status = QueueNewWrite(portDevice, Irp);
        if (status == STATUS_PENDING) {
            return STATUS_PENDING;
        }
    }

    IoReleaseRemoveLock(port->pRemoveLock, Irp);
    InterlockedDecrement(&port->ulWriteRefs);
    return CompleteRequest(Irp, status, 0);
}
