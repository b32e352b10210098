// InterruptThread: keeps one transfer outstanding on the interrupt-in pipe, completes the
// requests other paths leave on the port's completion lists, and rereads the registry.
#include "serial/interrupt_thread.h"
#include "core/completion.h"
#include "core/driver_globals.h"
#include "core/shared_field.h"
#include "serial/interrupt_control.h"
#include "serial/interrupt_notification.h"
#include "serial/interrupt_registry_poll.h"
#include "serial/interrupt_transfer.h"
#include "serial/modem_status.h"

namespace {

struct INTERRUPT_THREAD_STATE {
    INTERRUPT_TRANSFER Transfer;
    PKWAIT_BLOCK WaitBlocks;
    KEVENT PollEvent;
    BOOLEAN Outstanding;  // the request is with the lower driver
    BOOLEAN Halted;       // nothing may be submitted until a resume
    BOOLEAN Stopping;
    // The pipe is gone until the next start: set after a suspend or a halted completion. Kept
    // here rather than by overwriting ucInterruptPipe, which a restart of the device may already
    // have set anew by the time a late completion arrives.
    BOOLEAN PipeAbsent;
    BOOLEAN Realtime;
    ULONG SubmitFailures;
    ULONG CompleteFailures;
    LONGLONG LastPoll;
};

VOID CountFailure(ULONG* Failures, INTERRUPT_THREAD_STATE* State) {
    if (*Failures < INT_PIPE_FAILURE_LIMIT) {
        (*Failures)++;
    }
    if (*Failures >= INT_PIPE_FAILURE_LIMIT) {
        State->Halted = TRUE;
    }
}

VOID Submit(PPORT_EXTENSION Port, INTERRUPT_THREAD_STATE* State) {
    if (State->Outstanding || State->Halted || State->PipeAbsent) {
        return;
    }
    PUSBD_PIPE_INFORMATION Pipe = InterruptPipeInfo(Port);
    if (Pipe == NULL || Port->LowerDeviceObject == NULL) {
        return;
    }
    if (!State->Realtime) {
        // A device with an interrupt pipe: line changes must not wait behind ordinary threads.
        KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY + 11);
        State->Realtime = TRUE;
    }
    if (!PrepareInterruptTransfer(Port, &State->Transfer, Pipe)) {
        // Nothing went down, so no completion will come: count it like a failed send.
        CountFailure(&State->SubmitFailures, State);
        return;
    }
    State->Outstanding = TRUE;
    NTSTATUS Status = SubmitInterruptTransfer(Port, &State->Transfer, Pipe);
    if (NT_SUCCESS(Status)) {
        State->SubmitFailures = 0;
    } else {
        // The lower driver still completes the request, which signals IntIrpDoneEvent.
        CountFailure(&State->SubmitFailures, State);
    }
}

// IntIrpDoneEvent: the transfer is back. Returns TRUE when the thread is to end.
BOOLEAN TransferDone(PPORT_EXTENSION Port, INTERRUPT_THREAD_STATE* State) {
    State->Outstanding = FALSE;
    if (State->Stopping) {
        return TRUE;
    }
    // While halted the device may be being configured anew: look at nothing of its pipes.
    if (State->PipeAbsent) {
        return FALSE;
    }
    if (State->Halted) {
        State->PipeAbsent = TRUE;
        return FALSE;
    }
    PIRP Irp = State->Transfer.Irp;
    PURB Urb = State->Transfer.Urb;
    // A lower driver may fail the request without touching the URB: neither may have failed
    // for the buffer to hold a notification.
    if (!NT_SUCCESS(Irp->IoStatus.Status) || !USBD_SUCCESS(Urb->UrbHeader.Status)) {
        CountFailure(&State->CompleteFailures, State);
        if (Irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED) {
            State->CompleteFailures = INT_PIPE_FAILURE_LIMIT;
            State->Halted = TRUE;
        }
        return FALSE;
    }
    State->CompleteFailures = 0;
    ULONG Length = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (Length > Port->ulInterruptBufferSize) {
        Length = Port->ulInterruptBufferSize;
    }
    DecodeInterruptData(Port, Port->pInterruptBuffer, Length);
    return FALSE;
}

VOID CancelOutstanding(INTERRUPT_THREAD_STATE* State) {
    if (State->Outstanding) {
        IoCancelIrp(State->Transfer.Irp);
    }
}

