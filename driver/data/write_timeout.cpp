// The serial write total timeout of a request.
#include "core/driver_globals.h"
#include "data/write_internal.h"
#include "data/yoxwt.h"

// Milliseconds of the total timeout for Length bytes. A product that does not fit in 32 bits
// gives the longest timer there is rather than a short one.
static ULONG WriteTimeoutMs(PSERIAL_TIMEOUTS Timeouts, ULONG Length) {
    const ULONGLONG t = (ULONGLONG)Timeouts->WriteTotalTimeoutMultiplier * Length +
                        Timeouts->WriteTotalTimeoutConstant;
    return t > WRITE_ULONG_MAX ? WRITE_ULONG_MAX : (ULONG)t;
}

BOOLEAN StartWriteTimer(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    if (!NT_SUCCESS(IoAcquireRemoveLock(port->pRemoveLock, Record))) {
        return FALSE;
    }
    // A new request has sent nothing yet: the product uses the requested length, never the
    // framed one.
    SERIAL_TIMEOUTS current;
    ReadSharedUlongs((PULONG)&current, (volatile ULONG*)port->pTimeouts,
                     sizeof(current) / sizeof(ULONG));
    Record->ulTimeoutMs = WriteTimeoutMs(&current, Record->ulLength);
    // Both zero: no timer. Anything else, the largest value included, is an ordinary number.
    if (Record->ulTimeoutMs == 0 || !ArmItemTimer(Record, Record->ulTimeoutMs, WriteTimeoutDpc)) {
        IoReleaseRemoveLock(port->pRemoveLock, Record);
    }
    return TRUE;
}

VOID NTAPI WriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                           PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PREQUEST_RECORD record = (PREQUEST_RECORD)DeferredContext;
    PPORT_EXTENSION port = PortExtension(record->pPortDevice);

    KeAcquireSpinLockAtDpcLevel(&port->WriteLock);
    // Stopped too late to be cancelled: the record has moved on without us.
    if (ItemTimerFired(record) && record->pIrp != NULL) {
        record->bTimedOut = TRUE;
        WriteTimedOut(record);
    }
    KeReleaseSpinLockFromDpcLevel(&port->WriteLock);
    ItemTimerDpcDone(record);
}

static BOOLEAN InWriteQueue(PPORT_EXTENSION Port, PREQUEST_RECORD Record) {
    for (PREQUEST_RECORD r = Port->pWriteQueue; r != NULL; r = r->pNext) {
        if (r == Record) {
            return TRUE;
        }
    }
    return FALSE;
}

VOID WriteTimedOut(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    StopItemTimer(Record);

    if (InWriteTransmission(port, Record)) {
        // WriteThread cancels the transfer in flight; it comes back as a timeout with the count
        // of what was sent before.
        KeSetEvent(&port->TxAbortEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    // Not queued yet, or on its way out: whoever holds it sees bTimedOut.
    if (!InWriteQueue(port, Record)) {
        return;
    }
    // A cancel that took the routine first owns the request and finds the record queued.
    if (IoSetCancelRoutine(Record->pIrp, NULL) == NULL) {
        return;
    }
    UnlinkRequest(Record, &port->pWriteQueue);
    // A record between two chunks has sent some of its data already.
    HandWriteToCompletion(port, Record, STATUS_TIMEOUT);
    // The memory stays until this DPC is done with it.
    ReleaseRequestRecord(Record);
    InterlockedDecrement(&port->ulWriteRecords);
}
