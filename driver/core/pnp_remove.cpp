// IRP_MN_REMOVE_DEVICE: the FDO goes; the port goes with it unless it is open, still bound to
// another FDO, resident, or the remove came unannounced.
#include "core/device_flags.h"
#include "core/dispatch_gate.h"
#include "core/driver_globals.h"
#include "core/fdo_chain.h"
#include "core/pnp_cases.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "serial/interrupt_control.h"
#include "usb/add_device.h"

NTSTATUS PnpRemoveDevice(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_OBJECT PortDeviceObject = Port->PortDeviceObject;
    EnterDispatchGate(Port);
    TakeDeviceMutex(Port);

    // No query-remove or surprise removal came first (a failed start, or a removal the system
    // forces): the port stays, names and all, until a device is added again, so that its name
    // stays taken and a returning device finds it; opens meanwhile are told it is going.
    const BOOLEAN Unannounced = (BOOLEAN)(DeviceObject == CurrentFdo(Port));
    if (Unannounced) {
        // The device is going all the same, so the port forgets it as a surprise removal
        // would: nothing is sent through the FDO once it is deleted.
        KIRQL OldIrql;
        KeAcquireSpinLock(&Port->IoctlLock, &OldIrql);
        WriteSharedUshort(&Port->usDeviceFlags,
                          (USHORT)((ReadSharedUshort(&Port->usDeviceFlags) & ~DEVFLAG_READY) |
                                   DEVFLAG_REMOVE_PENDING));
        SetCurrentFdo(Port, NULL);
        KeReleaseSpinLock(&Port->IoctlLock, OldIrql);
        WriteSharedUchar(&Port->bRemovePending, TRUE);
        WriteSharedUchar(&Port->bDeviceRemoved, TRUE);
    }
    if (CurrentFdo(Port) == NULL) {
        // The interrupt transfer is outstanding on the stack that goes now.
        SuspendInterruptPipe(Port);
        ChangeDeviceFlags(Port, DEVFLAG_REMOVED, DEVFLAG_READY);
        PortCleanup(Port, NULL);
    }

    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);
    RemoveFdoFromPort(Port, DeviceObject);
    RemoveFunctionDevice(PortDeviceObject, DeviceObject, Irp);

    if (!Unannounced && PortIsUnused(Port)) {
        DeletePortNames(PortDeviceObject);
        RemovePortDevice(PortDeviceObject, Irp);
    } else {
        InterlockedDecrement(&Port->ulDispatchRefs);
        IoReleaseRemoveLock(Port->pRemoveLock, Irp);
        KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
        ReleaseDeviceMutex(Port);
        LeaveDispatchGate(Port);
    }
    // The request was ended below the FDO, and the port may be gone.
    return STATUS_SUCCESS;
}
