// WriteThread: owns the bulk-out pipe of its port. It takes one record at a time, sends it in
// transfers of at most the write unit with exactly one outstanding, and ends it. The chunks of
// one record go back to back: between two of them the record waits at the head of the queue.
#include "core/driver_globals.h"
#include "core/port_thread.h"
#include "core/shared_field.h"
#include "data/write_internal.h"
#include "data/yoxwt.h"

// What the thread allocates once for its whole life, and its own flags.
struct WRITE_THREAD_STATE {
    PPORT_EXTENSION Port;
    PURB Urb;
    PIRP Irp;
    PKWAIT_BLOCK WaitBlocks;
    ULONG ulChunk;     // length of the transfer in flight
    BOOLEAN bRefused;  // the bus failed it at once: nothing of it moved
    BOOLEAN bStop;     // a stop was asked for
    BOOLEAN bRetried;  // the last failed transfer was sent again; cleared by a success
    UCHAR ucEmptyRun;  // transfers in a row that succeeded without moving a byte
};

typedef WRITE_THREAD_STATE* PWRITE_THREAD_STATE;

PUSBD_PIPE_INFORMATION WriteBulkOutPipe(PPORT_EXTENSION Port) {
    if (Port->ucDataInterface >= PORT_MAX_INTERFACES) {
        return NULL;
    }
    PUSBD_INTERFACE_INFORMATION data = Port->pInterfaceInfo[Port->ucDataInterface];
    if (data == NULL || Port->ucBulkOutPipe == PORT_NO_PIPE ||
        Port->ucBulkOutPipe >= data->NumberOfPipes) {
        return NULL;
    }
    return &data->Pipes[Port->ucBulkOutPipe];
}

VOID EndWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status) {
    Record->ntStatus = Status;
    Record->pfnFinish(Record);
    ReleaseRequestRecord(Record);
    InterlockedDecrement(&Port->ulWriteRecords);
}

// Takes the head of the queue as the current record unless a transfer is out. Decides under
// WriteLock whether it ends before its next transfer: *End is STATUS_PENDING when it goes on.
static PREQUEST_RECORD TakeNextWrite(PWRITE_THREAD_STATE State, NTSTATUS* End) {
    PPORT_EXTENSION port = State->Port;
    PREQUEST_RECORD record = NULL;
    *End = STATUS_PENDING;
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    if (port->pWriteQueue != NULL && !port->bTxBusy) {
        record = port->pWriteQueue;
        port->pWriteQueue = record->pNext;
        record->pNext = NULL;
        port->pWriteCurrent = record;
        if (record->bTimedOut) {
            *End = STATUS_TIMEOUT;
        } else if (State->bStop || record->bCancelled || ReadSharedUchar(&port->bDeviceRemoved)) {
            // A device declared gone takes no more data.
            *End = STATUS_CANCELLED;
        } else if (record->pSendPtr != NULL && record->ulUnsent == 0) {
            // A failed transfer had in fact moved the rest.
            *End = STATUS_SUCCESS;
        } else if (record->pSendPtr == NULL && !port->bVendorMode) {
            record->pSendPtr = record->pBuffer;
            record->ulUnsent = record->ulLength;
        }
    }
    KeReleaseSpinLock(&port->WriteLock, oldIrql);
    return record;
}

NTSTATUS PrepareFramed(PPORT_EXTENSION Port, PREQUEST_RECORD Record) {
    NTSTATUS status = StageFramedWrite(Port, Record, 0);
    if (NT_SUCCESS(status)) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&Port->WriteLock, &oldIrql);
        UseFramedWrite(Port, Record, 0);
        KeReleaseSpinLock(&Port->WriteLock, oldIrql);
    }
    return status;
}

ULONG WriteTransferUnit(PPORT_EXTENSION Port) {
    PUSBD_PIPE_INFORMATION pipe = WriteBulkOutPipe(Port);
    if (pipe == NULL) {
        return 0;
    }
    // A transfer longer than the pipe takes would be refused every time.
    return pipe->MaximumTransferSize < Port->ulWriteUnit ? pipe->MaximumTransferSize
                                                         : Port->ulWriteUnit;
}

