// Allocation of the serial records.
#include "serial/serial_records.h"

#include "core/driver_globals.h"
#include "core/port_extension.h"

// Whole words: the six characters are read and written a word at a time (core/shared_field.h),
// and the last word must not reach past the allocation.
#define SERIAL_CHARS_ALLOCATION ((sizeof(SERIAL_CHARS) + 3) & ~(sizeof(ULONG) - 1))

static PVOID AllocateZeroed(SIZE_T Size) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, Size, YOX_POOL_TAG);
    if (p != NULL) {
        RtlZeroMemory(p, Size);
    }
    return p;
}

static VOID FreeAndClear(PVOID* Record) {
    if (*Record != NULL) {
        ExFreePool(*Record);
        *Record = NULL;
    }
}

NTSTATUS AllocateSerialRecords(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    Port->pPerfStats = (PSERIALPERF_STATS)AllocateZeroed(sizeof(SERIALPERF_STATS));
    Port->pCommProp =
        Port->pPerfStats == NULL ? NULL : (PSERIAL_COMMPROP)AllocateZeroed(sizeof(SERIAL_COMMPROP));
    Port->pCommStatus =
        Port->pCommProp == NULL ? NULL : (PSERIAL_STATUS)AllocateZeroed(sizeof(SERIAL_STATUS));
    Port->pHandFlow = Port->pCommStatus == NULL
                          ? NULL
                          : (PSERIAL_HANDFLOW)AllocateZeroed(sizeof(SERIAL_HANDFLOW));
    Port->pTimeouts =
        Port->pHandFlow == NULL ? NULL : (PSERIAL_TIMEOUTS)AllocateZeroed(sizeof(SERIAL_TIMEOUTS));
    Port->pSpecialChars =
        Port->pTimeouts == NULL ? NULL : (PSERIAL_CHARS)AllocateZeroed(SERIAL_CHARS_ALLOCATION);
    if (Port->pSpecialChars != NULL) {
        return STATUS_SUCCESS;
    }
    FreeAndClear((PVOID*)&Port->pPerfStats);
    FreeAndClear((PVOID*)&Port->pCommProp);
    FreeAndClear((PVOID*)&Port->pCommStatus);
    FreeAndClear((PVOID*)&Port->pHandFlow);
    FreeAndClear((PVOID*)&Port->pTimeouts);
    return STATUS_INSUFFICIENT_RESOURCES;
}
