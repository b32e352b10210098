// Driver entry and unload.
#include "core/driver_entry.h"

#include "core/driver_globals.h"
#include "core/yoxdsp.h"
#include "data/yoxrd.h"
#include "data/yoxwt.h"
#include "usb/add_device.h"

static const CHAR kUnknownDriverName[] = "yox_unknown";

// The service name is the last component of the registry path: it begins just after the last
// backslash that is not the path's first character, or is the whole path without one.
static VOID RecordDriverName(PCANSI_STRING Path) {
    USHORT start = 0;
    for (USHORT i = Path->Length; i > 1; i--) {
        if (Path->Buffer[i - 1] == '\\') {
            start = i;
            break;
        }
    }
    USHORT length = (USHORT)(Path->Length - start);
    if (length >= 1 && length < DRIVER_NAME_SIZE - 1) {
        RtlCopyMemory(gDriverName, Path->Buffer + start, length);
        gDriverName[length] = '\0';
    } else {
        RtlCopyMemory(gDriverName, kUnknownDriverName, sizeof(kUnknownDriverName));
    }
}

static VOID RecordServicePath(PUNICODE_STRING RegistryPath) {
    gServicePath.Length = 0;
    gServicePath.MaximumLength = 0;
    gServicePath.Buffer = NULL;
    if (RegistryPath->Length == 0) {
        return;
    }
    // Exactly as long as the path: no room for a terminator.
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, RegistryPath->Length, YOX_POOL_TAG);
    if (buffer == NULL) {
        return;  // the driver loads with an empty service path
    }
    RtlCopyMemory(buffer, RegistryPath->Buffer, RegistryPath->Length);
    gServicePath.Buffer = buffer;
    gServicePath.Length = RegistryPath->Length;
    gServicePath.MaximumLength = RegistryPath->Length;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    gAddDeviceInProgress = FALSE;
    gDriverResident = 0;
    gDeviceList = NULL;
    // Load-time values, also for a load into an image that stayed mapped.
    gDriverObject = DriverObject;
    gModemType = -1;
    gDeviceNumber = 0;
    gDeviceListLockReady = FALSE;

    ANSI_STRING ansiPath;
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansiPath, RegistryPath, TRUE))) {
        return STATUS_UNSUCCESSFUL;
    }

    KeInitializeEvent(&gAddDeviceEvent, SynchronizationEvent, TRUE);
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);

    RtlZeroMemory(gDriverName, sizeof(gDriverName));
    RtlZeroMemory(&gVendorConfig, sizeof(gVendorConfig));
    WriteSharedUlong(&gDebugMask, 0);
    WriteSharedUlong(&gDebugLevel, 0);
    gDriverResident = 0;
    RtlZeroMemory(gPortList, sizeof(gPortList));

    RecordDriverName(&ansiPath);
    RtlFreeAnsiString(&ansiPath);

    WriteSharedUlong(&gDebugMask, 0x30000074);
    WriteSharedUlong(&gDebugLevel, 4);

    RecordServicePath(RegistryPath);

    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        DriverObject->MajorFunction[i] = GenericDispatch;
    }
    DriverObject->MajorFunction[IRP_MJ_WRITE] = WriteDispatch;
    DriverObject->MajorFunction[IRP_MJ_READ] = ReadDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControlDispatch;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    if (gServicePath.Buffer != NULL) {
        ExFreePool(gServicePath.Buffer);
        gServicePath.Buffer = NULL;
        gServicePath.Length = 0;
        gServicePath.MaximumLength = 0;
    }
    DbgPrint("   ================================\n");
    DbgPrint("     Driver(%d) Unloaded by System\n", (int)gModemType);
    DbgPrint("       Version: %-10s         \n", DRIVER_VERSION_TEXT);
    DbgPrint("       Device:  %-10s         \n", gDriverName);
    DbgPrint("       Port:    %-50s\n", gPortList);
    DbgPrint("   ================================\n");
    gDriverObject = NULL;
}
