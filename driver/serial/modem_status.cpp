// Modem status: the register image without its change bits.
#include "serial/modem_status.h"

#include "core/shared_field.h"
#include "serial/request_buffers.h"
#include "serial/serial_handlers.h"

// The line-state half of the register image.
#define MODEM_STATUS_REG_LINES 0xF0

NTSTATUS SerialGetModemStatus(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    // A short buffer is a bad parameter here, not a small one.
    if (OutputLengthOf(Irp) < sizeof(ULONG) || SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first query after a fresh open reports the lines held since before it, and may end
    // a pending wait.
    if (ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_STATUS_RESET) {
        ReannounceModemStatus(Port, FALSE);
    }
    // The change bits never reach the caller.
    KIRQL OldIrql;
    KeAcquireSpinLock(&Port->WaitLock, &OldIrql);
    Port->ucModemStatusReg &= MODEM_STATUS_REG_LINES;
    UCHAR Reg = Port->ucModemStatusReg;
    KeReleaseSpinLock(&Port->WaitLock, OldIrql);
    *(PULONG)SystemBuffer = Reg;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}
