// The debug mask and the resident switch, reread while the driver runs.
#include "serial/interrupt_registry_poll.h"

#include "core/driver_globals.h"

VOID PollRegistrySettings(PPORT_EXTENSION Port) {
    HANDLE Key;
    ULONG Value;
    NTSTATUS Status = IoOpenDeviceRegistryKey(Port->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                              KEY_ALL_ACCESS, &Key);
    if (!NT_SUCCESS(Status)) {
        return;
    }
    if (ReadRegistryDword(Key, L"YoxDriverDebugMask", &Value) == STATUS_SUCCESS) {
        WriteSharedUlong(&gDebugMask, Value);
        WriteSharedUlong(&gDebugLevel, Value & 0x0F);
    }
    ZwClose(Key);

    if (gServicePath.Buffer == NULL || gServicePath.Length == 0) {
        return;
    }
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &gServicePath, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&Key, KEY_READ, &Attributes))) {
        return;
    }
    if (ReadRegistryDword(Key, L"YoxDriverResident", &Value) == STATUS_SUCCESS &&
        Value != ReadSharedUlong(&gDriverResident)) {
        InterlockedExchange((LONG volatile*)&gDriverResident, (LONG)Value);
    }
    ZwClose(Key);
}
