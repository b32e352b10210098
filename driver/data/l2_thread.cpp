// L2Thread: keeps one bulk-in transfer outstanding into the next free second-level buffer and
// hands each finished transfer to ReadThread.
#include "core/driver_globals.h"
#include "core/shared_field.h"
#include "data/l2_descriptor.h"
#include "data/read_internal.h"
#include "data/ring_buffer.h"
#include "data/yoxrd.h"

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

struct L2_THREAD_STATE {
    PURB Urb;
    PIRP Irp;
    PKWAIT_BLOCK WaitBlocks;
    BOOLEAN Busy;    // the transfer is with the lower driver
    BOOLEAN GiveUp;  // nothing more is submitted until the thread is started again
    BOOLEAN Exit;
    BOOLEAN Discard;  // the transfer in flight was cancelled to drop the buffers' data
    ULONG Errors;     // failed transfers since the start or since giving up last
    ULONG SubmitFailures;
};

VOID EndThread(PPORT_EXTENSION Port, L2_THREAD_STATE* State, NTSTATUS Status) {
    if (State->WaitBlocks != NULL) {
        ExFreePool(State->WaitBlocks);
    }
    if (State->Urb != NULL) {
        ExFreePool(State->Urb);
    }
    if (State->Irp != NULL) {
        IoReuseIrp(State->Irp, STATUS_SUCCESS);
        IoFreeIrp(State->Irp);
    }
    // Also after a failed start, so that neither ReadThread nor a stop waits for ever.
    KeSetEvent(&Port->L2StartedEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Port->L2ThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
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

// Large transfers while the data held stays below 80 % of the ring, small ones above. Counted
// without ReadLock, from what the ring last published and the filled buffers.
ULONG TransferLength(PPORT_EXTENSION Port) {
    ULONG buffered = (ULONG)InterlockedCompareExchange(&Port->lRingHeld, 0, 0);
    for (ULONG i = 0; i < Port->NumberOfL2Buffers; i++) {
        PL2_DESCRIPTOR descriptor = &Port->pL2Descriptors[i];
        if (L2Filled(descriptor)) {
            buffered += L2Length(descriptor);
        }
    }
    return buffered < Port->ulRingMark80 ? Port->MaxPipeXferSize : Port->MinInPktSize;
}

VOID Submit(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    PL2_DESCRIPTOR descriptor = &Port->pL2Descriptors[L2FillIndex(Port)];
    if (L2Filled(descriptor) || State->Busy || State->GiveUp) {
        return;
    }
    PUSBD_PIPE_INFORMATION pipe = BulkInPipe(Port);
    if (pipe == NULL || Port->LowerDeviceObject == NULL) {
        // No pipe to receive from until the read side starts again on a configured device.
        State->GiveUp = TRUE;
        return;
    }
    PURB urb = State->Urb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags =
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = TransferLength(Port);
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = descriptor->pBuffer;

    PIRP irp = State->Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, L2TransferComplete, Port, TRUE, TRUE, TRUE);

    // Whatever the call returns, the completion routine runs.
    State->Busy = TRUE;
    NTSTATUS status = IoCallDriver(Port->LowerDeviceObject, irp);
    if (status == STATUS_DEVICE_NOT_READY || status == STATUS_DEVICE_DATA_ERROR) {
        State->SubmitFailures++;
        if (State->SubmitFailures > L2_SUBMIT_FAILURE_LIMIT) {
            State->GiveUp = TRUE;
        }
    } else {
        State->SubmitFailures = 0;
    }
}

// L2DoneEvent: the transfer is back. TRUE when it filled a buffer for ReadThread.
BOOLEAN TransferDone(PPORT_EXTENSION Port, L2_THREAD_STATE* State) {
    State->Busy = FALSE;
    const ULONG length = State->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    const NTSTATUS status = State->Irp->IoStatus.Status;
    if (State->Discard || State->Exit) {
        // Cancelled to drop the data, or to stop: nothing of it is delivered.
        State->Discard = FALSE;
        return FALSE;
    }
    if (length == 0 && status == STATUS_SUCCESS) {
        // Nothing arrived: the same buffer is used again. A device gone sends nothing more.
        if (ReadSharedUchar(&Port->bDeviceRemoved)) {
            State->GiveUp = TRUE;
        }
        return FALSE;
    }
    const ULONG index = L2FillIndex(Port);
    // Never more than the buffer holds, whatever the lower driver reports.
    L2Fill(&Port->pL2Descriptors[index], status,
           length < Port->MaxPipeXferSize ? length : Port->MaxPipeXferSize);
    InterlockedExchange((volatile LONG*)&Port->ulL2FillIndex, (LONG)L2NextIndex(Port, index));
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        State->Errors++;
        if (State->Errors >= Port->NumOfRetriesOnError + 2) {
            State->GiveUp = TRUE;
            State->Errors = 0;
        }
    }
    return TRUE;
}

}  // namespace

NTSTATUS NTAPI L2TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(&((PPORT_EXTENSION)Context)->L2DoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI L2Thread(PVOID Context) {
    PPORT_EXTENSION Port = (PPORT_EXTENSION)Context;
    L2_THREAD_STATE State;
    RtlZeroMemory(&State, sizeof(State));

    State.Urb = (PURB)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), YOX_POOL_TAG);
    State.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, L2_THREAD_EVENTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);
    if (Port->LowerDeviceObject != NULL) {
        State.Irp = IoAllocateIrp((CCHAR)(Port->LowerDeviceObject->StackSize + 1), FALSE);
    }
    if (State.Urb == NULL || State.WaitBlocks == NULL || State.Irp == NULL) {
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
                if (State.Busy) {
                    IoCancelIrp(State.Irp);
                }
                break;
            case L2_EVENT_KICK:
                KeClearEvent(&Port->L2KickEvent);
                break;
            case L2_EVENT_DONE:
                KeClearEvent(&Port->L2DoneEvent);
                if (TransferDone(Port, &State)) {
                    // The next transfer goes out before ReadThread is woken for this one.
                    Submit(Port, &State);
                    KeSetEvent(&Port->L2DataEvent, IO_NO_INCREMENT, FALSE);
                }
                break;
            case L2_EVENT_RESET:
                KeClearEvent(&Port->L2ResetEvent);
                // ReadThread waits for the reset and leaves the descriptors alone meanwhile.
                ResetL2Descriptors(Port);
                if (State.Busy) {
                    State.Discard = TRUE;
                    IoCancelIrp(State.Irp);
                }
                KeSetEvent(&Port->L2ResetDoneEvent, IO_NO_INCREMENT, FALSE);
                break;
            default:
                break;
        }
        // Leaves only with the transfer back.
        if (State.Exit && !State.Busy) {
            break;
        }
    }
    EndThread(Port, &State, STATUS_SUCCESS);
}
