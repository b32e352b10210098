// IRP_MN_SURPRISE_REMOVAL: the device is gone. The port forgets it, stops polling it, loses its
// names and stops its data path; an open port stays until its handle closes.
#include "core/dispatch_gate.h"
#include "core/pnp_cases.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"
#include "serial/control_lines.h"
#include "serial/interrupt_control.h"

NTSTATUS PnpSurpriseRemoval(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    EnterDispatchGate(Port);
    if (DeviceObject == CurrentFdo(Port)) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&Port->IoctlLock, &OldIrql);
        DropControlLines(Port, TRUE);
        WriteSharedUshort(&Port->usDeviceFlags,
                          (USHORT)((ReadSharedUshort(&Port->usDeviceFlags) & ~DEVFLAG_READY) |
                                   DEVFLAG_REMOVE_PENDING));
        SetCurrentFdo(Port, NULL);
        KeReleaseSpinLock(&Port->IoctlLock, OldIrql);

        SuspendInterruptPipe(Port);

        TakeDeviceMutex(Port);
        WriteSharedUchar(&Port->bDeviceRemoved, TRUE);
        WriteSharedUchar(&Port->bRemovePending, TRUE);
        DeletePortNames(Port->PortDeviceObject);
        StopDataPath(Port);
        ReleaseDeviceMutex(Port);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    LeaveDispatchGate(Port);
    return PassIrpDown(Port, LowerDeviceOf(Port, DeviceObject), Irp);
}
