// The checks and setup of an open.
#include "core/device_flags.h"
#include "core/shared_field.h"
#include "data/read_item.h"
#include "serial/port_open.h"
#include "serial/wait_mask.h"
#include "usb/pipe_requests.h"

namespace {

// The create's reference is the caller's to give back, after it has completed the request.
NTSTATUS Refuse(PPORT_EXTENSION Port, PIRP Irp, NTSTATUS Status) {
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Irp);
    return Status;
}

}  // namespace

NTSTATUS OpenPort(PPORT_EXTENSION Port, PIRP Irp) {
    if (ReadSharedUchar(&Port->bPortOpen)) {
        return Refuse(Port, Irp, STATUS_DEVICE_BUSY);
    }
    USHORT Gone = DEVFLAG_REMOVE_PENDING | DEVFLAG_REMOVED;
    if ((ReadSharedUshort(&Port->usDeviceFlags) & Gone) == Gone ||
        ReadSharedUchar(&Port->bDeviceRemoved) || ReadSharedUchar(&Port->bRemovePending) ||
        !PORT_IS_READY(Port)) {
        return Refuse(Port, Irp, STATUS_DELETE_PENDING);
    }
    if (!NT_SUCCESS(ResetBulkInPipe(Port->PortDeviceObject))) {
        return Refuse(Port, Irp, STATUS_UNSUCCESSFUL);
    }
    ResetBulkOutPipe(Port->PortDeviceObject);

    if (!Port->bPortReused) {
        InterlockedExchange(&Port->lPurgePending, 0);
        // The line states are re-announced to the first status query or wait.
        ChangeDeviceFlags(Port, DEVFLAG_OPEN | DEVFLAG_STATUS_RESET, 0);
    } else {
        ChangeDeviceFlags(Port, DEVFLAG_OPEN, 0);
    }
    WriteSharedUchar(&Port->bPortOpen, TRUE);
    SetWaitsEnded(Port, FALSE);

    // Reception runs whether or not a read is pending.
    NTSTATUS Status = CreateReadItem(Port, NULL);
    if (!NT_SUCCESS(Status)) {
        WriteSharedUchar(&Port->bPortOpen, FALSE);
        ChangeDeviceFlags(Port, 0, DEVFLAG_OPEN);
        return Refuse(Port, Irp, Status);
    }
    return STATUS_SUCCESS;
}