BOOLEAN SendWriteTransfer(PPORT_EXTENSION Port, PURB Urb, PIRP Irp, PUCHAR Data, ULONG Length,
                          PIO_COMPLETION_ROUTINE Completion, PVOID Context) {
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    Urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    Urb->UrbBulkOrInterruptTransfer.PipeHandle = WriteBulkOutPipe(Port)->PipeHandle;
    Urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;  // out, short transfers not allowed
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Data;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Length;

    IoReuseIrp(Irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
    // The completion routine always runs. A failure returned at once means the bus refused
    // the transfer without running it; its URB may still show the length asked for.
    return (BOOLEAN)!NT_SUCCESS(IoCallDriver(Port->LowerDeviceObject, Irp));
}

// Sends the next chunk of the current record. No allocation: the URB and the request are the
// thread's own, and plain data goes straight from the caller's buffer.
static VOID SendChunk(PWRITE_THREAD_STATE State, PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = State->Port;
    const ULONG unit = WriteTransferUnit(port);
    if (unit == 0) {
        EndWrite(port, Record, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    ULONG chunk = Record->ulUnsent < unit ? Record->ulUnsent : unit;
    if (Record->bFramed) {
        chunk = FramedChunk(Record, unit);
    }
    State->ulChunk = chunk;
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    port->bTxBusy = TRUE;
    KeReleaseSpinLock(&port->WriteLock, oldIrql);
    State->bRefused = SendWriteTransfer(port, State->Urb, State->Irp, Record->pSendPtr, chunk,
                                        WriteTransferComplete, port);
}

// With WriteLock held: the current record waits at the head of the queue for its next transfer.
static VOID PutBackAtHead(PPORT_EXTENSION Port, PREQUEST_RECORD Record) {
    Record->pNext = Port->pWriteQueue;
    Port->pWriteQueue = Record;
    Port->pWriteCurrent = NULL;
}

// The transfer is back (TxDoneEvent).
static VOID TransferDone(PWRITE_THREAD_STATE State) {
    PPORT_EXTENSION port = State->Port;
    const NTSTATUS result = State->Irp->IoStatus.Status;
    ULONG moved = State->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (moved > State->ulChunk) {
        moved = State->ulChunk;
    }
    if (State->bRefused) {
        moved = 0;
    }
    NTSTATUS end = STATUS_PENDING;

    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    port->bTxBusy = FALSE;
    PREQUEST_RECORD record = port->pWriteCurrent;
    // What the device took counts whatever the outcome: a transfer that ran reports it also
    // when it failed or was cancelled, so the count stays what the device received and a retry
    // sends nothing twice.
    record->ulUnsent -= moved;
    record->pSendPtr += moved;
    if (moved != 0) {
        InterlockedExchangeAdd((volatile LONG*)&port->pPerfStats->TransmittedCount, (LONG)moved);
    }
    if (NT_SUCCESS(result)) {
        State->bRetried = FALSE;
        State->ucEmptyRun = (UCHAR)(moved == 0 ? State->ucEmptyRun + 1 : 0);
    }
    if (record->bFramed && !NT_SUCCESS(result)) {
        RealignFramedWrite(port, record);
    }

    if (record->bCancelled) {
        end = STATUS_CANCELLED;
    } else if (NT_SUCCESS(result)) {
        // Everything taken is a success, also for a record that timed out meanwhile. With data
        // left, the next pass decides: another chunk, or a timeout or cancel with the count.
        if (record->ulUnsent == 0) {
            end = STATUS_SUCCESS;
        } else if (State->ucEmptyRun >= WRITE_MAX_EMPTY_TRANSFERS) {
            end = STATUS_IO_DEVICE_ERROR;
        } else {
            PutBackAtHead(port, record);
        }
    } else if (port->RetryOnTxError && !State->bRetried && result != STATUS_CANCELLED &&
               !record->bTimedOut && !State->bStop && !ReadSharedUchar(&port->bDeviceRemoved)) {
        // Once, for a transfer the device failed; our own cancel of a timed-out or stopped
        // record is never retried.
        State->bRetried = TRUE;
        PutBackAtHead(port, record);
    } else if (result == STATUS_CANCELLED || ReadSharedUchar(&port->bDeviceRemoved)) {
        end = record->bTimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
    } else {
        end = result;
    }
    KeReleaseSpinLock(&port->WriteLock, oldIrql);

    if (end != STATUS_PENDING) {
        State->ucEmptyRun = 0;
        EndWrite(port, record, end);
    }
}

// TxAbortEvent: a timeout or a cancel marked the current record; its transfer comes back early.
static VOID AbortIfMarked(PWRITE_THREAD_STATE State) {
    PPORT_EXTENSION port = State->Port;
    BOOLEAN abort = FALSE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    PREQUEST_RECORD current = port->pWriteCurrent;
    if (port->bTxBusy && current != NULL && (current->bTimedOut || current->bCancelled)) {
        abort = TRUE;
    }
    KeReleaseSpinLock(&port->WriteLock, oldIrql);
    if (abort) {
        IoCancelIrp(State->Irp);
    }
}

static BOOLEAN AllocateThreadState(PWRITE_THREAD_STATE State) {
    PPORT_EXTENSION port = State->Port;
    State->Urb = (PURB)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), YOX_POOL_TAG);
    State->WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, WRITE_THREAD_EVENTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);
    State->Irp = IoAllocateIrp((CCHAR)(port->LowerDeviceObject->StackSize + 1), FALSE);
    return (BOOLEAN)(State->Urb != NULL && State->WaitBlocks != NULL && State->Irp != NULL);
}

