// ConfigureUsbDevice: everything the start of a device needs from the USB side, in order.
#include "core/device_flags.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "core/shared_field.h"
#include "serial/interrupt_thread.h"
#include "usb/descriptor_request.h"
#include "usb/interface_copies.h"
#include "usb/pipe_requests.h"
#include "usb/usb_configuration.h"
#include "usb/vendor_mode.h"

namespace {

// Buffers an earlier start or an earlier device left: each start reads its own.
VOID FreeConfigurationCopies(PPORT_EXTENSION Port) {
    if (Port->pDeviceDescriptor != NULL) {
        ExFreePool(Port->pDeviceDescriptor);
        Port->pDeviceDescriptor = NULL;
    }
    if (Port->pConfigDescriptor != NULL) {
        ExFreePool(Port->pConfigDescriptor);
        Port->pConfigDescriptor = NULL;
    }
    FreeInterfaceCopies(Port);
}

NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    const ULONG Size = sizeof(USB_DEVICE_DESCRIPTOR);
    PUSB_DEVICE_DESCRIPTOR Descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, Size, YOX_POOL_TAG));
    if (Descriptor == NULL) {
        return STATUS_NO_MEMORY;
    }
    ULONG Returned = 0;
    NTSTATUS Status = GetDeviceDescriptorBytes(PortDeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                               Descriptor, Size, &Returned);
    if (NT_SUCCESS(Status) && (Returned < Size || Descriptor->bLength < Size ||
                               Descriptor->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)) {
        Status = STATUS_DEVICE_DATA_ERROR;
    }
    if (!NT_SUCCESS(Status)) {
        ExFreePool(Descriptor);
        return Status;
    }
    Port->pDeviceDescriptor = Descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS ConfigureSteps(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);

    FreeConfigurationCopies(Port);
    // The framed-write mode is the current device's answer at this start, never an earlier one.
    Port->bVendorMode = FALSE;

    NTSTATUS Status = ReadDeviceDescriptor(PortDeviceObject);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // No configuration at all: nothing can be selected, and no pipe exists to reset.
    Status = STATUS_DEVICE_CONFIGURATION_ERROR;
    for (UCHAR Index = 0; Index < Port->pDeviceDescriptor->bNumConfigurations; ++Index) {
        Status = SelectConfiguration(PortDeviceObject, Index);
        if (NT_SUCCESS(Status)) {
            break;
        }
    }
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    WriteSharedUchar(&Port->bDeviceRemoved, FALSE);
    WriteSharedUchar(&Port->bRemovePending, FALSE);

    SetVendorMode(PortDeviceObject);

    Status = ResetBulkInPipe(PortDeviceObject);
    if (Status == STATUS_SUCCESS) {
        Status = ResetBulkOutPipe(PortDeviceObject);
    }
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    KeClearEvent(&Port->IntStopEvent);
    // Also without an interrupt pipe the start needs the thread: it is the one that completes
    // the requests the other paths leave on the completion lists.
    return StartInterruptThread(PortDeviceObject);
}

}  // namespace

NTSTATUS ConfigureUsbDevice(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    // SubmitUrbSync accepts requests only for a configured port.
    ChangeDeviceFlags(Port, DEVFLAG_CONFIGURED, 0);
    const NTSTATUS Status = ConfigureSteps(PortDeviceObject);
    if (!NT_SUCCESS(Status)) {
        ChangeDeviceFlags(Port, 0, DEVFLAG_CONFIGURED | DEVFLAG_STARTED);
    }
    return Status;
}
