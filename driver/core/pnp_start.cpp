// IRP_MN_START_DEVICE: the lower stack starts first, then the USB configuration.
#include "core/device_flags.h"
#include "core/dispatch_gate.h"
#include "core/forward_and_wait.h"
#include "core/pnp_cases.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"
#include "usb/usb_configuration.h"

NTSTATUS PnpStartDevice(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    EnterDispatchGate(Port);
    TakeDeviceMutex(Port);
    // Judged by the status the request comes back with, not only by what the call returned:
    // a start that fails after pending must not be configured either.
    NTSTATUS Status = ForwardAndWait(LowerDeviceOf(Port, DeviceObject), Irp);
    if (!NT_SUCCESS(Status)) {
        ReleaseDeviceMutex(Port);
        LeaveDispatchGate(Port);
        return FinishDispatchedIrp(Port, Irp);
    }
    Status = ConfigureUsbDevice(Port->PortDeviceObject);
    ReleaseDeviceMutex(Port);
    Irp->IoStatus.Status = Status;
    if (NT_SUCCESS(Status)) {
        WriteSharedUchar(&Port->bDeviceRemoved, FALSE);
        WriteSharedUchar(&Port->bRemovePending, FALSE);
        // DEVFLAG_STOPPED goes too, so that a later stop of the running device does its work.
        ChangeDeviceFlags(Port, DEVFLAG_CONFIGURED | DEVFLAG_STARTED, DEVFLAG_STOPPED);
    }
    LeaveDispatchGate(Port);
    return FinishDispatchedIrp(Port, Irp);
}
