// Flow control, XON/XOFF and the immediate character. The device does its own flow control:
// the driver keeps the settings and raises the lines a handshake needs.
#include "core/port_extension.h"
#include "serial/control_lines.h"
#include "serial/request_buffers.h"
#include "serial/serial_handlers.h"

NTSTATUS SerialSetHandflow(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    NTSTATUS Status = CheckInputBuffer(Irp, SystemBuffer, sizeof(SERIAL_HANDFLOW));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    SERIAL_HANDFLOW HandFlow = *(PSERIAL_HANDFLOW)SystemBuffer;
    if ((HandFlow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
        (HandFlow.FlowReplace & SERIAL_FLOW_INVALID) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The read path reads the record without a lock.
    WriteSharedUlongs((volatile ULONG*)Port->pHandFlow, (const ULONG*)&HandFlow,
                      sizeof(SERIAL_HANDFLOW) / sizeof(ULONG));
    SetTakenInformation(Irp, sizeof(SERIAL_HANDFLOW));
    // A handshake needs its line up; no line is lowered here. The outcome of either request
    // does not change the answer: the settings are stored.
    if (HandFlow.FlowReplace & SERIAL_RTS_HANDSHAKE) {
        RaiseRts(Port);
    }
    if (HandFlow.ControlHandShake & SERIAL_DTR_HANDSHAKE) {
        RaiseDtr(Port);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetHandflow(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    NTSTATUS Status = CheckOutputBuffer(Irp, SystemBuffer, sizeof(SERIAL_HANDFLOW));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    ReadSharedUlongs((PULONG)SystemBuffer,
                     (volatile ULONG*)PortExtension(PortDeviceObject)->pHandFlow,
                     sizeof(SERIAL_HANDFLOW) / sizeof(ULONG));
    Irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);
    return STATUS_SUCCESS;
}

// Software flow control is not offered.
NTSTATUS SerialSetXonXoff(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    UNREFERENCED_PARAMETER(PortDeviceObject);
    UNREFERENCED_PARAMETER(SystemBuffer);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS SerialXoffCounter(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    UNREFERENCED_PARAMETER(PortDeviceObject);
    UNREFERENCED_PARAMETER(SystemBuffer);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_SUCCESS;
}

// Taken but not sent: the data pipe carries only what is written.
NTSTATUS SerialImmediateChar(PDEVICE_OBJECT PortDeviceObject, PVOID SystemBuffer, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    NTSTATUS Status = CheckInputBuffer(Irp, SystemBuffer, sizeof(UCHAR));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (Port->ucModemType != MODEMTYPE_CDC && Port->ucModemType != MODEMTYPE_SERIAL) {
        return STATUS_UNSUCCESSFUL;
    }
    SetTakenInformation(Irp, sizeof(UCHAR));
    return STATUS_SUCCESS;
}
