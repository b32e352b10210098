// ReadThread: takes the filled second-level buffers in order and gives each to the read record
// it holds, whose finishing routine moves the data into the ring and on into the first waiting
// request; internal reads keep the data flowing while no request waits, up to the 90 % gate.
#include "core/completion.h"
#include "core/device_flags.h"
#include "core/driver_globals.h"
#include "core/port_thread.h"
#include "core/shared_field.h"
#include "data/l2_descriptor.h"
#include "data/read_internal.h"
#include "data/read_item.h"
#include "data/ring_buffer.h"
#include "data/yoxrd.h"
#include "serial/modem_status.h"

namespace {

// apReadEvents, in priority order.
enum READ_EVENT {
    READ_EVENT_STOP,
    READ_EVENT_KICK,
    READ_EVENT_L2_DATA,
    READ_EVENT_PURGE,
    READ_EVENT_DATA_READY,
};

// Where the main loop goes on: from the top (taking a record), at the start of L2Thread, or at
// the wait.
enum READ_STEP {
    STEP_TAKE,
    STEP_START_L2,
    STEP_WAIT,
};

// Line states a device without an interrupt pipe never reports: DSR and carrier are on, break
// and ring off.
#define SERIAL_DEVICE_LINES 0x0170
#define SERIAL_DEVICE_LINES_ON 0x0030

struct READ_THREAD_STATE {
    PKWAIT_BLOCK WaitBlocks;
    PREQUEST_RECORD Held;  // the record this thread holds, also pReadCurrent
    BOOLEAN Stopping;
    BOOLEAN StopDone;
    BOOLEAN First;             // L2Thread not started yet, nor the start reported
    volatile LONG L2Stopping;  // the stop guard of L2Thread, whose only stopper we are
};

KIRQL LockRead(PPORT_EXTENSION Port) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
    return oldIrql;
}

VOID UnlockRead(PPORT_EXTENSION Port, KIRQL OldIrql) {
    KeReleaseSpinLock(&Port->ReadLock, OldIrql);
}

// What the gate counts as held: the buffered bytes and, with several transfers kept in flight,
// what those may still bring (with one, the gate counts as it always did).
ULONG GateBytes(PPORT_EXTENSION Port, ULONG Buffered) {
    if (Port->ulInTransfers <= 1) {
        return Buffered;
    }
    return Buffered + (ULONG)InterlockedCompareExchange(&Port->lL2InFlightBytes, 0, 0);
}

ULONG BufferedBytes(PPORT_EXTENSION Port) {
    KIRQL oldIrql = LockRead(Port);
    ULONG bytes = GateBytes(Port, GetBufferedBytes(Port));
    UnlockRead(Port, oldIrql);
    return bytes;
}

BOOLEAN GateClosed(PPORT_EXTENSION Port, ULONG Buffered) {
    return (BOOLEAN)(Buffered >= Port->ulRingMark90 && !Port->ContinueOnOverflow);
}

// The creator waits for this once; every way out sets it, so that it never waits for ever.
VOID ReportStarted(READ_THREAD_STATE* State, PPORT_EXTENSION Port) {
    State->First = FALSE;
    KeSetEvent(&Port->ReadThreadStartedEvent, IO_NO_INCREMENT, FALSE);
}

VOID StopL2Thread(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    StopPortThread(Port, &Port->hL2Thread, &Port->pL2Thread, &State->L2Stopping, &Port->L2StopEvent,
                   &Port->L2ThreadExitEvent);
}

VOID EndThread(PPORT_EXTENSION Port, READ_THREAD_STATE* State, NTSTATUS Status) {
    if (State->WaitBlocks != NULL) {
        ExFreePool(State->WaitBlocks);
    }
    if (PortThreadRecorded(&Port->hL2Thread, &Port->pL2Thread)) {
        StopL2Thread(Port, State);
    }
    ResetL2Descriptors(Port);
    // The end first: the creator, woken by the start, tells a thread that ended from one that
    // runs.
    KeSetEvent(&Port->ReadThreadExitEvent, IO_NO_INCREMENT, FALSE);
    if (State->First) {
        ReportStarted(State, Port);
    }
    PsTerminateSystemThread(Status);
}

