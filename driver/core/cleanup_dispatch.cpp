// IRP_MJ_CLEANUP: the handle's requests end.
#include "core/dispatch_cases.h"
#include "core/dispatch_gate.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"

NTSTATUS DispatchCleanup(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    EnterDispatchGate(Port);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (CurrentFdo(Port) == NULL || CameThroughPort(Port, DeviceObject)) {
        Irp->IoStatus.Status = PortCleanup(Port, Irp);
    }
    LeaveDispatchGate(Port);
    return FinishDispatchedIrp(Port, Irp);
}
