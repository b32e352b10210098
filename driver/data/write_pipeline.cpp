// WriteThread with several bulk-out transfers in flight (YoxDriverOutTransfers above 1), for
// devices on buses where one transfer at a time leaves most frames idle. Chunks go out in order,
// those of one record first, then the next record's; their completions are taken in the order
// they were sent, whatever order their completion routines ran in. The records in transmission
// are pWriteCurrent and those linked behind it.
//
// A transfer that ends failed or short stops the pipe's queue behind it, as a host controller
// halts at the failed descriptor: the transfers sent after it are cancelled, newest first, so that
// none starts after an older one was cut, and sent again once all are back (after a pipe reset
// when the device failed one). Cancels, timeouts and stops cut the same way, from the marked
// record's oldest transfer on. Framed records share the staging buffer, so in framed mode only one
// record is in transmission at a time.
#include "core/driver_globals.h"
#include "core/port_thread.h"
#include "core/shared_field.h"
#include "data/write_internal.h"
#include "data/yoxwt.h"
#include "usb/pipe_requests.h"

struct WRITE_SLOT {
    PPORT_EXTENSION Port;
    PURB Urb;
    PIRP Irp;
    PREQUEST_RECORD Record;  // whose data it carries
    ULONG ulLength;
    BOOLEAN bRefused;     // the bus failed it at once: nothing of it moved
    BOOLEAN bCut;         // cancelled by the thread itself
    volatile LONG lDone;  // set by its completion routine
};
typedef WRITE_SLOT* PWRITE_SLOT;

struct WRITE_PIPELINE {
    PPORT_EXTENSION Port;
    PKWAIT_BLOCK WaitBlocks;
    WRITE_SLOT aSlots[WRITE_MAX_TRANSFERS];
    ULONG ulSlots;     // transfers kept in flight
    ULONG ulOldest;    // slot of the oldest transfer in flight
    ULONG ulInFlight;  // transfers in flight
    BOOLEAN bStop;
    BOOLEAN bRetried;  // a failed transfer was sent again; cleared by a success
    BOOLEAN bHeld;     // transfers were cut or one ended failed or short: nothing goes until all
                       // are back
    BOOLEAN bReset;    // the pipe stopped on its own: it is reset before anything goes again
    UCHAR ucEmptyRun;  // transfers in a row that succeeded without moving a byte
};
typedef WRITE_PIPELINE* PWRITE_PIPELINE;