// Step 4: L2Thread runs before this thread reports itself started, so reception has begun
// once the first record is queued.
VOID StartL2Thread(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    KeClearEvent(&Port->L2StartedEvent);
    KeClearEvent(&Port->L2StopEvent);
    KeClearEvent(&Port->L2KickEvent);
    KeClearEvent(&Port->L2DoneEvent);
    KeClearEvent(&Port->L2ResetEvent);
    KeClearEvent(&Port->L2ResetDoneEvent);
    KeClearEvent(&Port->L2ThreadExitEvent);
    StartPortThread(&Port->hL2Thread, &Port->pL2Thread, L2Thread, Port);
    if (!PortThreadRecorded(&Port->hL2Thread, &Port->pL2Thread)) {
        // Records queued meanwhile stay until the read side is stopped.
        EndThread(Port, State, STATUS_INSUFFICIENT_RESOURCES);
    }
    // Set by L2Thread once it has submitted, or when it could not go on.
    KeWaitForSingleObject(&Port->L2StartedEvent, Executive, KernelMode, FALSE, NULL);
    LARGE_INTEGER now;
    now.QuadPart = 0;
    if (KeWaitForSingleObject(&Port->L2ThreadExitEvent, Executive, KernelMode, FALSE, &now) ==
        STATUS_SUCCESS) {
        // Without L2Thread nothing is ever received: the start fails.
        EndThread(Port, State, STATUS_INSUFFICIENT_RESOURCES);
    }
    ReportStarted(State, Port);
}

// Drops what the second-level buffers hold, through L2Thread (which cancels its transfer) or
// directly when it has ended.
VOID ResetL2Data(PPORT_EXTENSION Port) {
    if (!PortThreadRecorded(&Port->hL2Thread, &Port->pL2Thread)) {
        ResetL2Descriptors(Port);
        return;
    }
    KeClearEvent(&Port->L2ResetDoneEvent);
    KeSetEvent(&Port->L2ResetEvent, IO_NO_INCREMENT, FALSE);
    PVOID objects[2] = {&Port->L2ResetDoneEvent, &Port->L2ThreadExitEvent};
    NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    if (wait != STATUS_WAIT_0) {
        ResetL2Descriptors(Port);
    }
    KeClearEvent(&Port->L2ResetDoneEvent);
}

// Under ReadLock: the request that the next pass would fill.
PIRP FirstWaiting(PPORT_EXTENSION Port) {
    PREQUEST_RECORD record = FindReadItem(Port, NULL);
    return record != NULL ? record->pIrp : NULL;
}

// Step 1. TRUE when it ended the record it took, so that the loop starts again.
BOOLEAN TakeRecord(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    BOOLEAN ended = FALSE;
    KIRQL oldIrql = LockRead(Port);
    if (Port->pReadQueue != NULL && !Port->bRxItemActive) {
        PREQUEST_RECORD record = Port->pReadQueue;
        Port->pReadQueue = record->pNext;
        record->pNext = NULL;
        Port->pReadCurrent = record;
        State->Held = record;
        if (record->bTimedOut) {
            FinishCurrentRead(Port, record, STATUS_TIMEOUT);
            State->Held = NULL;
            ended = TRUE;
        } else if (State->Stopping || record->bCancelled) {
            FinishCurrentRead(Port, record, STATUS_CANCELLED);
            State->Held = NULL;
            ended = TRUE;
        }
    }
    UnlockRead(Port, oldIrql);
    return ended;
}

