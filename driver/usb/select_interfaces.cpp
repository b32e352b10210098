// SelectInterfaces: the select-configuration request for the chosen interfaces, the copies of
// their interface information, the pipes and the modem type.
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "usb/interface_copies.h"
#include "usb/load_banner.h"
#include "usb/mdlm_descriptors.h"
#include "usb/submit_urb.h"
#include "usb/usb_configuration.h"

namespace {

// The length of an interface information with Pipes pipes, as the select-configuration request
// lays it out (the record itself already holds one pipe).
ULONG InterfaceInfoSize(ULONG Pipes) {
    return FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + Pipes * sizeof(USBD_PIPE_INFORMATION);
}

// The chosen interface descriptors, in the order they are selected. The list ends with an
// empty entry, so it has one entry more than there are interface slots.
struct INTERFACE_SELECTION {
    USBD_INTERFACE_LIST_ENTRY List[PORT_MAX_INTERFACES + 1];
    ULONG Count;
};

NTSTATUS ChooseInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Config, UCHAR InterfaceNumber,
                          BOOLEAN SingleInterface, INTERFACE_SELECTION* Selection) {
    RtlZeroMemory(Selection, sizeof(*Selection));
    PUCHAR Start = reinterpret_cast<PUCHAR>(Config) + Config->bLength;
    if (SingleInterface) {
        // Its copy lives at the slot of its number. A number of 8 or more has no slot: refused
        // like a configuration with too many pipes, and the next configuration is tried.
        if (InterfaceNumber >= PORT_MAX_INTERFACES) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PUSB_INTERFACE_DESCRIPTOR Interface =
            USBD_ParseConfigurationDescriptorEx(Config, Start, InterfaceNumber, -1, -1, -1, -1);
        if (Interface == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Selection->List[Selection->Count++].InterfaceDescriptor = Interface;
        return STATUS_SUCCESS;
    }
    for (UCHAR Number = 0; Number < Config->bNumInterfaces; ++Number) {
        PUSB_INTERFACE_DESCRIPTOR Interface =
            USBD_ParseConfigurationDescriptorEx(Config, Start, Number, -1, -1, -1, -1);
        if (Interface == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Selection->List[Selection->Count++].InterfaceDescriptor = Interface;
        Start = reinterpret_cast<PUCHAR>(Interface) + Interface->bLength;
    }
    return STATUS_SUCCESS;
}

// Records the pipes of one selected interface. The bulk pipes come from one interface, the
// first that has a bulk-out pipe, so that both are addressed through ucDataInterface; the
// interrupt pipe is the first interrupt-in one found, in whichever interface.
VOID FindPipes(PPORT_EXTENSION Port, PUSBD_INTERFACE_INFORMATION Interface, UCHAR Slot) {
    UCHAR BulkOut = PORT_NO_PIPE;
    UCHAR BulkIn = PORT_NO_PIPE;
    for (ULONG j = 0; j < Interface->NumberOfPipes; ++j) {
        PUSBD_PIPE_INFORMATION Pipe = &Interface->Pipes[j];
        if (Pipe->PipeType == UsbdPipeTypeBulk) {
            if (USB_ENDPOINT_DIRECTION_OUT(Pipe->EndpointAddress)) {
                Port->ulWriteUnit = Port->WriteUnitSize;
                if (BulkOut == PORT_NO_PIPE) {
                    BulkOut = (UCHAR)j;
                }
            } else if (BulkIn == PORT_NO_PIPE) {
                BulkIn = (UCHAR)j;
            }
        } else if (Pipe->PipeType == UsbdPipeTypeInterrupt) {
            // Notifications come in: an interrupt-out endpoint is no notification pipe.
            if (Port->ucInterruptPipe == PORT_NO_PIPE &&
                USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress)) {
                Port->usCommInterface = Slot;
                Port->ucInterruptInterface = Slot;
                Port->ucInterruptPipe = (UCHAR)j;
            }
        }
    }
    if (Port->ucBulkOutPipe == PORT_NO_PIPE && BulkOut != PORT_NO_PIPE) {
        Port->ucDataInterface = Slot;
        Port->ucBulkOutPipe = BulkOut;
        Port->ucBulkInPipe = BulkIn;
    }
}

// Keeps a copy of each selected interface's information at the slot of its number, and finds
// the pipes in it.
NTSTATUS KeepInterfaces(PPORT_EXTENSION Port, const INTERFACE_SELECTION* Selection) {
    NTSTATUS Status = STATUS_SUCCESS;
    for (ULONG k = 0; k < Selection->Count; ++k) {
        PUSB_INTERFACE_DESCRIPTOR Descriptor = Selection->List[k].InterfaceDescriptor;
        const ULONG Size = InterfaceInfoSize(Descriptor->bNumEndpoints);
        PUSBD_INTERFACE_INFORMATION Copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, Size, YOX_POOL_TAG));
        if (Copy == NULL) {
            Status = STATUS_NO_MEMORY;
            continue;
        }
        // The request was sized for the descriptor's endpoints: never more pipes than that,
        // whatever the bus driver wrote.
        RtlCopyMemory(Copy, Selection->List[k].Interface, Size);
        if (Copy->NumberOfPipes > Descriptor->bNumEndpoints) {
            Copy->NumberOfPipes = Descriptor->bNumEndpoints;
        }
        const UCHAR Slot = Descriptor->bInterfaceNumber;
        Port->pInterfaceInfo[Slot] = Copy;
        FindPipes(Port, Copy, Slot);
    }
    return Status;
}

}  // namespace

