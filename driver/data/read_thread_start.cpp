// Starting ReadThread: the first read record queued on a ready port starts it, and it reports
// itself started once L2Thread runs, so reception has begun when the record is queued.
#include "core/port_thread.h"
#include "data/read_internal.h"
#include "data/request_record.h"
#include "data/yoxrd.h"

namespace {

BOOLEAN EventIsSet(PKEVENT Event) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    return (BOOLEAN)(KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &now) ==
                     STATUS_SUCCESS);
}

// A ReadThread that could not set itself up is forgotten, so that the next read starts one
// again; the records it was given (an internal read, a read queued meanwhile) end now with the
// start's status instead of waiting for the close.
VOID ForgetFailedStart(PPORT_EXTENSION Port, NTSTATUS Status) {
    if (ReadThreadRecorded(Port)) {
        StopReadThread(Port);
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
    if (!ReadThreadRecorded(Port) &&
        InterlockedCompareExchange(&Port->bReadThreadStarting, 0, 0) == 0) {
        if (Port->pReadCurrent != NULL) {
            FinishCurrentRead(Port, Port->pReadCurrent, Status);
        }
        Port->bRxItemActive = FALSE;
        while (Port->pReadQueue != NULL) {
            PREQUEST_RECORD record = Port->pReadQueue;
            Port->pReadQueue = record->pNext;
            record->pNext = NULL;
            record->ntStatus = Status;
            record->pfnFinish(record);
            ReleaseRequestRecord(record);
            InterlockedDecrement(&Port->ulReadRecords);
        }
    }
    KeReleaseSpinLock(&Port->ReadLock, oldIrql);
}

}  // namespace

BOOLEAN ReadThreadRecorded(PPORT_EXTENSION Port) {
    return PortThreadRecorded(&Port->hReadThread, &Port->pReadThread);
}

NTSTATUS StartReadThread(PPORT_EXTENSION Port) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&Port->ReadLock, &oldIrql);
    // Another caller may be creating it: its thread serves this record too.
    const BOOLEAN mine = (BOOLEAN)(!ReadThreadRecorded(Port) &&
                                   InterlockedExchange(&Port->bReadThreadStarting, 1) == 0);
    KeReleaseSpinLock(&Port->ReadLock, oldIrql);
    if (!mine) {
        return STATUS_SUCCESS;
    }

    // What a former thread left signalled is no news for the new one, which looks at its queue
    // first anyway.
    KeClearEvent(&Port->ReadThreadStartedEvent);
    KeClearEvent(&Port->ReadStopEvent);
    KeClearEvent(&Port->ReadKickEvent);
    KeClearEvent(&Port->L2DataEvent);
    KeClearEvent(&Port->ReadPurgeEvent);
    KeClearEvent(&Port->ReadDataReadyEvent);
    KeClearEvent(&Port->ReadThreadExitEvent);

    NTSTATUS status = StartPortThread(&Port->hReadThread, &Port->pReadThread, ReadThread, Port);
    if (ReadThreadRecorded(Port)) {
        // Set once L2Thread runs, or when the thread could not go on; in that case the thread
        // has signalled its end first.
        KeWaitForSingleObject(&Port->ReadThreadStartedEvent, Executive, KernelMode, FALSE, NULL);
        status =
            EventIsSet(&Port->ReadThreadExitEvent) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    InterlockedExchange(&Port->bReadThreadStarting, 0);
    if (!NT_SUCCESS(status)) {
        ForgetFailedStart(Port, status);
    }
    return status;
}
