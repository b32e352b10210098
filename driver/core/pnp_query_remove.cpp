// IRP_MN_QUERY_REMOVE_DEVICE: an open port refuses; otherwise the port forgets its FDO and is
// no longer ready.
#include "core/dispatch_gate.h"
#include "core/pnp_cases.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"
#include "serial/interrupt_control.h"

NTSTATUS PnpQueryRemoveDevice(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    EnterDispatchGate(Port);
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->IoctlLock, &OldIrql);
    BOOLEAN OnCurrent = (BOOLEAN)(DeviceObject == CurrentFdo(Port));
    if (OnCurrent && ReadSharedUchar(&Port->bPortOpen)) {
        KeReleaseSpinLock(&Port->IoctlLock, OldIrql);
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        LeaveDispatchGate(Port);
        return FinishDispatchedIrp(Port, Irp);
    }
    BOOLEAN Forget = (BOOLEAN)(CurrentFdo(Port) == NULL || OnCurrent);
    if (Forget) {
        WriteSharedUshort(&Port->usDeviceFlags,
                          (USHORT)((ReadSharedUshort(&Port->usDeviceFlags) & ~DEVFLAG_READY) |
                                   DEVFLAG_REMOVE_PENDING));
        WriteSharedUchar(&Port->bRemovePending, TRUE);
        SetCurrentFdo(Port, NULL);
    }
    KeReleaseSpinLock(&Port->IoctlLock, OldIrql);
    if (Forget) {
        // The port is done with this device: its interrupt transfer must not be sent again on
        // the stack that is going, nor read the pipes a returning device's start rewrites.
        SuspendInterruptPipe(Port);
    }
    LeaveDispatchGate(Port);
    return PassIrpDown(Port, LowerDeviceOf(Port, DeviceObject), Irp);
}
