// L2Thread: keeps bulk-in transfers outstanding (one, or up to YoxDriverInTransfers) into the next
// free second-level buffers in order and hands each finished transfer to ReadThread.
#include "core/driver_globals.h"
#include "core/shared_field.h"
#include "data/l2_descriptor.h"
#include "data/read_internal.h"
#include "data/ring_buffer.h"
#include "data/yoxrd.h"
#include "usb/pipe_requests.h"

namespace {

// apL2Events, in priority order.
enum L2_EVENT {
    L2_EVENT_STOP,
    L2_EVENT_KICK,
    L2_EVENT_DONE,
    L2_EVENT_RESET,
};

// Submission failing this many times in a row with device-not-ready or data error ends it.
#define L2_SUBMIT_FAILURE_LIMIT 3

// One bulk-in transfer with its own URB and request, allocated at the thread's start and reused.
struct L2_TRANSFER {
    PPORT_EXTENSION Port;
    PURB Urb;
    PIRP Irp;
    ULONG Length;         // asked for
    volatile LONG lDone;  // set by the completion routine, which may run on any thread
    BOOLEAN Discard;      // cancelled to drop what it brings
    BOOLEAN CountLost;    // what it brings is lost to a failure before it, and counted
};

// Transfers in flight form a queue in submission order, from Head; each lands in the descriptor
// after the one before it, the first in ulL2FillIndex.
struct L2_THREAD_STATE {
    L2_TRANSFER* Transfers;
    ULONG Count;          // kept in flight at most
    ULONG Head;           // the oldest in flight
    ULONG InFlight;       // submitted and not yet taken back
    ULONG Discarding;     // of those, cancelled to be dropped; nothing new goes out meanwhile
    ULONG InFlightBytes;  // what those not dropped may still bring
    PKWAIT_BLOCK WaitBlocks;
    BOOLEAN GiveUp;  // nothing more is submitted until the thread is started again
    BOOLEAN Exit;
    BOOLEAN ResetPipe;  // after a failure among several: the pipe is reset once all are back
    ULONG Errors;       // failed transfers in a row: a good one starts the count again
    ULONG SubmitFailures;
};

VOID EndThread(PPORT_EXTENSION Port, L2_THREAD_STATE* State, NTSTATUS Status) {
    if (State->WaitBlocks != NULL) {
        ExFreePool(State->WaitBlocks);
    }
    if (State->Transfers != NULL) {
        for (ULONG i = 0; i < State->Count; i++) {
            L2_TRANSFER* transfer = &State->Transfers[i];
            if (transfer->Urb != NULL) {
                ExFreePool(transfer->Urb);
            }
            if (transfer->Irp != NULL) {
                IoReuseIrp(transfer->Irp, STATUS_SUCCESS);
                IoFreeIrp(transfer->Irp);
            }
        }
        ExFreePool(State->Transfers);
    }
    InterlockedExchange(&Port->lL2InFlightBytes, 0);
    // Also after a failed start, so that neither ReadThread nor a stop waits for ever. The end
    // first: ReadThread, woken by the start, tells a thread that ended from one that runs.
    KeSetEvent(&Port->L2ThreadExitEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Port->L2StartedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

// The transfers, their URBs and requests, all at once; FALSE when any is missing.
BOOLEAN AllocateTransfers(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    // One buffer always stays for ReadThread to drain.
    ULONG count = Port->ulInTransfers;
    if (count + 1 > Port->NumberOfL2Buffers) {
        count = Port->NumberOfL2Buffers > 1 ? Port->NumberOfL2Buffers - 1 : 1;
    }
    if (count == 0) {
        count = 1;
    }
    if (Port->LowerDeviceObject == NULL) {
        return FALSE;
    }
    State->Transfers = (L2_TRANSFER*)ExAllocatePoolWithTag(
        NonPagedPool, count * sizeof(L2_TRANSFER), YOX_POOL_TAG);
    if (State->Transfers == NULL) {
        return FALSE;
    }
    RtlZeroMemory(State->Transfers, count * sizeof(L2_TRANSFER));
    State->Count = count;
    BOOLEAN complete = TRUE;
    for (ULONG i = 0; i < count; i++) {
        L2_TRANSFER* transfer = &State->Transfers[i];
        transfer->Port = Port;
        transfer->Urb = (PURB)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), YOX_POOL_TAG);
        transfer->Irp = IoAllocateIrp((CCHAR)(Port->LowerDeviceObject->StackSize + 1), FALSE);
        if (transfer->Urb == NULL || transfer->Irp == NULL) {
            complete = FALSE;
        }
    }
    return complete;
}

PUSBD_PIPE_INFORMATION BulkInPipe(PPORT_EXTENSION Port) {
    if (Port->ucBulkInPipe == PORT_NO_PIPE || Port->ucDataInterface >= PORT_MAX_INTERFACES) {
        return NULL;
    }
    PUSBD_INTERFACE_INFORMATION info = Port->pInterfaceInfo[Port->ucDataInterface];
    if (info == NULL || Port->ucBulkInPipe >= info->NumberOfPipes) {
        return NULL;
    }
    return &info->Pipes[Port->ucBulkInPipe];
}

VOID PublishInFlight(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    InterlockedExchange(&Port->lL2InFlightBytes, (LONG)State->InFlightBytes);
}

// Large transfers while the data held stays below 80 % of the ring, small ones above. Counted
// under ReadLock: ReadThread moves a buffer into the ring and frees it in one locked section, so
// no byte is seen in both places or in neither. What the transfers in flight may still bring
// counts as held.
ULONG TransferLength(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
    const ULONG buffered = GetBufferedBytes(Port) + State->InFlightBytes;
    KeReleaseSpinLock(&Port->ReadLock, oldIrql);
    return buffered < Port->ulRingMark80 ? Port->MaxPipeXferSize : Port->MinInPktSize;
}

// Cancels every transfer in flight; what they bring is dropped.
VOID DiscardInFlight(L2_THREAD_STATE* State, ULONG From, BOOLEAN CountLost) {
    for (ULONG n = From; n < State->InFlight; n++) {
        L2_TRANSFER* transfer = &State->Transfers[(State->Head + n) % State->Count];
        if (!transfer->Discard) {
            transfer->Discard = TRUE;
            transfer->CountLost = CountLost;
            State->Discarding++;
            State->InFlightBytes -= transfer->Length;
        }
        IoCancelIrp(transfer->Irp);
    }
}

// TRUE when the transfer went to the lower driver.
BOOLEAN SubmitOne(PPORT_EXTENSION Port, L2_THREAD_STATE* State, PUSBD_PIPE_INFORMATION Pipe) {
    const ULONG index = (L2FillIndex(Port) + State->InFlight) % Port->NumberOfL2Buffers;
    PL2_DESCRIPTOR descriptor = &Port->pL2Descriptors[index];
    if (L2Filled(descriptor)) {
        return FALSE;
    }
    L2_TRANSFER* transfer = &State->Transfers[(State->Head + State->InFlight) % State->Count];
    PURB urb = transfer->Urb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = Pipe->PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags =
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    transfer->Length = TransferLength(Port, State);
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer->Length;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = descriptor->pBuffer;
    transfer->Discard = FALSE;
    transfer->CountLost = FALSE;
    InterlockedExchange(&transfer->lDone, 0);

    PIRP irp = transfer->Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, L2TransferComplete, transfer, TRUE, TRUE, TRUE);