static NTSTATUS NTAPI WriteSlotComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    PWRITE_SLOT slot = (PWRITE_SLOT)Context;
    // Read before the flag: once it is set the thread may send the slot again.
    PPORT_EXTENSION port = slot->Port;
    InterlockedExchange(&slot->lDone, 1);
    KeSetEvent(&port->TxDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static PWRITE_SLOT SlotAt(PWRITE_PIPELINE P, ULONG Age) {
    return &P->aSlots[(P->ulOldest + Age) % P->ulSlots];
}

// Cancels the transfers in flight from the Age-th oldest on, newest first: a queued transfer
// never starts after an older one was cut.
static VOID CancelFrom(PWRITE_PIPELINE P, ULONG Age) {
    for (ULONG age = P->ulInFlight; age > Age; age--) {
        PWRITE_SLOT slot = SlotAt(P, age - 1);
        if (InterlockedCompareExchange(&slot->lDone, 0, 0) == 0) {
            slot->bCut = TRUE;
            IoCancelIrp(slot->Irp);
        }
    }
}

static BOOLEAN Undecided(PREQUEST_RECORD Record) {
    return (BOOLEAN)(Record->ntStatus == STATUS_PENDING);
}

// With WriteLock held: the record a transfer of which came back with Result, its bytes accounted.
// Sets the record's final status when it is decided; it ends once none of its transfers is in
// flight any more. Behind: the transfer went nowhere because one before it stopped the pipe (the
// thread cut it, or the bus refused it as halted).
static VOID Decide(PWRITE_PIPELINE P, PREQUEST_RECORD Record, NTSTATUS Result, BOOLEAN Behind) {
    PPORT_EXTENSION port = P->Port;
    if (!Undecided(Record)) {
        return;
    }
    NTSTATUS end = STATUS_PENDING;
    if (Record->bCancelled) {
        end = STATUS_CANCELLED;
    } else if (NT_SUCCESS(Result)) {
        if (Record->ulUnsent == 0) {
            end = STATUS_SUCCESS;
        } else if (Record->bTimedOut) {
            end = STATUS_TIMEOUT;
        } else if (P->ucEmptyRun >= WRITE_MAX_EMPTY_TRANSFERS) {
            end = STATUS_IO_DEVICE_ERROR;
        }
    } else if (Behind && !Record->bTimedOut && !P->bStop &&
               !ReadSharedUchar(&port->bDeviceRemoved)) {
        // Sent again once the pipe is going again.
    } else if (port->RetryOnTxError && !P->bRetried && Result != STATUS_CANCELLED &&
               !Record->bTimedOut && !P->bStop && !ReadSharedUchar(&port->bDeviceRemoved)) {
        // Once, for a transfer the device failed: it and all after it go again.
        P->bRetried = TRUE;
    } else if (Result == STATUS_CANCELLED || ReadSharedUchar(&port->bDeviceRemoved)) {
        end = Record->bTimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
    } else {
        end = Result;
    }
    if (end != STATUS_PENDING) {
        Record->ntStatus = end;
        P->ucEmptyRun = 0;
    }
}

// The oldest transfer is back.
static VOID TransferBack(PWRITE_PIPELINE P, PWRITE_SLOT Slot) {
    PPORT_EXTENSION port = P->Port;
    PREQUEST_RECORD record = Slot->Record;
    const NTSTATUS result = Slot->Irp->IoStatus.Status;
    ULONG moved = Slot->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (moved > Slot->ulLength || Slot->bRefused) {
        moved = Slot->bRefused ? 0 : Slot->ulLength;
    }
    const BOOLEAN ourCut = (BOOLEAN)(result == STATUS_CANCELLED && Slot->bCut);
    BOOLEAN cut = FALSE;

    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    record->ulInFlight -= Slot->ulLength;
    record->ulUnsent -= moved;
    record->pSendPtr += moved;
    port->bTxBusy = (BOOLEAN)(P->ulInFlight != 0);
    if (moved != 0) {
        InterlockedExchangeAdd((volatile LONG*)&port->pPerfStats->TransmittedCount, (LONG)moved);
    }
    if (NT_SUCCESS(result)) {
        P->bRetried = FALSE;
        P->ucEmptyRun = (UCHAR)(moved == 0 ? P->ucEmptyRun + 1 : 0);
    }
    if (!NT_SUCCESS(result) || moved != Slot->ulLength) {
        // Whatever was sent after it goes nowhere now; it comes back cut, to be sent again.
        P->bHeld = TRUE;
        P->bReset = (BOOLEAN)(P->bReset || !ourCut);
        cut = TRUE;
    }
    if (record->bFramed && !NT_SUCCESS(result) && record->ulInFlight == 0) {
        RealignFramedWrite(port, record);
    }
    const BOOLEAN behind =
        (BOOLEAN)(ourCut || Slot->Urb->UrbHeader.Status == USBD_STATUS_ENDPOINT_HALTED);
    Decide(P, record, result, behind);
    KeReleaseSpinLock(&port->WriteLock, oldIrql);

    if (cut) {
        CancelFrom(P, 0);
    }
}

// With WriteLock held: the first record in transmission that has decided its end and has nothing in
// flight any more; on a stop or a device gone, every record without a transfer in flight ends.
static PREQUEST_RECORD FindEnded(PWRITE_PIPELINE P) {
    PPORT_EXTENSION port = P->Port;
    for (PREQUEST_RECORD r = port->pWriteCurrent; r != NULL; r = r->pNext) {
        if (r->ulInFlight != 0) {
            continue;
        }
        if (Undecided(r) &&
            (P->bStop || ReadSharedUchar(&port->bDeviceRemoved) || r->bCancelled || r->bTimedOut)) {
            r->ntStatus = r->bTimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
        }
        if (!Undecided(r)) {
            return r;
        }
    }
    return NULL;
}

static VOID EndFinished(PWRITE_PIPELINE P) {
    PPORT_EXTENSION port = P->Port;
    for (;;) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&port->WriteLock, &oldIrql);
        PREQUEST_RECORD record = FindEnded(P);
        KeReleaseSpinLock(&port->WriteLock, oldIrql);
        if (record == NULL) {
            return;
        }
        EndWrite(port, record, record->ntStatus);
    }
}

static VOID TakeCompletions(PWRITE_PIPELINE P) {
    while (P->ulInFlight != 0) {
        PWRITE_SLOT slot = SlotAt(P, 0);
        if (InterlockedCompareExchange(&slot->lDone, 0, 0) == 0) {
            break;
        }
        P->ulOldest = (P->ulOldest + 1) % P->ulSlots;
        P->ulInFlight--;
        TransferBack(P, slot);
    }
    if (P->ulInFlight == 0 && P->bHeld) {
        // Everything is back: the reset lifts the host's halt and a device's stall.
        if (P->bReset && !P->bStop) {
            ResetBulkOutPipe(P->Port->PortDeviceObject);
        }
        P->bHeld = FALSE;
        P->bReset = FALSE;
    }
    EndFinished(P);
}

