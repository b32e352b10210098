// Wait mask, wait-on-mask and notify requests. A pending request sits in its slot with its
// cancel routine installed; whoever takes the routine back by exchange (UpdateModemStatus, the
// cancel routine, a close) finishes it, on WaitCompletionList, and InterruptThread completes it.
#include "serial/wait_mask.h"

#include "core/completion.h"
#include "core/device_kind.h"
#include "core/driver_globals.h"
#include "core/shared_field.h"
#include "serial/modem_status.h"
#include "serial/request_buffers.h"
#include "serial/serial_handlers.h"

// The answer to a second notify request while one is pending.
#define NOTIFY_ALREADY_PENDING 2

namespace {

BOOLEAN PortAdmitsWait(PPORT_EXTENSION Port) {
    return (BOOLEAN)(PORT_IS_READY(Port) || ReadSharedUchar(&Port->bPortOpen) ||
                     ReadSharedUlong(&gDriverResident) != 0);
}

// WaitLock held. Takes Irp back from *Slot and queues it for completion with STATUS_CANCELLED.
VOID FinishCancelled(PPORT_EXTENSION Port, PIRP* Slot, PIRP Irp) {
    if (*Slot == Irp) {
        *Slot = NULL;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    AppendToCompletionList(&Port->WaitCompletionList, &Port->WaitCompletionEvent, Irp);
}

// WaitLock held. Pends Irp in *Slot with Routine, unless it was cancelled before the routine
// was in place: then it goes back to the router as cancelled.
NTSTATUS PendInSlot(PPORT_EXTENSION Port, PIRP* Slot, PIRP Irp, PDRIVER_CANCEL Routine) {
    UNREFERENCED_PARAMETER(Port);
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    *Slot = Irp;
    IoSetCancelRoutine(Irp, Routine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        *Slot = NULL;
        return STATUS_CANCELLED;
    }
    // Either pending, or cancelled with the routine already running: it waits for WaitLock
    // and finishes the request itself.
    return STATUS_PENDING;
}

VOID CancelInSlot(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIRP* (*SlotOf)(PPORT_EXTENSION)) {
    PPORT_EXTENSION Port = PortOfDeviceObject(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    IoSetCancelRoutine(Irp, NULL);
    FinishCancelled(Port, SlotOf(Port), Irp);
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
}

PIRP* WaitOnMaskSlot(PPORT_EXTENSION Port) {
    return &Port->pWaitOnMaskIrp;
}

PIRP* NotifySlot(PPORT_EXTENSION Port) {
    return &Port->pNotifyIrp;
}

// Ends *Slot's request with STATUS_CANCELLED unless its cancel routine has already taken it.
NTSTATUS CancelPending(PPORT_EXTENSION Port, PIRP* Slot) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    PIRP Irp = *Slot;
    if (Irp != NULL && IoSetCancelRoutine(Irp, NULL) != NULL) {
        FinishCancelled(Port, Slot, Irp);
    }
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SerialGetWaitMask(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    NTSTATUS Status = CheckOutputBuffer(Irp, SystemBuffer, sizeof(ULONG));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    *(PULONG)SystemBuffer = ReadSharedUlong(&Port->ulWaitMask);
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetWaitMask(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    NTSTATUS Status = CheckInputBuffer(Irp, SystemBuffer, sizeof(ULONG));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // Every bit is taken, defined or not. The stop path adds DSR under WaitLock.
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    WriteSharedUlong(&Port->ulWaitMask, *(PULONG)SystemBuffer);
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    // A pending wait ends now with the new mask and the history so far, possibly 0.
    UpdateModemStatus(Port, 0, 0, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS SerialWaitOnMask(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    Irp->IoStatus.Information = 0;
    // The answer is written at completion, away from here: the buffer must be there now.
    if (SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!PortAdmitsWait(Port)) {
        return STATUS_DELETE_PENDING;
    }
    // The lines held since before the open are made current without telling anyone.
    if (ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_STATUS_RESET) {
        ReannounceModemStatus(Port, TRUE);
    }
    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    // A mask of 0 could never be met; a second wait would leave the first one without an end.
    if (Port->bWaitsEnded) {
        Status = STATUS_CANCELLED;
    } else if (ReadSharedUlong(&Port->ulWaitMask) != 0 && Port->pWaitOnMaskIrp == NULL) {
        Status = PendInSlot(Port, &Port->pWaitOnMaskIrp, Irp, CancelWaitOnMaskRoutine);
    }
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    return Status;
}

NTSTATUS SerialWaitNotify(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    Irp->IoStatus.Information = 0;
    if (SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (ReadSharedUchar(&Port->bRemovePending) || !PORT_IS_READY(Port)) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS Status;
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    if (Port->bWaitsEnded) {
        Status = STATUS_CANCELLED;
    } else if (Port->pNotifyIrp != NULL) {
        *(PULONG)SystemBuffer = NOTIFY_ALREADY_PENDING;
        Irp->IoStatus.Information = sizeof(ULONG);
        Status = STATUS_UNSUCCESSFUL;
    } else {
        // Only a cancellation ever ends it: at cleanup, close, or by its issuer.
        Status = PendInSlot(Port, &Port->pNotifyIrp, Irp, CancelNotifyRoutine);
    }
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    return Status;
}

VOID NTAPI CancelWaitOnMaskRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CancelInSlot(DeviceObject, Irp, WaitOnMaskSlot);
}

VOID NTAPI CancelNotifyRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CancelInSlot(DeviceObject, Irp, NotifySlot);
}

NTSTATUS SetWaitsEnded(PPORT_EXTENSION Port, BOOLEAN Ended) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    Port->bWaitsEnded = Ended;
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS CancelPendingWaitOnMask(PPORT_EXTENSION Port) {
    return CancelPending(Port, &Port->pWaitOnMaskIrp);
}

NTSTATUS CancelPendingNotify(PPORT_EXTENSION Port) {
    return CancelPending(Port, &Port->pNotifyIrp);
}