    // Whatever the call returns, the completion routine runs.
    State->InFlight++;
    State->InFlightBytes += transfer->Length;
    PublishInFlight(Port, State);
    NTSTATUS status = IoCallDriver(Port->LowerDeviceObject, irp);
    if (status == STATUS_DEVICE_NOT_READY || status == STATUS_DEVICE_DATA_ERROR) {
        State->SubmitFailures++;
        if (State->SubmitFailures > L2_SUBMIT_FAILURE_LIMIT) {
            State->GiveUp = TRUE;
        }
        return FALSE;
    }
    State->SubmitFailures = 0;
    return (BOOLEAN)NT_SUCCESS(status);
}

// Fills the free buffers ahead with transfers, up to Count in flight.
VOID Submit(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    if (State->GiveUp || State->Discarding > 0) {
        return;
    }
    if (State->ResetPipe && State->InFlight == 0) {
        // Nothing is left in flight behind the failed transfer: the halt, if any, is cleared.
        State->ResetPipe = FALSE;
        ResetBulkInPipe(Port->PortDeviceObject);
    }
    while (State->InFlight < State->Count && !State->GiveUp) {
        PUSBD_PIPE_INFORMATION pipe = BulkInPipe(Port);
        if (pipe == NULL || Port->LowerDeviceObject == NULL) {
            // No pipe to receive from until the read side starts again on a configured device.
            State->GiveUp = TRUE;
            return;
        }
        if (!SubmitOne(Port, State, pipe)) {
            return;
        }
    }
}

