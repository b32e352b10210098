// DispatchThread and its start and stop.
#include "core/dispatch_thread.h"

#include "core/completion.h"
#include "core/driver_globals.h"
#include "core/ioctl_queue.h"
#include "core/port_thread.h"
#include "core/yoxdsp.h"

// Takes the head of IoctlQueue off and makes it the current request, or returns null. *Owned
// tells whether the cancel slot still held a routine: only then is the request ours. The slot is
// cleared before the lock is released, because a cancel routine that got there first moves the
// request to CancelledIoctlList under the same lock, and it may be completed and gone as soon as
// the lock is free.
static PIRP TakeNextIoctl(PPORT_EXTENSION Port, BOOLEAN* Owned) {
    PIRP irp = NULL;
    *Owned = FALSE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->IoctlLock, &oldIrql);
    if (!IsListEmpty(&Port->IoctlQueue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Port->IoctlQueue);
        // Linked to itself, so that a cancel routine running late unlinks nothing.
        InitializeListHead(entry);
        irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        Port->pCurrentIoctl = irp;
        *Owned = (BOOLEAN)(IoSetCancelRoutine(irp, NULL) != NULL);
    }
    KeReleaseSpinLock(&Port->IoctlLock, oldIrql);
    return irp;
}

static VOID ClearCurrentIoctl(PPORT_EXTENSION Port) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->IoctlLock, &oldIrql);
    Port->pCurrentIoctl = NULL;
    KeReleaseSpinLock(&Port->IoctlLock, oldIrql);
}

// Looks at the stop event without waiting, and takes the stop if it is there.
static BOOLEAN TakeStopRequest(PPORT_EXTENSION Port) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    if (KeWaitForSingleObject(&Port->DispatchStopEvent, Executive, KernelMode, FALSE, &now) !=
        STATUS_SUCCESS) {
        return FALSE;
    }
    KeClearEvent(&Port->DispatchStopEvent);
    return TRUE;
}

VOID NTAPI DispatchThread(PVOID Context) {
    PPORT_EXTENSION Port = (PPORT_EXTENSION)Context;

    // Two objects fit in the thread's built-in wait blocks, so without this array the thread
    // still serves its queue: ending here would strand every request queued to it.
    PKWAIT_BLOCK waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, THREAD_WAIT_OBJECTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);

    KeSetPriorityThread(KeGetCurrentThread(), DISPATCH_THREAD_PRIORITY);

    BOOLEAN stopRequested = FALSE;
    for (;;) {
        BOOLEAN owned;
        PIRP irp = TakeNextIoctl(Port, &owned);
        if (irp != NULL) {
            // A request whose cancel slot was already empty belongs to CancelQueuedIoctl.
            if (owned) {
                // A stop asked for while the queue is being run takes effect at once: looked at
                // after the request was taken, so no request queued after the stop is run.
                if (!stopRequested) {
                    stopRequested = TakeStopRequest(Port);
                }
                if (stopRequested) {
                    ForgetUnrunPurge(Port, irp);
                    InterlockedDecrement(&Port->ulDispatchRefs);
                    CompleteRequest(irp, STATUS_CANCELLED, 0);
                    IoReleaseRemoveLock(Port->pRemoveLock, irp);
                } else {
                    DispatchIrp(Port->PortDeviceObject, NULL, irp);
                }
            }
            ClearCurrentIoctl(Port);
            continue;
        }
        if (stopRequested) {
            break;
        }
        NTSTATUS wait =
            KeWaitForMultipleObjects(DISPATCH_THREAD_EVENTS, Port->apDispatchEvents, WaitAny,
                                     Executive, KernelMode, FALSE, NULL, waitBlocks);
        if (wait == STATUS_WAIT_0) {
            KeClearEvent(&Port->DispatchStopEvent);
            stopRequested = TRUE;
        } else if (wait == STATUS_WAIT_1) {
            KeClearEvent(&Port->IoctlQueuedEvent);
        }
    }

    if (waitBlocks != NULL) {
        ExFreePool(waitBlocks);
    }
    KeSetEvent(&Port->DispatchExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS StartDispatchThread(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Two callers that both find the thread missing (QueueIoctl from two applications) would
    // otherwise create two threads; the second leaves the start to the first, whose thread
    // finds the second's request in the queue.
    if (InterlockedExchange(&Port->bDispatchThreadStarting, 1) != 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status =
        StartPortThread(&Port->hDispatchThread, &Port->pDispatchThread, DispatchThread, Port);
    InterlockedExchange(&Port->bDispatchThreadStarting, 0);
    return status;
}

// Ends with STATUS_CANCELLED each request still queued once no DispatchThread is left to run it.
static VOID CancelQueuedLeftovers(PPORT_EXTENSION Port) {
    BOOLEAN owned;
    for (PIRP irp = TakeNextIoctl(Port, &owned); irp != NULL; irp = TakeNextIoctl(Port, &owned)) {
        if (owned) {
            ForgetUnrunPurge(Port, irp);
            IoReleaseRemoveLock(Port->pRemoveLock, irp);
            InterlockedDecrement(&Port->ulDispatchRefs);
            CompleteRequest(irp, STATUS_CANCELLED, 0);
        }
        ClearCurrentIoctl(Port);
    }
}

NTSTATUS StopDispatchThread(PPORT_EXTENSION Port) {
    NTSTATUS status = StopPortThread(Port, &Port->hDispatchThread, &Port->pDispatchThread,
                                     &Port->bDispatchThreadStopping, &Port->DispatchStopEvent,
                                     &Port->DispatchExitEvent);
    // A request queued after the thread left its loop, but before it was forgotten, found the
    // thread still recorded and would wait for ever. A thread started since runs the queue.
    if (NT_SUCCESS(status) && !PortThreadRecorded(&Port->hDispatchThread, &Port->pDispatchThread)) {
        CancelQueuedLeftovers(Port);
    }
    return status;
}
