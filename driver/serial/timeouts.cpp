// The serial timeouts and the read-timeout classification the read requests work from.
#include "core/port_extension.h"
#include "core/shared_field.h"
#include "serial/request_buffers.h"
#include "serial/serial_handlers.h"
#include "serial/timeout_modes.h"

#define TIMEOUT_MAX 0xFFFFFFFF

VOID ClassifyReadTimeouts(PPORT_EXTENSION Port, const SERIAL_TIMEOUTS* Timeouts) {
    ULONG I = Timeouts->ReadIntervalTimeout;
    ULONG M = Timeouts->ReadTotalTimeoutMultiplier;
    ULONG C = Timeouts->ReadTotalTimeoutConstant;
    BOOLEAN NoTotal = (BOOLEAN)(M == 0 && C == 0);
    BOOLEAN AnyMax = (BOOLEAN)(M == TIMEOUT_MAX || C == TIMEOUT_MAX);
    UCHAR Mode;
    if (I == 0) {
        Mode = NoTotal ? READ_MODE_NO_TIMEOUTS : AnyMax ? READ_MODE_TOTAL_MAX : READ_MODE_TOTAL;
    } else if (I == TIMEOUT_MAX) {
        if (NoTotal) {
            Mode = READ_MODE_RETURN_AT_ONCE;
        } else if (M == TIMEOUT_MAX && C != 0 && C != TIMEOUT_MAX) {
            Mode = READ_MODE_FIRST_BYTE_WAIT;
        } else if (M == TIMEOUT_MAX) {
            Mode = READ_MODE_ANY_MAX;
        } else if (C == TIMEOUT_MAX) {
            Mode = READ_MODE_CONSTANT_MAX;
        } else {
            Mode = READ_MODE_ANY_TOTAL;
        }
    } else {
        Mode = NoTotal  ? READ_MODE_INTERVAL_ONLY
               : AnyMax ? READ_MODE_INTERVAL_TOTAL_MAX
                        : READ_MODE_INTERVAL_TOTAL;
    }
    WriteSharedUchar(&Port->ucReadTimeoutMode, Mode);
    WriteSharedUchar(&Port->bIntervalTimeoutOnly, (BOOLEAN)(Mode == READ_MODE_INTERVAL_ONLY ||
                                                            Mode == READ_MODE_INTERVAL_TOTAL_MAX));
    WriteSharedUchar(&Port->bFirstByteWait, (BOOLEAN)(Mode == READ_MODE_FIRST_BYTE_WAIT));
}

NTSTATUS SerialSetTimeouts(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    NTSTATUS Status = CheckInputBuffer(Irp, SystemBuffer, sizeof(SERIAL_TIMEOUTS));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The write timeouts are only stored: the write path reads them from here.
    // The read and write paths read the record without a lock.
    WriteSharedUlongs((volatile ULONG*)Port->pTimeouts, (const ULONG*)SystemBuffer,
                      sizeof(SERIAL_TIMEOUTS) / sizeof(ULONG));
    ClassifyReadTimeouts(Port, (PSERIAL_TIMEOUTS)SystemBuffer);
    SetTakenInformation(Irp, sizeof(SERIAL_TIMEOUTS));
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetTimeouts(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    NTSTATUS Status = CheckOutputBuffer(Irp, SystemBuffer, sizeof(SERIAL_TIMEOUTS));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    ReadSharedUlongs((PULONG)SystemBuffer,
                     (volatile ULONG*)PortExtension(PortDeviceObject)->pTimeouts,
                     sizeof(SERIAL_TIMEOUTS) / sizeof(ULONG));
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
    return STATUS_SUCCESS;
}
