// SendControlRequest: a class or vendor request on the default pipe, its data stage taken from
// and returned into the caller's record.
#include "usb/control_request.h"

#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "core/shared_field.h"
#include "platform/usb.h"
#include "usb/submit_urb.h"
#include "yoxser/device_protocol.h"

namespace {

// The URB function for a request type and recipient, or 0 when the request is not one we send.
// Standard requests are refused rather than mapped: the bus driver issues them itself through
// their own URB functions (descriptors, features, configuration), and nothing in the driver
// needs one through here.
USHORT UrbFunctionFor(UCHAR RequestType) {
    static const USHORT ClassFunctions[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                            URB_FUNCTION_CLASS_ENDPOINT};
    static const USHORT VendorFunctions[] = {
        URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT};
    const UCHAR Recipient = RequestType & YOX_REQTYPE_RECIPIENT_MASK;
    if (Recipient > YOX_REQTYPE_ENDPOINT) {
        return 0;
    }
    switch (RequestType & YOX_REQTYPE_TYPE_MASK) {
        case YOX_REQTYPE_CLASS:
            return ClassFunctions[Recipient];
        case YOX_REQTYPE_VENDOR:
            return VendorFunctions[Recipient];
        default:
            return 0;
    }
}

}  // namespace

NTSTATUS SendControlRequest(PDEVICE_OBJECT PortDeviceObject, PCONTROL_REQUEST Request,
                            ULONG RequestSize, PULONG BytesTransferred) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    *BytesTransferred = 0;
    if ((ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_CONFIGURED) == 0) {
        return STATUS_DELETE_PENDING;
    }

    const USHORT Function = UrbFunctionFor(Request->bmRequestType);
    if (Function == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The data stage lives in the record: a wLength beyond it would let the device read or write
    // past the caller's memory.
    if (RequestSize < CONTROL_REQUEST_SETUP_SIZE ||
        Request->wLength > RequestSize - CONTROL_REQUEST_SETUP_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }

    const ULONG UrbSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    PURB Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, UrbSize, YOX_POOL_TAG));
    if (Urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(Urb, UrbSize);
    ULONG Flags = USBD_SHORT_TRANSFER_OK;
    if (Request->bmRequestType & YOX_REQTYPE_DIR_IN) {
        Flags |= USBD_TRANSFER_DIRECTION_IN;
    }
    UsbBuildVendorRequest(Urb, Function, (USHORT)UrbSize, Flags, 0, Request->bRequest,
                          Request->wValue, Request->wIndex,
                          Request->wLength != 0 ? Request->Data : NULL, NULL, Request->wLength,
                          NULL);

    const NTSTATUS Status = SubmitUrbSync(PortDeviceObject, Urb);
    if (NT_SUCCESS(Status)) {
        // Never more than the data stage holds, whatever the lower driver reports.
        const ULONG Moved = Urb->UrbControlVendorClassRequest.TransferBufferLength;
        *BytesTransferred = Moved < Request->wLength ? Moved : Request->wLength;
    }
    ExFreePool(Urb);
    return Status;
}
