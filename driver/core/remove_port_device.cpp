// Deleting a port device that nothing keeps any more.
#include "core/device_kind.h"
#include "core/dispatch_gate.h"
#include "core/dispatch_thread.h"
#include "core/driver_globals.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "serial/interrupt_control.h"

namespace {

VOID UnlinkPort(PDEVICE_OBJECT PortDeviceObject) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&gDeviceListLock, &OldIrql);
    PDEVICE_LIST_NODE Node = NULL;
    for (PDEVICE_LIST_NODE* Link = &gDeviceList; *Link != NULL; Link = &(*Link)->pNext) {
        if ((*Link)->PortDeviceObject == PortDeviceObject) {
            Node = *Link;
            *Link = Node->pNext;
            break;
        }
    }
    KeReleaseSpinLock(&gDeviceListLock, OldIrql);
    if (Node != NULL) {
        ExFreePool(Node);
    }
}

// An FDO is bound even when its chain node could not be had, so the chain alone does not say
// that no FDO names the port any more: one still attached would be left pointing at a deleted
// port. The driver's own device objects tell.
BOOLEAN FdoNamesPort(PPORT_EXTENSION Port) {
    PDEVICE_OBJECT Device = Port->PortDeviceObject->DriverObject->DeviceObject;
    for (; Device != NULL; Device = Device->NextDevice) {
        if (!IsPortDeviceObject(Device) &&
            FdoExtension(Device)->PortDeviceObject == Port->PortDeviceObject) {
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

BOOLEAN PortIsUnused(PPORT_EXTENSION Port) {
    return (BOOLEAN)(!ReadSharedUchar(&Port->bPortOpen) && CurrentFdo(Port) == NULL &&
                     Port->FdoChain == NULL && ReadSharedUlong(&gDriverResident) == 0 &&
                     !FdoNamesPort(Port));
}

BOOLEAN RemovePortDevice(PDEVICE_OBJECT PortDeviceObject, PVOID Tag) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);

    UnlinkPort(PortDeviceObject);
    StopDispatchThread(Port);
    StopInterruptThread(Port);
    ReleasePortResources(PortDeviceObject);

    // Requests that wait for the gate hold a reference each; they must get through the gate
    // (and be refused: the port is neither ready nor bound) before the references can drain.
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    ReleaseDeviceMutex(Port);
    LeaveDispatchGate(Port);

    // Every reference, not only those of the last port: the device object must not go while a
    // request still holds it.
    InterlockedDecrement(&Port->ulDispatchRefs);
    IoReleaseRemoveLockAndWait(Port->pRemoveLock, Tag);

    IoDeleteDevice(PortDeviceObject);
    return TRUE;
}
