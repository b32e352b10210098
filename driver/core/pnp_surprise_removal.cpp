// IRP_MN_SURPRISE_REMOVAL: the device is gone. The port forgets it, stops polling it, loses its
// names and stops its data path; an open port stays until its handle closes.
#include "core/dispatch_gate.h"
#include "core/driver_globals.h"
#include "core/pnp_cases.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"
#include "serial/control_lines.h"
#include "serial/interrupt_control.h"

NTSTATUS PnpSurpriseRemoval(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    EnterDispatchGate(Port);
    // In the order the remove takes them. The port lets its device go as one step against
    // AddDevice: a device arriving with the same port name meanwhile would be bound to it and
    // then have its fresh state marked removed, its names deleted and its start refused.
    TakeDeviceMutex(Port);
    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);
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

        WriteSharedUchar(&Port->bDeviceRemoved, TRUE);
        WriteSharedUchar(&Port->bRemovePending, TRUE);
        DeletePortNames(Port->PortDeviceObject);
        StopDataPath(Port);
    }
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    ReleaseDeviceMutex(Port);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    LeaveDispatchGate(Port);
    return PassIrpDown(Port, LowerDeviceOf(Port, DeviceObject), Irp);
}
