// Reset and abort of a pipe, each a pipe request waited for by SubmitUrbSync.
#include "usb/pipe_requests.h"

#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "core/shared_field.h"
#include "platform/usb.h"
#include "usb/submit_urb.h"

namespace {

// The pipe at PipeIndex of interface InterfaceNumber, or NULL when the configuration has none
// there (no pipe found, an index of 0xFF, or interface copies already released).
PUSBD_PIPE_INFORMATION FindPipe(PPORT_EXTENSION Port, UCHAR InterfaceNumber, UCHAR PipeIndex) {
    if (InterfaceNumber >= PORT_MAX_INTERFACES) {
        return NULL;
    }
    PUSBD_INTERFACE_INFORMATION Interface = Port->pInterfaceInfo[InterfaceNumber];
    if (Interface == NULL || PipeIndex == PORT_NO_PIPE || PipeIndex >= Interface->NumberOfPipes) {
        return NULL;
    }
    return &Interface->Pipes[PipeIndex];
}

NTSTATUS SendPipeRequest(PDEVICE_OBJECT PortDeviceObject, USHORT Function, UCHAR InterfaceNumber,
                         UCHAR PipeIndex) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    if ((ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_CONFIGURED) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PUSBD_PIPE_INFORMATION Pipe = FindPipe(Port, InterfaceNumber, PipeIndex);
    if (Pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG UrbSize = sizeof(struct _URB_PIPE_REQUEST);
    PURB Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, UrbSize, YOX_POOL_TAG));
    if (Urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(Urb, UrbSize);
    Urb->UrbHeader.Length = (USHORT)UrbSize;
    Urb->UrbHeader.Function = Function;
    Urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
    const NTSTATUS Status = SubmitUrbSync(PortDeviceObject, Urb);
    ExFreePool(Urb);
    return Status;
}

}  // namespace

NTSTATUS ResetBulkInPipe(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    return SendPipeRequest(PortDeviceObject, URB_FUNCTION_RESET_PIPE, Port->ucDataInterface,
                           Port->ucBulkInPipe);
}

NTSTATUS ResetBulkOutPipe(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    return SendPipeRequest(PortDeviceObject, URB_FUNCTION_RESET_PIPE, Port->ucDataInterface,
                           Port->ucBulkOutPipe);
}

NTSTATUS AbortPipe(PDEVICE_OBJECT PortDeviceObject, UCHAR PipeIndex, UCHAR InterfaceNumber) {
    return SendPipeRequest(PortDeviceObject, URB_FUNCTION_ABORT_PIPE, InterfaceNumber, PipeIndex);
}
