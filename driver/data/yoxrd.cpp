// The read path: the IRP_MJ_READ routine and the stop of the read side.
#include "data/yoxrd.h"

#include "core/device_list.h"
#include "core/driver_globals.h"
#include "core/lock_at_irql.h"
#include "core/port_thread.h"
#include "core/shared_field.h"
#include "data/read_internal.h"
#include "data/read_item.h"
#include "data/ring_buffer.h"

NTSTATUS NTAPI ReadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const KIRQL irql = KeGetCurrentIrql();
    PDEVICE_OBJECT portDevice = ResolvePortDevice(DeviceObject, irql);
    if (portDevice == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    PPORT_EXTENSION port = PortExtension(portDevice);
    NTSTATUS status = IoAcquireRemoveLock(port->pRemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    InterlockedIncrement(&port->ulReadRefs);
    Irp->IoStatus.Information = 0;
    READ_HANDOFF_SLOT(Irp) = NULL;

    // Neither resident, open nor ready, or an open flag without the open's reference.
    const BOOLEAN gone =
        (BOOLEAN)(ReadSharedUlong(&gDriverResident) == 0 && !ReadSharedUchar(&port->bPortOpen) &&
                  (!PORT_IS_READY(port) || ReadSharedUchar(&port->bDeviceRemoved)));
    const BOOLEAN unreferenced =
        (BOOLEAN)(ReadSharedUchar(&port->bPortOpen) &&
                  InterlockedCompareExchange(&port->ulDispatchRefs, 0, 0) <= 0);
    if (gone || unreferenced) {
        status = STATUS_DELETE_PENDING;
    } else {
        const KIRQL oldIrql = AcquireLockAtIrql(&port->ReadLock, irql);
        const BOOLEAN stopping = port->bReadStopping;
        // Earlier requests are served first: while one waits, a new one takes nothing here.
        const BOOLEAN served =
            !stopping && FindReadItem(port, NULL) == NULL && CopyFromRing(port, Irp, NULL);
        ReleaseLockAtIrql(&port->ReadLock, irql, oldIrql);
        if (stopping) {
            status = STATUS_CANCELLED;
        } else if (served) {
            status = STATUS_SUCCESS;
        } else {
            status = CreateReadItem(port, Irp);
            if (status == STATUS_PENDING) {
                return STATUS_PENDING;
            }
        }
    }

    // Refused requests report no bytes (none were copied); the others what was copied. Bytes the
    // ring gave up are never lost to a refused queueing: an error would give the caller none.
    if (NT_ERROR(status) && Irp->IoStatus.Information > 0) {
        status = STATUS_SUCCESS;
    }
    // Made pending and then not queued: completed here all the same, but pending it stays.
    const BOOLEAN pending =
        (BOOLEAN)((IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0);
    Irp->IoStatus.Status = status;
    InterlockedDecrement(&port->ulReadRefs);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Completed before its reference goes, so the port outlives the request.
    IoReleaseRemoveLock(port->pRemoveLock, Irp);
    return pending ? STATUS_PENDING : status;
}

NTSTATUS StopReadThread(PPORT_EXTENSION Port) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    const BOOLEAN first =
        (BOOLEAN)(InterlockedCompareExchange(&Port->bReadThreadStopping, 0, 0) == 0);
    const BOOLEAN existed = ReadThreadRecorded(Port);
    NTSTATUS status =
        StopPortThread(Port, &Port->hReadThread, &Port->pReadThread, &Port->bReadThreadStopping,
                       &Port->ReadStopEvent, &Port->ReadThreadExitEvent);
    if (first && existed) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
        ResetRing(Port);
        // Reads are admitted again; the next one starts a new ReadThread.
        Port->bReadStopping = FALSE;
        KeReleaseSpinLock(&Port->ReadLock, oldIrql);
    }
    return status;
}
