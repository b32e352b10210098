// The add-device routine: configuration, the port device and the FDO bound to it.
#include "usb/add_device.h"

#include "core/completion.h"
#include "core/dispatch_thread.h"
#include "core/driver_globals.h"
#include "core/fdo_chain.h"
#include "core/port_extension.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "usb/port_device.h"
#include "usb/port_naming.h"
#include "usb/vendor_config.h"

static VOID InitializeDeviceListLockOnce(VOID) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (!gDeviceListLockReady) {
        KeInitializeSpinLock(&gDeviceListLock);
        gDeviceListLockReady = TRUE;
    }
    IoReleaseCancelSpinLock(irql);
}

// The device's port name from its device key. An empty name names no port an application
// could open, so it counts as absent.
static NTSTATUS ReadPortName(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING PortName) {
    HANDLE key;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadRegistryString(key, L"PortName", PortName);
    ZwClose(key);
    if (NT_SUCCESS(status) && PortName->Length == 0) {
        ExFreePool(PortName->Buffer);
        PortName->Buffer = NULL;
        PortName->MaximumLength = 0;
        status = STATUS_OBJECT_NAME_INVALID;
    }
    return status;
}

static BOOLEAN AppendToDeviceList(PDEVICE_OBJECT PortDeviceObject) {
    PDEVICE_LIST_NODE node = (PDEVICE_LIST_NODE)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(DEVICE_LIST_NODE), YOX_POOL_TAG);
    if (node == NULL) {
        return FALSE;
    }
    node->PortDeviceObject = PortDeviceObject;
    node->pNext = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&gDeviceListLock, &oldIrql);
    PDEVICE_LIST_NODE* link = &gDeviceList;
    while (*link != NULL) {
        link = &(*link)->pNext;
    }
    *link = node;
    KeReleaseSpinLock(&gDeviceListLock, oldIrql);
    return TRUE;
}

PDEVICE_OBJECT CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    InitializeDeviceListLockOnce();

    UNICODE_STRING portName;
    if (!NT_SUCCESS(ReadPortName(PhysicalDeviceObject, &portName))) {
        return NULL;
    }

    // The low byte of each character, at most 15 of them.
    CHAR ansiName[PORT_NAME_ANSI_SIZE];
    USHORT characters = (USHORT)(portName.Length / sizeof(WCHAR));
    USHORT i = 0;
    for (; i < characters && i < PORT_NAME_ANSI_SIZE - 1; i++) {
        ansiName[i] = (CHAR)(portName.Buffer[i] & 0xFF);
    }
    ansiName[i] = '\0';

    RecordPortNumber(ansiName);

    PDEVICE_OBJECT portDeviceObject = FindPortByName(&portName);
    if (portDeviceObject != NULL) {
        PortExtension(portDeviceObject)->bPortReused = TRUE;
        ExFreePool(portName.Buffer);
        return portDeviceObject;
    }

    portDeviceObject = PnPAddDevice(DriverObject, PhysicalDeviceObject, &portName, ansiName);
    if (portDeviceObject != NULL && !AppendToDeviceList(portDeviceObject)) {
        DeletePortNames(portDeviceObject);
        ReleasePortResources(portDeviceObject);
        IoDeleteDevice(portDeviceObject);
        portDeviceObject = NULL;
    }
    if (portName.Buffer != NULL) {
        ExFreePool(portName.Buffer);
    }
    return portDeviceObject;
}

// Undoes a bound FDO whose port cannot serve it: the PnP manager does not remove a device
// whose add failed, so the FDO must not stay in the stack.
static VOID UnbindFunctionDevice(PPORT_EXTENSION Port, PDEVICE_OBJECT Fdo,
                                 PDEVICE_OBJECT LowerDeviceObject) {
    RemoveFdoFromPort(Port, Fdo);
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->IoctlLock, &oldIrql);
    if (CurrentFdo(Port) == Fdo) {
        SetCurrentFdo(Port, NULL);
        Port->LowerDeviceObject = NULL;
    }
    KeReleaseSpinLock(&Port->IoctlLock, oldIrql);
    IoDetachDevice(LowerDeviceObject);
    IoDeleteDevice(Fdo);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    gAddDeviceInProgress = TRUE;
    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);
    KeClearEvent(&gAddDeviceEvent);

    NTSTATUS status = ReadVendorConfig(PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        YOX_TRACE("<%s> AddDevice: reg access failure.\n", gDriverName);
        goto done;
    }

    {
        PDEVICE_OBJECT portDeviceObject = CreatePortDevice(DriverObject, PhysicalDeviceObject);
        if (portDeviceObject == NULL) {
            status = STATUS_UNSUCCESSFUL;
            goto done;
        }
        PPORT_EXTENSION Port = PortExtension(portDeviceObject);

        PDEVICE_OBJECT fdo;
        status = IoCreateDevice(DriverObject, sizeof(FDO_EXTENSION), NULL, FILE_DEVICE_UNKNOWN, 0,
                                FALSE, &fdo);
        if (!NT_SUCCESS(status)) {
            goto done;
        }
        PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
        if (lower == NULL) {
            IoDeleteDevice(fdo);
            status = STATUS_UNSUCCESSFUL;
            goto done;
        }

        // Bound all the same when the chain node cannot be had.
        AddFdoToPort(Port, fdo);
        portDeviceObject->StackSize = fdo->StackSize;

        PFDO_EXTENSION fdoExtension = FdoExtension(fdo);
        fdoExtension->PhysicalDeviceObject = PhysicalDeviceObject;
        fdoExtension->LowerDeviceObject = lower;
        fdoExtension->FunctionDeviceObject = fdo;
        fdoExtension->PortDeviceObject = portDeviceObject;

        KIRQL oldIrql;
        KeAcquireSpinLock(&Port->IoctlLock, &oldIrql);
        Port->PhysicalDeviceObject = PhysicalDeviceObject;
        Port->LowerDeviceObject = lower;
        SetCurrentFdo(Port, fdo);
        WriteSharedUchar(&Port->bDeviceRemoved, FALSE);
        WriteSharedUchar(&Port->bRemovePending, FALSE);
        WriteSharedUshort(&Port->usDeviceFlags, 0);
        KeReleaseSpinLock(&Port->IoctlLock, oldIrql);

        fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
        fdo->Flags &= ~(DO_EXCLUSIVE | DO_DEVICE_INITIALIZING);

        status = StartDispatchThread(portDeviceObject);
        if (!NT_SUCCESS(status)) {
            UnbindFunctionDevice(Port, fdo, lower);
        }
    }

done:
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    gAddDeviceInProgress = FALSE;
    return status;
}