// Takes the head of the queue into transmission; a record that ends as it is taken (timed out,
// cancelled, a stop) ends here and the next one is taken. NULL when there is none, or when the
// framed form keeps it waiting for the record in transmission.
static PREQUEST_RECORD TakeQueued(PWRITE_PIPELINE P) {
    PPORT_EXTENSION port = P->Port;
    for (;;) {
        PREQUEST_RECORD record = NULL;
        NTSTATUS end = STATUS_PENDING;
        KIRQL oldIrql;
        KeAcquireSpinLock(&port->WriteLock, &oldIrql);
        if (port->pWriteQueue != NULL && (!port->bVendorMode || port->pWriteCurrent == NULL)) {
            record = port->pWriteQueue;
            port->pWriteQueue = record->pNext;
            record->pNext = NULL;
            PREQUEST_RECORD* tail = &port->pWriteCurrent;
            while (*tail != NULL) {
                tail = &(*tail)->pNext;
            }
            *tail = record;
            record->ulInFlight = 0;
            if (record->bTimedOut) {
                end = STATUS_TIMEOUT;
            } else if (P->bStop || record->bCancelled || ReadSharedUchar(&port->bDeviceRemoved)) {
                end = STATUS_CANCELLED;
            } else if (!port->bVendorMode) {
                record->pSendPtr = record->pBuffer;
                record->ulUnsent = record->ulLength;
            }
        }
        KeReleaseSpinLock(&port->WriteLock, oldIrql);
        if (record == NULL) {
            return NULL;
        }
        if (end == STATUS_PENDING && record->pSendPtr == NULL) {
            end = PrepareFramed(port, record);
            end = NT_SUCCESS(end) ? STATUS_PENDING : end;
        }
        if (end == STATUS_PENDING) {
            return record;
        }
        EndWrite(port, record, end);
    }
}

// With WriteLock held: the first record in transmission with bytes not yet sent, unless it has
// decided its end (it then ends with what it sent, and the next one may go).
static PREQUEST_RECORD FindUnsent(PPORT_EXTENSION Port) {
    for (PREQUEST_RECORD r = Port->pWriteCurrent; r != NULL; r = r->pNext) {
        if (Undecided(r) && !r->bCancelled && !r->bTimedOut && r->ulUnsent > r->ulInFlight) {
            return r;
        }
    }
    return NULL;
}

static VOID SendChunkOf(PWRITE_PIPELINE P, PREQUEST_RECORD Record, ULONG Unit) {
    PPORT_EXTENSION port = P->Port;
    PWRITE_SLOT slot = SlotAt(P, P->ulInFlight);
    const ULONG left = Record->ulUnsent - Record->ulInFlight;
    ULONG length = left < Unit ? left : Unit;
    if (Record->bFramed) {
        length = FramedChunkAt(Record, left, Unit);
    }
    PUCHAR data = Record->pSendPtr + Record->ulInFlight;
    slot->Record = Record;
    slot->ulLength = length;
    slot->bCut = FALSE;
    InterlockedExchange(&slot->lDone, 0);
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    Record->ulInFlight += length;
    port->bTxBusy = TRUE;
    KeReleaseSpinLock(&port->WriteLock, oldIrql);
    P->ulInFlight++;
    slot->bRefused =
        SendWriteTransfer(port, slot->Urb, slot->Irp, data, length, WriteSlotComplete, slot);
}

// Keeps the pipe full: the unsent part of the records in transmission in order, then new ones.
static VOID Fill(PWRITE_PIPELINE P) {
    PPORT_EXTENSION port = P->Port;
    while (!P->bStop && !P->bHeld && P->ulInFlight < P->ulSlots) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&port->WriteLock, &oldIrql);
        PREQUEST_RECORD record = ReadSharedUchar(&port->bDeviceRemoved) ? NULL : FindUnsent(port);
        const BOOLEAN removed = ReadSharedUchar(&port->bDeviceRemoved);
        KeReleaseSpinLock(&port->WriteLock, oldIrql);
        if (record == NULL && !removed) {
            record = TakeQueued(P);
        }
        if (record == NULL) {
            return;
        }
        const ULONG unit = WriteTransferUnit(port);
        if (unit == 0) {
            record->ntStatus = STATUS_INVALID_DEVICE_STATE;
            EndFinished(P);
            continue;
        }
        SendChunkOf(P, record, unit);
    }
}

