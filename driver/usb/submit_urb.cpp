// SubmitUrbSync: one URB down the port's USB stack, waited for, with a time limit unless the
// port asks for none. Every call has its own request, event and status block, so calls from the
// dispatch thread, the start and the open may overlap without a lock.
#include "usb/submit_urb.h"

#include "core/port_extension.h"
#include "core/shared_field.h"

namespace {

// Stops the request's completion here: the waiting caller completes it once more, so that the
// I/O manager finishes and frees it only after the caller is done with it.
NTSTATUS NTAPI SubmitUrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Failures of the call itself that mean the bus driver never took the URB.
BOOLEAN IsOutrightFailure(NTSTATUS Status) {
    return Status == STATUS_CANCELLED || Status == STATUS_DEVICE_DATA_ERROR ||
           Status == STATUS_UNSUCCESSFUL || Status == STATUS_DEVICE_NOT_READY;
}

// The status a finished request reports. A request the lower driver failed at once with one of
// the outright failures carries USBD_STATUS_ERROR and that NTSTATUS. A failed request whose URB
// still reads as success (a lower driver that did not write it) must not pass for a success
// either: it is reported the same way.
NTSTATUS ResultOf(PURB Urb, NTSTATUS RequestStatus, BOOLEAN FailedAtOnce) {
    if (NT_SUCCESS(RequestStatus)) {
        return Urb->UrbHeader.Status;
    }
    if ((FailedAtOnce && IsOutrightFailure(RequestStatus)) || USBD_SUCCESS(Urb->UrbHeader.Status)) {
        Urb->UrbHeader.Status = USBD_STATUS_ERROR;
        return RequestStatus;
    }
    return Urb->UrbHeader.Status;
}

}  // namespace

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT PortDeviceObject, PURB Urb) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    // Read without a lock: a start or removal racing with this call decides only whether the
    // request still goes out, and the bus driver refuses it once the device is gone.
    if ((ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_CONFIGURED) == 0 ||
        ReadSharedUchar(&Port->bRemovePending) || ReadSharedUchar(&Port->bDeviceRemoved) ||
        Port->LowerDeviceObject == NULL) {
        return STATUS_DELETE_PENDING;
    }

    KEVENT Event;
    IO_STATUS_BLOCK IoStatus;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    PIRP Irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, Port->LowerDeviceObject,
                                             NULL, 0, NULL, 0, TRUE, &Event, &IoStatus);
    if (Irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1 = Urb;

    if (Port->NoTimeoutOnCtlReq) {
        // The I/O manager finishes the request, fills IoStatus and signals Event.
        NTSTATUS Status = IoCallDriver(Port->LowerDeviceObject, Irp);
        if (Status == STATUS_PENDING) {
            KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
            return ResultOf(Urb, IoStatus.Status, FALSE);
        }
        return ResultOf(Urb, Status, TRUE);
    }

    IoSetCompletionRoutine(Irp, SubmitUrbCompletion, &Event, TRUE, TRUE, TRUE);
    const NTSTATUS CallStatus = IoCallDriver(Port->LowerDeviceObject, Irp);
    BOOLEAN TimedOut = FALSE;
    if (CallStatus == STATUS_PENDING) {
        LARGE_INTEGER Timeout;
        Timeout.QuadPart = URB_SUBMIT_TIMEOUT;
        if (KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Timeout) ==
            STATUS_TIMEOUT) {
            IoCancelIrp(Irp);
            KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
            TimedOut = TRUE;
        }
    }
    const NTSTATUS FinalStatus = Irp->IoStatus.Status;

    // Completed once more, the request is finished and freed by the I/O manager, which signals
    // Event again. Waiting for that here, rather than only on the success path, keeps the event
    // and status block on this stack alive until the I/O manager is done with them.
    KeClearEvent(&Event);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    LARGE_INTEGER FinishTimeout;
    FinishTimeout.QuadPart = URB_FINISH_TIMEOUT;
    KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &FinishTimeout);
    KeClearEvent(&Event);

    if (TimedOut) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return USBD_STATUS_REQUEST_FAILED;
    }
    if (CallStatus != STATUS_PENDING) {
        return ResultOf(Urb, CallStatus, TRUE);
    }
    return ResultOf(Urb, FinalStatus, FALSE);
}
