// Queuing device-control requests to DispatchThread, and their cancellation while queued.
#include "core/ioctl_queue.h"

#include "core/completion.h"
#include "core/device_kind.h"
#include "core/dispatch_thread.h"
#include "core/lock_at_irql.h"
#include "core/port_thread.h"
#include "platform/serial.h"

VOID ForgetUnrunPurge(PPORT_EXTENSION Port, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode ==
        IOCTL_SERIAL_PURGE) {
        InterlockedExchange(&Port->lPurgePending, 0);
    }
}

// The request is not queued: it ends here with Status and gives back its reference.
static NTSTATUS RefuseIoctl(PPORT_EXTENSION Port, PIRP Irp, NTSTATUS Status) {
    ForgetUnrunPurge(Port, Irp);
    IoSetCancelRoutine(Irp, NULL);
    Irp->IoStatus.Status = Status;
    InterlockedDecrement(&Port->ulDispatchRefs);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(Port->pRemoveLock, Irp);
    return Status;
}

NTSTATUS QueueIoctl(PDEVICE_OBJECT PortDeviceObject, PIRP Irp, KIRQL Irql) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);

    if (!PortThreadRecorded(&Port->hDispatchThread, &Port->pDispatchThread)) {
        NTSTATUS status = StartDispatchThread(PortDeviceObject);
        if (!NT_SUCCESS(status)) {
            return RefuseIoctl(Port, Irp, status);
        }
    }

    KIRQL oldIrql = AcquireLockAtIrql(&Port->IoctlLock, Irql);
    if (IrpCancelled(Irp)) {
        ReleaseLockAtIrql(&Port->IoctlLock, Irql, oldIrql);
        return RefuseIoctl(Port, Irp, STATUS_CANCELLED);
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CancelQueuedIoctl);
    InsertTailList(&Port->IoctlQueue, &Irp->Tail.Overlay.ListEntry);
    // A cancel that came between the check above and the installation found no routine and
    // would leave the request to run; take it back if it is still ours. If the routine is gone
    // already, CancelQueuedIoctl is on its way and unlinks the request itself.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        ReleaseLockAtIrql(&Port->IoctlLock, Irql, oldIrql);
        Irp->IoStatus.Information = 0;
        RefuseIoctl(Port, Irp, STATUS_CANCELLED);
        return STATUS_PENDING;  // it was marked pending
    }
    ReleaseLockAtIrql(&Port->IoctlLock, Irql, oldIrql);
    KeSetEvent(&Port->IoctlQueuedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

VOID NTAPI CancelQueuedIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PPORT_EXTENSION Port = PortOfDeviceObject(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->IoctlLock, &oldIrql);
    // A request DispatchThread already took off is linked to itself: nothing changes.
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, NULL);
    ForgetUnrunPurge(Port, Irp);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    AppendToCompletionList(&Port->CancelledIoctlList, &Port->CancelledIoctlEvent, Irp);
    KeReleaseSpinLock(&Port->IoctlLock, oldIrql);
}