// TxAbortEvent: a cancel or a timeout marked a record in transmission.
static VOID CutMarked(PWRITE_PIPELINE P) {
    PPORT_EXTENSION port = P->Port;
    ULONG from = P->ulInFlight;
    KIRQL oldIrql;
    KeAcquireSpinLock(&port->WriteLock, &oldIrql);
    for (ULONG age = 0; age < P->ulInFlight; age++) {
        PREQUEST_RECORD r = SlotAt(P, age)->Record;
        if (r->bCancelled || r->bTimedOut) {
            from = age;
            break;
        }
    }
    KeReleaseSpinLock(&port->WriteLock, oldIrql);
    // Nothing more goes until the cut transfers are back: one sent now could pass their data.
    if (from < P->ulInFlight) {
        P->bHeld = TRUE;
    }
    CancelFrom(P, from);
    EndFinished(P);
}

static BOOLEAN AllocatePipeline(PWRITE_PIPELINE P) {
    PPORT_EXTENSION port = P->Port;
    BOOLEAN ok = TRUE;
    P->WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, WRITE_THREAD_EVENTS * sizeof(KWAIT_BLOCK), YOX_POOL_TAG);
    ok = (BOOLEAN)(ok && P->WaitBlocks != NULL);
    for (ULONG i = 0; i < P->ulSlots; i++) {
        PWRITE_SLOT slot = &P->aSlots[i];
        slot->Port = port;
        slot->Urb = (PURB)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), YOX_POOL_TAG);
        slot->Irp = IoAllocateIrp((CCHAR)(port->LowerDeviceObject->StackSize + 1), FALSE);
        ok = (BOOLEAN)(ok && slot->Urb != NULL && slot->Irp != NULL);
    }
    return ok;
}

static VOID FreePipeline(PWRITE_PIPELINE P) {
    for (ULONG i = 0; i < P->ulSlots; i++) {
        PWRITE_SLOT slot = &P->aSlots[i];
        if (slot->Irp != NULL) {
            IoReuseIrp(slot->Irp, STATUS_SUCCESS);
            IoFreeIrp(slot->Irp);
        }
        if (slot->Urb != NULL) {
            ExFreePool(slot->Urb);
        }
    }
    if (P->WaitBlocks != NULL) {
        ExFreePool(P->WaitBlocks);
    }
}

VOID WritePipelineThread(PPORT_EXTENSION Port) {
    WRITE_PIPELINE pipeline;
    RtlZeroMemory(&pipeline, sizeof(pipeline));
    PWRITE_PIPELINE p = &pipeline;
    p->Port = Port;
    p->ulSlots =
        Port->ulOutTransfers <= WRITE_MAX_TRANSFERS ? Port->ulOutTransfers : WRITE_MAX_TRANSFERS;
    // Everything the thread sends with is allocated now, for its whole life.
    if (!AllocatePipeline(p)) {
        FreePipeline(p);
        KeSetEvent(&Port->WriteThreadExitEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    }
    KeSetEvent(&Port->WriteStartedEvent, IO_NO_INCREMENT, FALSE);
    KeSetPriorityThread(KeGetCurrentThread(), WRITE_THREAD_PRIORITY);
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->WriteLock, &oldIrql);
    Port->bTxBusy = FALSE;
    Port->pWriteCurrent = NULL;
    KeReleaseSpinLock(&Port->WriteLock, oldIrql);

    for (;;) {
        TakeCompletions(p);
        if (p->bStop) {
            if (p->ulInFlight == 0) {
                TakeQueued(p);  // a stopping thread ends every record it takes
                break;
            }
        } else {
            Fill(p);
        }
        NTSTATUS wait = KeWaitForMultipleObjects(WRITE_THREAD_EVENTS, Port->apWriteEvents, WaitAny,
                                                 Executive, KernelMode, FALSE, NULL, p->WaitBlocks);
        switch (wait) {
            case STATUS_WAIT_0:
                KeClearEvent(&Port->WriteStopEvent);
                p->bStop = TRUE;
                CancelFrom(p, 0);
                break;
            case STATUS_WAIT_1:
                KeClearEvent(&Port->WriteQueuedEvent);
                break;
            case STATUS_WAIT_2:
                // Flags first, event after: what is done is seen at the top of the loop.
                KeClearEvent(&Port->TxDoneEvent);
                break;
            case STATUS_WAIT_3:
                KeClearEvent(&Port->TxAbortEvent);
                CutMarked(p);
                break;
            default:
                break;
        }
    }

    FreePipeline(p);
    KeSetEvent(&Port->WriteThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