// Under ReadLock: bytes a failure before them made the driver drop, counted as lost in the ring.
VOID CountLostBytes(PPORT_EXTENSION Port, ULONG Bytes) {
    if (Bytes == 0 || Port->pPerfStats == NULL) {
        return;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
    Port->pPerfStats->BufferOverrunErrorCount += Bytes;
    KeReleaseSpinLock(&Port->ReadLock, oldIrql);
}

// The oldest transfer in flight is back. TRUE when it filled a buffer for ReadThread.
BOOLEAN TransferDone(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    L2_TRANSFER* transfer = &State->Transfers[State->Head];
    State->Head = (State->Head + 1) % State->Count;
    State->InFlight--;
    const ULONG length = transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    const NTSTATUS status = transfer->Irp->IoStatus.Status;
    if (transfer->Discard) {
        State->Discarding--;
        if (transfer->CountLost && (NT_SUCCESS(status) || status == STATUS_CANCELLED)) {
            CountLostBytes(Port, length < transfer->Length ? length : transfer->Length);
        }
        return FALSE;
    }
    State->InFlightBytes -= transfer->Length;
    PublishInFlight(Port, State);
    if (State->Exit) {
        // Cancelled to stop: nothing of it is delivered.
        return FALSE;
    }
    if (length == 0 && status == STATUS_SUCCESS) {
        // A device gone sends nothing more.
        if (ReadSharedUchar(&Port->bDeviceRemoved)) {
            State->GiveUp = TRUE;
        }
        if (State->Count == 1) {
            // Nothing arrived: the same buffer is used again.
            return FALSE;
        }
        // The transfers behind it already own the buffers after this one, which ReadThread
        // takes in order: this one goes to it empty.
    }
    const ULONG index = L2FillIndex(Port);
    // Never more than the buffer holds, whatever the lower driver reports.
    L2Fill(&Port->pL2Descriptors[index], status,
           length < Port->MaxPipeXferSize ? length : Port->MaxPipeXferSize);
    InterlockedExchange((volatile LONG*)&Port->ulL2FillIndex, (LONG)L2NextIndex(Port, index));
    if (NT_SUCCESS(status)) {
        // Only a device that keeps failing is given up on, not a line with a bad transfer now
        // and then.
        State->Errors = 0;
    } else if (status != STATUS_CANCELLED) {
        State->Errors++;
        if (State->Errors >= Port->NumOfRetriesOnError + 2) {
            State->GiveUp = TRUE;
            State->Errors = 0;
        }
        if (State->InFlight > 0) {
            // What the later transfers bring would follow a gap: they are dropped and counted,
            // and the pipe is reset before reception goes on.
            DiscardInFlight(State, 0, TRUE);
            PublishInFlight(Port, State);
            State->ResetPipe = TRUE;
        }
    }
    return TRUE;
}

}  // namespace

NTSTATUS NTAPI L2TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    L2_TRANSFER* transfer = (L2_TRANSFER*)Context;
    PPORT_EXTENSION port = transfer->Port;
    // The transfer may be freed once L2Thread sees it done: nothing of it is touched after.
    InterlockedExchange(&transfer->lDone, 1);
    KeSetEvent(&port->L2DoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI L2Thread(PVOID Context) {
    PPORT_EXTENSION Port = (PPORT_EXTENSION)Context;
    L2_THREAD_STATE State;
    RtlZeroMemory(&State, sizeof(State));

    State.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, L2_THREAD_EVENTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);
    if (!AllocateTransfers(Port, &State) || State.WaitBlocks == NULL) {
        EndThread(Port, &State, STATUS_INSUFFICIENT_RESOURCES);
    }
    KeSetPriorityThread(KeGetCurrentThread(), L2_THREAD_PRIORITY);

    BOOLEAN first = TRUE;
    for (;;) {
        Submit(Port, &State);
        if (first) {
            first = FALSE;
            KeSetEvent(&Port->L2StartedEvent, IO_NO_INCREMENT, FALSE);
        }
        NTSTATUS wait =
            KeWaitForMultipleObjects(L2_THREAD_EVENTS, Port->apL2Events, WaitAny, Executive,
                                     KernelMode, FALSE, NULL, State.WaitBlocks);
        switch ((LONG)(wait - STATUS_WAIT_0)) {
            case L2_EVENT_STOP:
                KeClearEvent(&Port->L2StopEvent);
                ResetL2Descriptors(Port);
                State.GiveUp = TRUE;
                State.Exit = TRUE;
                DiscardInFlight(&State, 0, FALSE);
                PublishInFlight(Port, &State);
                break;
            case L2_EVENT_KICK:
                KeClearEvent(&Port->L2KickEvent);
                break;
            case L2_EVENT_DONE: {
                KeClearEvent(&Port->L2DoneEvent);
                // Strictly in submission order: a later transfer back first waits for the ones
                // before it, whatever order their completion routines ran in.
                BOOLEAN filled = FALSE;
                while (State.InFlight > 0 &&
                       InterlockedCompareExchange(&State.Transfers[State.Head].lDone, 0, 0) != 0) {
                    filled = (BOOLEAN)(TransferDone(Port, &State) || filled);
                }
                if (filled) {
                    // The next transfer goes out before ReadThread is woken for this one.
                    Submit(Port, &State);
                    KeSetEvent(&Port->L2DataEvent, IO_NO_INCREMENT, FALSE);
                }
                break;
            }
            case L2_EVENT_RESET:
                KeClearEvent(&Port->L2ResetEvent);
                // ReadThread waits for the reset and leaves the descriptors alone meanwhile.
                ResetL2Descriptors(Port);
                DiscardInFlight(&State, 0, FALSE);
                PublishInFlight(Port, &State);
                KeSetEvent(&Port->L2ResetDoneEvent, IO_NO_INCREMENT, FALSE);
                break;
            default:
                break;
        }
        // Leaves only with every transfer back.
        if (State.Exit && State.InFlight == 0) {
            break;
        }
    }
    EndThread(Port, &State, STATUS_SUCCESS);
}
