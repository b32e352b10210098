// The serial read timeouts of a request: the total timer, the interval timer, and what a read
// does in each mode of ucReadTimeoutMode.
#include "core/completion.h"
#include "core/shared_field.h"
#include "data/read_internal.h"

// RM x R + RC in milliseconds. One that does not fit in 32 bits gives the longest timer there
// is rather than the short one the wrapped value would.
static ULONG TotalTimeoutMs(PSERIAL_TIMEOUTS Timeouts, ULONG Remaining) {
    const ULONGLONG t = (ULONGLONG)Timeouts->ReadTotalTimeoutMultiplier * Remaining +
                        Timeouts->ReadTotalTimeoutConstant;
    return t > READ_ULONG_MAX ? READ_ULONG_MAX : (ULONG)t;
}

static VOID MakeRequestWait(PIRP Irp) {
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CancelRead);
}

BOOLEAN StartReadTimers(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    PIRP irp = Record->pIrp;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG done = (ULONG)irp->IoStatus.Information;
    const ULONG remaining = length - done;
    SERIAL_TIMEOUTS current;
    ReadSharedUlongs((PULONG)&current, (volatile ULONG*)port->pTimeouts,
                     sizeof(current) / sizeof(ULONG));
    PSERIAL_TIMEOUTS timeouts = &current;

    if (!NT_SUCCESS(IoAcquireRemoveLock(port->pRemoveLock, Record))) {
        return FALSE;
    }
    ULONG timeout = 0;
    switch (ReadSharedUchar(&port->ucReadTimeoutMode)) {
        case 0x03:  // total timer
        case 0x08:
            timeout = TotalTimeoutMs(timeouts, remaining);
            break;
        case 0x04:  // at once with what it got
        case 0x06:
            IoReleaseRemoveLock(port->pRemoveLock, Record);
            return FALSE;
        case 0x05:  // the first data, or nothing after RC
            if (done > 0) {
                IoReleaseRemoveLock(port->pRemoveLock, Record);
                return FALSE;
            }
            Record->bReturnOnData = TRUE;
            timeout = timeouts->ReadTotalTimeoutConstant;
            break;
        case 0x09:  // interval only, from the first data on
        case 0x10:
            Record->ulIntervalMs = timeouts->ReadIntervalTimeout;
            Record->bIntervalArmed = FALSE;
            if (done > 0) {
                timeout = Record->ulIntervalMs;
            }
            break;
        case 0x11:  // total until the first data, then the interval in its place
            timeout =
                done > 0 ? timeouts->ReadIntervalTimeout : TotalTimeoutMs(timeouts, remaining);
            break;
        default:  // 0, 1, 2, 7 and anything unlisted: until filled
            break;
    }

    // Pending and cancellable before the timer can fire, so that its routine finds a request
    // it may claim.
    Record->ulTimeoutMs = timeout;
    MakeRequestWait(irp);
    if (timeout == 0 || !ArmItemTimer(Record, timeout, ReadTimeoutDpc)) {
        IoReleaseRemoveLock(port->pRemoveLock, Record);
        return TRUE;
    }
    // The armed timer holds the reference. Its first data makes it the interval timer.
    if (ReadSharedUchar(&port->ucReadTimeoutMode) == 0x11) {
        Record->ulIntervalMs = timeouts->ReadIntervalTimeout;
    }
    if (Record->ulIntervalMs != 0) {
        Record->bIntervalArmed = TRUE;
    }
    return TRUE;
}

BOOLEAN StartIntervalTimer(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    if (!NT_SUCCESS(IoAcquireRemoveLock(port->pRemoveLock, Record))) {
        return FALSE;
    }
    if (Record->ulIntervalMs == 0 || Record->ulIntervalMs == READ_ULONG_MAX || Record->bTimedOut) {
        IoReleaseRemoveLock(port->pRemoveLock, Record);
        return FALSE;
    }
    Record->ulTimeoutMs = Record->ulIntervalMs;
    if (Record->bTimerArmed) {
        // The armed timer keeps the one reference it has.
        IoReleaseRemoveLock(port->pRemoveLock, Record);
        if (KeCancelTimer(&Record->Timer)) {
            LARGE_INTEGER dueTime;
            dueTime.QuadPart = -(LONGLONG)Record->ulIntervalMs * 10000;
            KeSetTimer(&Record->Timer, dueTime, &Record->TimerDpc);
        }
        // Otherwise it has just fired and its routine is on its way: the read times out with
        // what it holds.
        return TRUE;
    }
    if (!ArmItemTimer(Record, Record->ulIntervalMs, ReadTimeoutDpc)) {
        IoReleaseRemoveLock(port->pRemoveLock, Record);
        return FALSE;
    }
    Record->bIntervalArmed = TRUE;
    return TRUE;
}

VOID NTAPI ReadTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PREQUEST_RECORD record = (PREQUEST_RECORD)DeferredContext;
    PPORT_EXTENSION port = PortExtension(record->pPortDevice);

    KeAcquireSpinLockAtDpcLevel(&port->ReadLock);
    // Stopped too late to be cancelled: the record has moved on without us.
    if (ItemTimerFired(record) && record->pIrp != NULL) {
        record->bTimedOut = TRUE;
        ReadTimedOut(record);
    }
    KeReleaseSpinLockFromDpcLevel(&port->ReadLock);
    ItemTimerDpcDone(record);
}

VOID ReadTimedOut(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    PIRP irp = Record->pIrp;
    // A cancel that took the routine first owns the request and finds the record.
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        return;
    }
    StopItemTimer(Record);
    const BOOLEAN unlinked = UnlinkRequest(Record, &port->pReadQueue);
    Record->pIrp = NULL;
    irp->IoStatus.Status = STATUS_TIMEOUT;  // with the bytes it holds
    AppendToCompletionList(&port->ReadCompletionList, &port->ReadCompletionEvent, irp);
    // The record ReadThread holds goes on as an internal read; one not queued yet is queued as
    // one. The memory stays until this DPC is done with it.
    if (unlinked) {
        ReleaseRequestRecord(Record);
        InterlockedDecrement(&port->ulReadRecords);
    }
}
