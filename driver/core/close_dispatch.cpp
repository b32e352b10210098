// IRP_MJ_CLOSE: the last handle of the port goes.
#include "core/completion.h"
#include "core/dispatch_cases.h"
#include "core/dispatch_gate.h"
#include "core/open_tag.h"
#include "core/port_teardown.h"
#include "serial/port_open.h"

NTSTATUS DispatchClose(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (!FileWasOpened(Port, Irp)) {
        // Its create was refused: no open to end, no reference to give back.
        return CompleteRequest(Irp, STATUS_SUCCESS, 0);
    }
    EnterDispatchGate(Port);
    TakeDeviceMutex(Port);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    ClosePort(Port);
    // A port kept only because it was open when its device went: it goes now. A reference of
    // its own keeps it while the close finishes.
    BOOLEAN Unused = PortIsUnused(Port);
    if (Unused && NT_SUCCESS(IoAcquireRemoveLock(Port->pRemoveLock, Port))) {
        InterlockedIncrement(&Port->ulDispatchRefs);
    } else {
        Unused = FALSE;
    }
    ReleaseDeviceMutex(Port);
    LeaveDispatchGate(Port);

    // The reference the open handle has held since its create goes after the completion: it
    // keeps the port device while the request is still with it.
    PVOID HandleTag = OpenReferenceTag(Port, Irp);
    InterlockedDecrement(&Port->ulDispatchRefs);
    CompleteRequest(Irp, STATUS_SUCCESS, 0);
    IoReleaseRemoveLock(Port->pRemoveLock, HandleTag);

    // The device object can go only once the close is no longer with it.
    if (Unused) {
        RemoveUnusedPort(Port);
    }
    return STATUS_SUCCESS;
}
