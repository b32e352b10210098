// IRP_MJ_CREATE: opening the port.
#include "core/dispatch_cases.h"
#include "core/dispatch_gate.h"
#include "core/open_tag.h"
#include "core/shared_field.h"
#include "serial/port_open.h"

NTSTATUS DispatchCreate(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    EnterDispatchGate(Port);

    NTSTATUS Status;
    if (CameThroughPort(Port, DeviceObject)) {
        Status = OpenPort(Port, Irp);
    } else {
        // The stack of an FDO that is no longer current: only while the port is open.
        Status = ReadSharedUchar(&Port->bPortOpen) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(Status)) {
        // The open handle holds a reference of its own until its close. Inside the gate no
        // removal can have begun to refuse it.
        Status = IoAcquireRemoveLock(Port->pRemoveLock, OpenReferenceTag(Port, Irp));
    }
    if (NT_SUCCESS(Status)) {
        MarkOpenedFile(Port, Irp);
    }
    LeaveDispatchGate(Port);

    // The create's own reference goes last, once the request is no longer with the port.
    if (!NT_SUCCESS(Status)) {
        InterlockedDecrement(&Port->ulDispatchRefs);
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(Port->pRemoveLock, Irp);
    return Status;
}