NTSTATUS SelectInterfaces(PDEVICE_OBJECT PortDeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Config,
                          UCHAR InterfaceNumber, BOOLEAN SingleInterface) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);

    Port->ucInterruptPipe = PORT_NO_PIPE;
    Port->ucBulkOutPipe = PORT_NO_PIPE;
    Port->ucBulkInPipe = PORT_NO_PIPE;
    Port->ucDataInterface = 0;
    Port->ucInterruptInterface = 0;
    // Copies of an earlier start or configuration are replaced, not forgotten.
    FreeInterfaceCopies(Port);
    FindMdlmDescriptors(Port, Config);
    if (Config->bNumInterfaces > PORT_MAX_INTERFACES) {
        return STATUS_NO_MEMORY;
    }

    INTERFACE_SELECTION Selection;
    NTSTATUS Status = ChooseInterfaces(Config, InterfaceNumber, SingleInterface, &Selection);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The pipes have eight places between them; refused before anything is built.
    ULONG Pipes = 0;
    for (ULONG k = 0; k < Selection.Count; ++k) {
        Pipes += Selection.List[k].InterfaceDescriptor->bNumEndpoints;
    }
    if (Pipes > PORT_MAX_PIPES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PURB Urb = USBD_CreateConfigurationRequestEx(Config, Selection.List);
    if (Urb == NULL || Urb == reinterpret_cast<PURB>(~(ULONG_PTR)0)) {
        return STATUS_NO_MEMORY;
    }
    for (ULONG k = 0; k < Selection.Count; ++k) {
        PUSB_INTERFACE_DESCRIPTOR Descriptor = Selection.List[k].InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION Interface = Selection.List[k].Interface;
        if (Interface == NULL) {
            ExFreePool(Urb);
            return STATUS_NO_MEMORY;
        }
        for (ULONG j = 0; j < Descriptor->bNumEndpoints; ++j) {
            Interface->Pipes[j].MaximumTransferSize = Port->MaxPipeXferSize;
        }
        Interface->Length = (USHORT)InterfaceInfoSize(Descriptor->bNumEndpoints);
        Interface->InterfaceNumber = Descriptor->bInterfaceNumber;
        Interface->AlternateSetting = Descriptor->bAlternateSetting;
    }

    Status = SubmitUrbSync(PortDeviceObject, Urb);
    if (!NT_SUCCESS(Status)) {
        ExFreePool(Urb);
        return Status;
    }
    Port->ConfigurationHandle = Urb->UrbSelectConfiguration.ConfigurationHandle;
    Status = KeepInterfaces(Port, &Selection);
    ExFreePool(Urb);

    if (Port->ucBulkInPipe == PORT_NO_PIPE || Port->ucBulkOutPipe == PORT_NO_PIPE) {
        Port->ucModemType = MODEMTYPE_NONE;
        Status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (Port->ucInterruptPipe != PORT_NO_PIPE) {
        Port->ucModemType = MODEMTYPE_CDC;
    } else {
        Port->ucModemType = MODEMTYPE_SERIAL;
    }
    InterlockedExchange(&gModemType, Port->ucModemType);
    PrintLoadBanner(Port);

    if (!NT_SUCCESS(Status)) {
        FreeInterfaceCopies(Port);
    }
    return Status;
}
