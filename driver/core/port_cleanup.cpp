// Cleanup of the port's handle, also run by a removal that finds no current FDO.
#include "core/port_teardown.h"
#include "data/ring_buffer.h"
#include "data/yoxrd.h"
#include "data/yoxwt.h"
#include "serial/wait_mask.h"
#include "usb/pipe_requests.h"

NTSTATUS PortCleanup(PPORT_EXTENSION Port, PIRP Irp) {
    PDEVICE_OBJECT PortDeviceObject = Port->PortDeviceObject;
    // ReadThread may still be filling the ring.
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
    ResetRing(Port);
    KeReleaseSpinLock(&Port->ReadLock, oldIrql);
    AbortPipe(PortDeviceObject, Port->ucBulkInPipe, Port->ucDataInterface);
    // With several transfers in flight WriteThread cuts its own at the stop, newest first: an
    // abort from here could let a transfer it sends just after through ahead of those it
    // cancelled.
    if (Port->ulOutTransfers <= 1) {
        AbortPipe(PortDeviceObject, Port->ucBulkOutPipe, Port->ucDataInterface);
    }
    StopReadThread(Port);
    StopWriteThread(Port);
    // The handle's cleanup: its waits still queued end as they arrive. A removal's cleanup
    // leaves the open handle its waits.
    if (Irp != NULL) {
        SetWaitsEnded(Port, TRUE);
    }
    CancelPendingWaitOnMask(Port);
    CancelPendingNotify(Port);
    FlushQueuedRequests(Port);
    if (Irp != NULL) {
        Irp->IoStatus.Information = 0;
    }
    return STATUS_SUCCESS;
}