VOID EndThread(PPORT_EXTENSION Port, INTERRUPT_THREAD_STATE* State, NTSTATUS Status) {
    FreeInterruptTransfer(Port, &State->Transfer);
    if (State->WaitBlocks != NULL) {
        ExFreePool(State->WaitBlocks);
    }
    if (Status == STATUS_SUCCESS && ReadSharedUchar(&Port->bPortOpen)) {
        // A pending wait-on-mask ends with the events seen so far.
        UpdateModemStatus(Port, 0, 0, FALSE);
    }
    // Also after a failed start, so that nobody waits for an acknowledgement that never comes.
    KeSetEvent(&Port->IntThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

}  // namespace

VOID NTAPI InterruptThread(PVOID Context) {
    PPORT_EXTENSION Port = (PPORT_EXTENSION)Context;
    INTERRUPT_THREAD_STATE State;
    RtlZeroMemory(&State, sizeof(State));

    BOOLEAN HasPipe = (BOOLEAN)(Port->ucInterruptPipe != PORT_NO_PIPE);
    State.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, INT_THREAD_EVENTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);
    PUSBD_PIPE_INFORMATION Pipe = InterruptPipeInfo(Port);
    if (State.WaitBlocks == NULL || (HasPipe && Pipe != NULL && Port->LowerDeviceObject != NULL &&
                                     !PrepareInterruptTransfer(Port, &State.Transfer, Pipe))) {
        EndThread(Port, &State, STATUS_INSUFFICIENT_RESOURCES);
    }
    if (HasPipe) {
        KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY + 11);
        State.Realtime = TRUE;
    }

    KeInitializeEvent(&State.PollEvent, NotificationEvent, FALSE);
    Port->apIntThreadEvents[INT_EVENT_POLL] = &State.PollEvent;
    // Set up: the start of the port may go on (StartInterruptThread waits for this).
    KeSetEvent(&Port->IntStartedEvent, IO_NO_INCREMENT, FALSE);
    // The thread's own events were cleared before it was created (StartInterruptThread): a
    // suspend or stop signalled before this thread first ran must not be lost. The completion
    // events keep their state, so requests listed earlier are still completed.

    LARGE_INTEGER Timeout;
    Timeout.QuadPart = -INT_POLL_INTERVAL;
    BOOLEAN NextTurn = TRUE;
    for (;;) {
        if (NextTurn) {
            Submit(Port, &State);
        }
        NextTurn = FALSE;
        NTSTATUS Wait =
            KeWaitForMultipleObjects(INT_THREAD_EVENTS, Port->apIntThreadEvents, WaitAny, Executive,
                                     KernelMode, FALSE, &Timeout, State.WaitBlocks);
        LARGE_INTEGER Now;
        KeQuerySystemTime(&Now);
        if (Wait != STATUS_TIMEOUT) {
            LONGLONG Since = Now.QuadPart - State.LastPoll;
            if (Since >= 0 && Since >= INT_POLL_INTERVAL) {
                // Served on a later turn, behind what is signalled now.
                State.LastPoll = Now.QuadPart;
                KeSetEvent(&State.PollEvent, IO_NO_INCREMENT, FALSE);
            }
        }
        LONG Entry = (Wait == STATUS_TIMEOUT) ? INT_EVENT_POLL : (LONG)(Wait - STATUS_WAIT_0);
        switch (Entry) {
            case INT_EVENT_STOP:
                KeClearEvent(&Port->IntStopEvent);
                State.Stopping = TRUE;
                if (!State.Outstanding) {
                    EndThread(Port, &State, STATUS_SUCCESS);
                }
                CancelOutstanding(&State);
                break;
            case INT_EVENT_IRP_DONE:
                KeClearEvent(&Port->IntIrpDoneEvent);
                if (TransferDone(Port, &State)) {
                    EndThread(Port, &State, STATUS_SUCCESS);
                }
                NextTurn = TRUE;
                break;
            case INT_EVENT_SUSPEND:
                KeClearEvent(&Port->IntSuspendEvent);
                State.Halted = TRUE;
                KeSetEvent(&Port->IntSuspendAckEvent, IO_NO_INCREMENT, FALSE);
                if (State.Outstanding) {
                    // Its completion then marks the pipe absent.
                    CancelOutstanding(&State);
                } else {
                    State.PipeAbsent = TRUE;
                    NextTurn = TRUE;
                }
                break;
            case INT_EVENT_RESUME:
                KeClearEvent(&Port->IntResumeEvent);
                // A resume follows a new start of the device, which has found the pipes anew.
                State.Halted = FALSE;
                State.PipeAbsent = FALSE;
                State.SubmitFailures = 0;
                State.CompleteFailures = 0;
                NextTurn = TRUE;
                break;
            case INT_EVENT_READ_DONE:
                KeClearEvent(&Port->ReadCompletionEvent);
                DrainCompletionList(Port, &Port->ReadCompletionList, &Port->ReadLock,
                                    &Port->ulReadRefs);
                break;
            case INT_EVENT_WRITE_DONE:
                KeClearEvent(&Port->WriteCompletionEvent);
                DrainCompletionList(Port, &Port->WriteCompletionList, &Port->WriteLock,
                                    &Port->ulWriteRefs);
                break;
            case INT_EVENT_IOCTL_CANCELLED:
                KeClearEvent(&Port->CancelledIoctlEvent);
                DrainCompletionList(Port, &Port->CancelledIoctlList, &Port->IoctlLock,
                                    &Port->ulDispatchRefs);
                break;
            case INT_EVENT_WAIT_DONE:
                KeClearEvent(&Port->WaitCompletionEvent);
                DrainCompletionList(Port, &Port->WaitCompletionList, &Port->WaitLock,
                                    &Port->ulDispatchRefs);
                break;
            case INT_EVENT_POLL:
            default:
                KeClearEvent(&State.PollEvent);
                State.LastPoll = Now.QuadPart;
                if (!State.Halted) {
                    PollRegistrySettings(Port);
                    NextTurn = TRUE;
                }
                break;
        }
    }
}
