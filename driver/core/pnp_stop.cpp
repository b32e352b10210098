// IRP_MN_QUERY_STOP_DEVICE and IRP_MN_STOP_DEVICE: the query already stops the port; the stop
// that follows finds DEVFLAG_STOPPED and only passes down.
#include "core/device_flags.h"
#include "core/dispatch_gate.h"
#include "core/pnp_cases.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"
#include "serial/interrupt_control.h"
#include "usb/usb_configuration.h"

NTSTATUS PnpStopDevice(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    EnterDispatchGate(Port);
    BOOLEAN Query =
        (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_QUERY_STOP_DEVICE);
    NTSTATUS Status = STATUS_SUCCESS;
    if (CameThroughPort(Port, DeviceObject) &&
        (Query || (ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_STOPPED) == 0)) {
        SuspendInterruptPipe(Port);
        StopDataPath(Port);
        Status = UnconfigureDevice(Port->PortDeviceObject);
        if (NT_SUCCESS(Status)) {
            ChangeDeviceFlags(Port, DEVFLAG_STOPPED, DEVFLAG_STARTED);
        }
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    LeaveDispatchGate(Port);
    return PassIrpDown(Port, LowerDeviceOf(Port, DeviceObject), Irp);
}