// Under ReadLock, which it releases: what becomes of the held record after its finishing
// routine returned R. Before is the request that waited first before the pass. TRUE when the
// record is held on, waiting for the next buffer.
BOOLEAN AfterFinishing(PPORT_EXTENSION Port, READ_THREAD_STATE* State, NTSTATUS R, PIRP Before,
                       KIRQL OldIrql) {
    const BOOLEAN deviceFailed = Port->bRxDeviceFailed;
    Port->bRxDeviceFailed = FALSE;
    if (ReadSharedUchar(&Port->bDeviceRemoved)) {
        State->Stopping = TRUE;
    }
    PREQUEST_RECORD record = State->Held;
    PIRP complete = NULL;
    BOOLEAN release = FALSE;
    BOOLEAN keep = FALSE;

    if (R == STATUS_CANCELLED || State->Stopping) {
        PIRP irp = record->pIrp;
        if (irp != NULL) {
            // A read the stop meets keeps the bytes it was given; one with none is cancelled.
            NTSTATUS status = R;
            ULONG_PTR information = irp->IoStatus.Information;
            if (R == STATUS_CANCELLED || (NT_SUCCESS(R) && information == 0)) {
                status = STATUS_CANCELLED;
                information = 0;
            } else if (NT_SUCCESS(R)) {
                status = STATUS_SUCCESS;
            }
            complete = TakeReadRequest(Port, record, status, information);
        }
        release = TRUE;
    } else if (record->pIrp != NULL) {
        // Its request waits for the next buffer: held on, as if queued again at the head and
        // taken again at once. Its purge stamp stays that of its queueing.
        record->ntStatus = STATUS_PENDING;
        Port->bRxItemActive = TRUE;
        keep = TRUE;
    } else if (Port->pReadQueue == NULL &&
               !GateClosed(Port, GateBytes(Port, GetBufferedBytes(Port)))) {
        // An internal read goes on while nothing else is queued.
        record->ntStatus = STATUS_PENDING;
        record->bCancelled = FALSE;
        record->bTimedOut = FALSE;
        record->pNext = Port->pReadQueue;
        Port->pReadQueue = record;
    } else {
        release = TRUE;
    }
    if (!keep) {
        State->Held = NULL;
        Port->pReadCurrent = NULL;
    }

    // A pass that ended the first waiting request may leave data, or nothing to wait for, to
    // the next one: it is served without waiting for more data.
    if (!State->Stopping) {
        PIRP after = FirstWaiting(Port);
        if (after != NULL && after != Before) {
            KeSetEvent(&Port->ReadDataReadyEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    UnlockRead(Port, OldIrql);

    if (complete != NULL) {
        // The one request completed on this thread itself, with no lock held.
        InterlockedDecrement(&Port->ulReadRefs);
        IoCompleteRequest(complete, IO_NO_INCREMENT);
        IoReleaseRemoveLock(Port->pRemoveLock, complete);
    }
    if (release) {
        ReleaseRequestRecord(record);
        InterlockedDecrement(&Port->ulReadRecords);
    }
    if (deviceFailed) {
        ChangeDeviceFlags(Port, 0, DEVFLAG_CONFIGURED);
    }
    return keep;
}

// Under ReadLock, which it releases: a held record marked by a purge ends cancelled.
BOOLEAN EndIfPurged(PPORT_EXTENSION Port, READ_THREAD_STATE* State, KIRQL OldIrql) {
    if (!State->Held->bCancelled) {
        return FALSE;
    }
    FinishCurrentRead(Port, State->Held, STATUS_CANCELLED);
    State->Held = NULL;
    // No record is held any more: one still marked active would keep TakeRecord from the queue
    // for ever while the loop spins.
    Port->bRxItemActive = FALSE;
    UnlockRead(Port, OldIrql);
    KeSetEvent(&Port->PurgeDoneEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

// The filled buffer at ulL2DrainIndex goes to the held record. TRUE when the record is held on.
BOOLEAN Deliver(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    KIRQL oldIrql = LockRead(Port);
    Port->bRxItemActive = FALSE;
    if (State->Held == NULL) {
        UnlockRead(Port, oldIrql);
        return FALSE;
    }
    if (EndIfPurged(Port, State, oldIrql)) {
        return FALSE;
    }
    const PIRP before = FirstWaiting(Port);
    const ULONG index = Port->ulL2DrainIndex;
    PL2_DESCRIPTOR descriptor = &Port->pL2Descriptors[index];
    PREQUEST_RECORD record = State->Held;
    record->ntStatus = descriptor->ntStatus;
    record->ulRxLength = L2Length(descriptor);
    record->pRxData = descriptor->pBuffer;
    NTSTATUS r = record->pfnFinish(record);
    L2Free(descriptor);
    Port->ulL2DrainIndex = L2NextIndex(Port, index);
    // L2Thread may be waiting for this very buffer; with several in flight, for any one.
    if (index == L2FillIndex(Port) || Port->ulInTransfers > 1) {
        KeSetEvent(&Port->L2KickEvent, IO_NO_INCREMENT, FALSE);
    }
    return AfterFinishing(Port, State, r, before, oldIrql);
}

// ReadDataReadyEvent: the held record's request is filled from what the ring holds. TRUE when
// the record is held on.
BOOLEAN ServeFromRing(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    KIRQL oldIrql = LockRead(Port);
    Port->bRxItemActive = FALSE;
    if (State->Held == NULL) {
        UnlockRead(Port, oldIrql);
        return FALSE;
    }
    if (EndIfPurged(Port, State, oldIrql)) {
        return FALSE;
    }
    const PIRP before = FirstWaiting(Port);
    PREQUEST_RECORD record = State->Held;
    record->ntStatus = STATUS_SUCCESS;
    record->ulRxLength = 0;
    record->pRxData = NULL;
    NTSTATUS r = record->pfnFinish(record);
    return AfterFinishing(Port, State, r, before, oldIrql);
}

VOID OnStop(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    KeClearEvent(&Port->ReadStopEvent);
    KIRQL oldIrql = LockRead(Port);
    // From here on QueueReadItem refuses, so the sweep of step 1 is the last.
    Port->bReadStopping = TRUE;
    UnlockRead(Port, oldIrql);
    State->Stopping = TRUE;
    StopL2Thread(Port, State);
    oldIrql = LockRead(Port);
    if (State->Held != NULL) {
        FinishCurrentRead(Port, State->Held, STATUS_CANCELLED);
        State->Held = NULL;
    }
    Port->bRxItemActive = FALSE;
    UnlockRead(Port, oldIrql);
    State->StopDone = TRUE;
}

VOID OnPurge(PPORT_EXTENSION Port, READ_THREAD_STATE* State) {
    KeClearEvent(&Port->ReadPurgeEvent);
    ResetL2Data(Port);
    KIRQL oldIrql = LockRead(Port);
    // Only the record the purge marked: one taken since (a read issued after the purge) stays.
    if (State->Held != NULL && State->Held->bCancelled) {
        FinishCurrentRead(Port, State->Held, STATUS_CANCELLED);
        State->Held = NULL;
        Port->bRxItemActive = FALSE;
    }
    UnlockRead(Port, oldIrql);
    KeSetEvent(&Port->PurgeDoneEvent, IO_NO_INCREMENT, FALSE);
}

BOOLEAN DrainFilled(PPORT_EXTENSION Port) {
    return L2Filled(&Port->pL2Descriptors[Port->ulL2DrainIndex]);
}

}  // namespace

VOID NTAPI ReadThread(PVOID Context) {
    PPORT_EXTENSION Port = (PPORT_EXTENSION)Context;
    READ_THREAD_STATE State;
    RtlZeroMemory(&State, sizeof(State));
    State.First = TRUE;

    if (Port->ucModemType == MODEMTYPE_SERIAL) {
        // No interrupt pipe, so no line-state notifications: the lines are reported as a
        // connected device has them.
        ForgetLinesSinceOpen(Port, SERIAL_DEVICE_LINES);
        UpdateModemStatus(Port, SERIAL_DEVICE_LINES_ON, SERIAL_DEVICE_LINES, TRUE);
    }
    State.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, READ_THREAD_EVENTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);
    if (State.WaitBlocks == NULL) {
        EndThread(Port, &State, STATUS_INSUFFICIENT_RESOURCES);
    }
    KeSetPriorityThread(KeGetCurrentThread(), READ_THREAD_PRIORITY);
    ResetL2Descriptors(Port);
    KIRQL oldIrql = LockRead(Port);
    Port->bRxItemActive = FALSE;
    Port->pReadCurrent = NULL;
    UnlockRead(Port, oldIrql);

    READ_STEP next = STEP_TAKE;
    for (;;) {
        if (next == STEP_TAKE) {
            if (TakeRecord(Port, &State)) {
                continue;
            }
            if (State.Stopping) {
                if (State.StopDone) {
                    break;
                }
                // Stopping before L2Thread ever ran: the creator is still waiting.
                if (State.First) {
                    ReportStarted(&State, Port);
                }
                next = STEP_WAIT;
            } else if (State.Held == NULL) {
                oldIrql = LockRead(Port);
                const BOOLEAN queued = (BOOLEAN)(Port->pReadQueue != NULL);
                const ULONG buffered = GateBytes(Port, GetBufferedBytes(Port));
                UnlockRead(Port, oldIrql);
                if (!queued) {
                    if (GateClosed(Port, buffered)) {
                        // The buffers fill up and the bus holds the device back until an
                        // application reads.
                        PortDelay(Port, READ_GATE_POLL_MS);
                    } else if (!NT_SUCCESS(CreateReadItem(Port, NULL))) {
                        State.Stopping = TRUE;
                        continue;
                    }
                }
            }
        }
        if (next != STEP_WAIT) {
            if (State.First) {
                StartL2Thread(Port, &State);
            }
            if (State.Held != NULL) {
                oldIrql = LockRead(Port);
                // Marked by a purge before it was waiting for data: no purge event comes for it.
                if (EndIfPurged(Port, &State, oldIrql)) {
                    next = STEP_TAKE;
                    continue;
                }
                Port->bRxItemActive = TRUE;
                UnlockRead(Port, oldIrql);
            } else if (BufferedBytes(Port) < Port->ulRingMark90) {
                next = STEP_TAKE;
                continue;
            }
        }

        // With a buffer filled there is no waiting, only a look at the events first: a stream
        // that keeps every buffer filled must not keep a stop from being seen.
        next = STEP_TAKE;
        const BOOLEAN ready = (BOOLEAN)(DrainFilled(Port) && !State.Stopping);
        LARGE_INTEGER noWait;
        noWait.QuadPart = 0;
        NTSTATUS wait =
            KeWaitForMultipleObjects(READ_THREAD_EVENTS, Port->apReadEvents, WaitAny, Executive,
                                     KernelMode, FALSE, ready ? &noWait : NULL, State.WaitBlocks);
        if (wait == STATUS_TIMEOUT) {
            next = Deliver(Port, &State) ? STEP_WAIT : STEP_TAKE;
            continue;
        }
        switch ((LONG)(wait - STATUS_WAIT_0)) {
            case READ_EVENT_STOP:
                OnStop(Port, &State);
                break;
            case READ_EVENT_KICK:
                KeClearEvent(&Port->ReadKickEvent);
                KeSetEvent(&Port->L2KickEvent, IO_NO_INCREMENT, FALSE);
                if (State.Held != NULL) {
                    next = STEP_START_L2;
                }
                break;
            case READ_EVENT_L2_DATA:
                KeClearEvent(&Port->L2DataEvent);
                if (DrainFilled(Port)) {
                    next = Deliver(Port, &State) ? STEP_WAIT : STEP_TAKE;
                } else if (State.Held != NULL) {
                    next = STEP_START_L2;
                }
                break;
            case READ_EVENT_PURGE:
                OnPurge(Port, &State);
                break;
            case READ_EVENT_DATA_READY:
                KeClearEvent(&Port->ReadDataReadyEvent);
                next = ServeFromRing(Port, &State) ? STEP_WAIT : STEP_TAKE;
                break;
            default:
                break;
        }
    }
    EndThread(Port, &State, STATUS_SUCCESS);
}