static VOID FreeThreadState(PWRITE_THREAD_STATE State) {
    if (State->Irp != NULL) {
        IoReuseIrp(State->Irp, STATUS_SUCCESS);
        IoFreeIrp(State->Irp);
    }
    if (State->Urb != NULL) {
        ExFreePool(State->Urb);
    }
    if (State->WaitBlocks != NULL) {
        ExFreePool(State->WaitBlocks);
    }
}

VOID NTAPI WriteThread(PVOID Context) {
    WRITE_THREAD_STATE state;
    RtlZeroMemory(&state, sizeof(state));
    state.Port = (PPORT_EXTENSION)Context;
    PPORT_EXTENSION port = state.Port;
    if (port->ulOutTransfers > 1) {
        WritePipelineThread(port);
    }

    // The handle is the creator's to close: it may be using it right now. Records left queued
    // are ended by the stop.
    if (!AllocateThreadState(&state)) {
        FreeThreadState(&state);
        KeSetEvent(&port->WriteThreadExitEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    }
    KeSetEvent(&port->WriteStartedEvent, IO_NO_INCREMENT, FALSE);
    KeSetPriorityThread(KeGetCurrentThread(), WRITE_THREAD_PRIORITY);
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    port->bTxBusy = FALSE;
    port->pWriteCurrent = NULL;
    KeReleaseSpinLock(&port->WriteLock, oldIrql);

    for (;;) {
        NTSTATUS end;
        PREQUEST_RECORD record = TakeNextWrite(&state, &end);
        if (record != NULL) {
            if (end == STATUS_PENDING && record->pSendPtr == NULL) {
                end = PrepareFramed(port, record);
                end = NT_SUCCESS(end) ? STATUS_PENDING : end;
            }
            if (end != STATUS_PENDING) {
                EndWrite(port, record, end);
            } else {
                SendChunk(&state, record);
            }
            continue;
        }
        if (!port->bTxBusy && state.bStop) {
            break;
        }

        NTSTATUS wait =
            KeWaitForMultipleObjects(WRITE_THREAD_EVENTS, port->apWriteEvents, WaitAny, Executive,
                                     KernelMode, FALSE, NULL, state.WaitBlocks);
        switch (wait) {
            case STATUS_WAIT_0:
                KeClearEvent(&port->WriteStopEvent);
                state.bStop = TRUE;
                if (port->bTxBusy) {
                    IoCancelIrp(state.Irp);
                }
                break;
            case STATUS_WAIT_1:
                KeClearEvent(&port->WriteQueuedEvent);
                break;
            case STATUS_WAIT_2:
                KeClearEvent(&port->TxDoneEvent);
                TransferDone(&state);
                break;
            case STATUS_WAIT_3:
                KeClearEvent(&port->TxAbortEvent);
                AbortIfMarked(&state);
                break;
            default:
                break;
        }
    }

    FreeThreadState(&state);
    KeSetEvent(&port->WriteThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS NTAPI WriteTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(&((PPORT_EXTENSION)Context)->TxDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A thread that could not set itself up is forgotten at once, so that the next write creates
// one again instead of queueing behind a thread that is gone.
static NTSTATUS WaitForWriteThreadSetUp(PPORT_EXTENSION Port) {
    PVOID objects[2] = {&Port->WriteStartedEvent, &Port->WriteThreadExitEvent};
    if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL) ==
        STATUS_WAIT_0) {
        return STATUS_SUCCESS;
    }
    StopPortThread(Port, &Port->hWriteThread, &Port->pWriteThread, &Port->bWriteThreadStopping,
                   &Port->WriteStopEvent, &Port->WriteThreadExitEvent);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// With no thread to serve them, queued records end now with Status (a failed start's, or a
// stop's) rather than at the close; a start that another caller began meanwhile serves them
// instead.
static VOID EndWritesWithoutThread(PPORT_EXTENSION Port, NTSTATUS Status) {
    PREQUEST_RECORD left = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->WriteLock, &oldIrql);
    if (!PortThreadRecorded(&Port->hWriteThread, &Port->pWriteThread) &&
        InterlockedCompareExchange(&Port->bWriteThreadStarting, 0, 0) == 0) {
        left = Port->pWriteQueue;
        Port->pWriteQueue = NULL;
    }
    KeReleaseSpinLock(&Port->WriteLock, oldIrql);
    while (left != NULL) {
        PREQUEST_RECORD record = left;
        left = record->pNext;
        record->pNext = NULL;
        EndWrite(Port, record, Status);
    }
}

NTSTATUS StartWriteThread(PPORT_EXTENSION Port) {
    // A second caller that finds the start under way queues its record for the new thread.
    if (InterlockedExchange(&Port->bWriteThreadStarting, 1) != 0) {
        return STATUS_SUCCESS;
    }
    if (PortThreadRecorded(&Port->hWriteThread, &Port->pWriteThread)) {
        // Another caller started it since this one looked: its start events are not ours.
        InterlockedExchange(&Port->bWriteThreadStarting, 0);
        return STATUS_SUCCESS;
    }
    KeClearEvent(&Port->WriteStartedEvent);
    KeClearEvent(&Port->WriteThreadExitEvent);
    NTSTATUS status = StartPortThread(&Port->hWriteThread, &Port->pWriteThread, WriteThread, Port);
    // The thread runs even when its object could not be referenced: the stop then waits on its
    // exit event.
    if (PortThreadRecorded(&Port->hWriteThread, &Port->pWriteThread)) {
        status = WaitForWriteThreadSetUp(Port);
    }
    InterlockedExchange(&Port->bWriteThreadStarting, 0);
    if (!NT_SUCCESS(status)) {
        EndWritesWithoutThread(Port, status);
    }
    return status;
}

NTSTATUS StopWriteThread(PPORT_EXTENSION Port) {
    const BOOLEAN hadThread = PortThreadRecorded(&Port->hWriteThread, &Port->pWriteThread);
    NTSTATUS status =
        StopPortThread(Port, &Port->hWriteThread, &Port->pWriteThread, &Port->bWriteThreadStopping,
                       &Port->WriteStopEvent, &Port->WriteThreadExitEvent);
    if (!hadThread || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return status;
    }
    // A thread that could not set itself up served nothing: what it left queued ends here,
    // unless a new thread has been started for it meanwhile. Without any thread, what is queued
    // is left to the flush that follows every stop.
    EndWritesWithoutThread(Port, STATUS_CANCELLED);
    return status;
}
