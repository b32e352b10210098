// IRP_MJ_POWER: an open port does not agree to sleep; everything else goes down the stack.
#include "core/dispatch_cases.h"
#include "core/shared_field.h"
#include "core/yoxdsp.h"

NTSTATUS DispatchPower(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PoStartNextPowerIrp(Irp);
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_QUERY_POWER &&
        (ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_OPEN)) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        return FinishDispatchedIrp(Port, Irp);
    }
    PDEVICE_OBJECT Lower = LowerDeviceOf(Port, DeviceObject);
    if (Lower == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        return FinishDispatchedIrp(Port, Irp);
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    NTSTATUS Status = PoCallDriver(Lower, Irp);
    InterlockedDecrement(&Port->ulDispatchRefs);
    IoReleaseRemoveLock(Port->pRemoveLock, Irp);
    return Status;
}
