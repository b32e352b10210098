// The record that carries a read or write request through the data path (one per request, and
// one per internal read that carries none). Queues of records are singly linked, newest last.
#pragma once

#include "core/port_extension.h"
#include "platform/kernel.h"

typedef NTSTATUS (*PREQUEST_FINISH)(PREQUEST_RECORD Record);

struct REQUEST_RECORD {
    PDEVICE_OBJECT pPortDevice;
    volatile LONG lPurgeStamp;  // lPurgePending when the record was queued
    PUCHAR pRxData;             // read: the second-level buffer being delivered
    PUCHAR pBuffer;             // write: system address of the caller's data
    ULONG ulLength;             // write: length of the request
    PUCHAR pSendPtr;            // write: next byte to send, null until sending starts
    union {
        ULONG ulUnsent;    // write: bytes still to send (framed bytes when bFramed)
        ULONG ulRxLength;  // read: bytes in pRxData
    };
    NTSTATUS ntStatus;  // STATUS_PENDING while queued
    PREQUEST_FINISH pfnFinish;
    PIRP pIrp;  // null for an internal read, and once the request went to completion
    KTIMER Timer;
    KDPC TimerDpc;
    BOOLEAN bTimedOut;
    ULONG ulTimeoutMs;
    ULONG ulIntervalMs;
    BOOLEAN bIntervalArmed;
    BOOLEAN bCancelled;
    BOOLEAN bReturnOnData;
    REQUEST_RECORD* pNext;

    // The record's own bookkeeping, after the fields the queues share.
    // The timer holds the port's remove-lock reference (tag: the record) from its arming until
    // StopItemTimer cancels it or, when the cancel comes too late, until its DPC has run.
    BOOLEAN bTimerArmed;
    // write: pSendPtr walks the staging buffer, which holds the data from byte ulFramedBase on
    // in the framed form.
    BOOLEAN bFramed;
    ULONG ulFramedBase;
    // write, with several transfers in flight: bytes of ulUnsent that transfers in flight carry.
    ULONG ulInFlight;
    // Holders besides the owner: a timer whose DPC may still run. The memory goes when the last
    // holder lets go, so a DPC that StopItemTimer came too late for still finds its record.
    volatile LONG lExtraHolds;
};

// Removes Record from the chain whose head pointer is at Head; TRUE if it was in the chain.
// The caller holds the chain's lock.
BOOLEAN UnlinkRequest(PREQUEST_RECORD Record, PREQUEST_RECORD* Head);

// A zeroed record from non-paged pool, or null.
PREQUEST_RECORD AllocateRequestRecord(VOID);

// The owner is done with Record (it is unlinked and carries no request any more). Frees it now,
// or leaves that to the timer DPC that still holds it. The caller keeps its record counter.
VOID ReleaseRequestRecord(PREQUEST_RECORD Record);

// Arms Record's timer for TimeoutMs milliseconds with Routine as its DPC (context: the record)
// and hands it the remove-lock reference (tag: the record) the caller has taken. FALSE, with
// nothing armed and the reference still the caller's, while the DPC of an earlier arming has
// yet to run: its timer object and DPC are still in use.
BOOLEAN ArmItemTimer(PREQUEST_RECORD Record, ULONG TimeoutMs, PKDEFERRED_ROUTINE Routine);

// Called with the lock of the record's direction held (WriteLock or ReadLock). Disarms the
// timer; releases its remove-lock reference unless its DPC is already on its way, which then
// releases it. Does nothing when the timer is not armed, so it may be called more than once.
VOID StopItemTimer(PREQUEST_RECORD Record);

// For a timer DPC, under the direction's lock: TRUE when the timer is still armed (it fired
// before anyone stopped it); the timer then counts as disarmed.
BOOLEAN ItemTimerFired(PREQUEST_RECORD Record);

// The last act of a timer DPC, after its lock is released: gives back the reference and the
// hold the timer had. The record may be gone afterwards.
VOID ItemTimerDpcDone(PREQUEST_RECORD Record);
