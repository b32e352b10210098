// Special characters and the escape character.
#include "core/port_extension.h"
#include "serial/request_buffers.h"
#include "serial/serial_handlers.h"

// Stored without a check: only EventChar and ErrorChar are ever used, by the read path.
NTSTATUS SerialSetChars(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    NTSTATUS Status = CheckInputBuffer(Irp, SystemBuffer, sizeof(SERIAL_CHARS));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The read path reads the record without a lock.
    WriteSharedUchars((volatile UCHAR*)PortExtension(PortDeviceObject)->pSpecialChars,
                      (const UCHAR*)SystemBuffer, sizeof(SERIAL_CHARS));
    SetTakenInformation(Irp, sizeof(SERIAL_CHARS));
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetChars(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    NTSTATUS Status = CheckOutputBuffer(Irp, SystemBuffer, sizeof(SERIAL_CHARS));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    ReadSharedUchars((PUCHAR)SystemBuffer,
                     (volatile UCHAR*)PortExtension(PortDeviceObject)->pSpecialChars,
                     sizeof(SERIAL_CHARS));
    Irp->IoStatus.Information = sizeof(SERIAL_CHARS);
    return STATUS_SUCCESS;
}

// The escape character is recorded; no line or modem status is ever inserted into the data.
NTSTATUS SerialLsrMstInsert(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    NTSTATUS Status = CheckInputBuffer(Irp, SystemBuffer, sizeof(UCHAR));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PortExtension(PortDeviceObject)->ucEscapeChar = *(PUCHAR)SystemBuffer;
    SetTakenInformation(Irp, sizeof(UCHAR));
    return STATUS_SUCCESS;
}
