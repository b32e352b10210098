// Finding the port a device object belongs to.
#include "core/device_list.h"

#include "core/device_kind.h"
#include "core/driver_globals.h"
#include "core/lock_at_irql.h"

// The device objects the driver owns, as the I/O manager keeps them.
static BOOLEAN DriverOwnsDevice(PDEVICE_OBJECT DeviceObject) {
    if (gDriverObject == NULL) {
        return FALSE;
    }
    for (PDEVICE_OBJECT d = gDriverObject->DeviceObject; d != NULL; d = d->NextDevice) {
        if (d == DeviceObject) {
            return TRUE;
        }
    }
    return FALSE;
}

PDEVICE_OBJECT ResolvePortDevice(PDEVICE_OBJECT DeviceObject, KIRQL Irql) {
    if (DeviceObject == NULL) {
        return NULL;
    }
    PDEVICE_OBJECT result = NULL;
    KIRQL oldIrql = AcquireLockAtIrql(&gDeviceListLock, Irql);
    for (PDEVICE_LIST_NODE node = gDeviceList; node != NULL; node = node->pNext) {
        if (node->PortDeviceObject == DeviceObject ||
            // Cleared under IoctlLock by query-remove and surprise removal, looked at here
            // without it.
            CurrentFdo(PortExtension(node->PortDeviceObject)) == DeviceObject) {
            result = node->PortDeviceObject;
            break;
        }
    }
    // An FDO that is no longer its port's current one still names its port. Only the driver's
    // own device objects are looked into; a port device object that is no longer listed is on
    // its way out.
    if (result == NULL && DriverOwnsDevice(DeviceObject) && !IsPortDeviceObject(DeviceObject)) {
        result = FdoExtension(DeviceObject)->PortDeviceObject;
    }
    ReleaseLockAtIrql(&gDeviceListLock, Irql, oldIrql);
    return result;
}
