// The framed form of written data that a device may ask for: every two data bytes b0 b1 travel
// as FF FF b0 b1, and an odd last byte as FF FF b0.
#include "core/driver_globals.h"
#include "data/write_internal.h"

#define FRAME_GROUP 4  // FF FF b0 b1

ULONG FramedLength(ULONG Length) {
    return 2 * Length + (Length & 1);
}

ULONG DataBytesInFramed(ULONG Framed) {
    // A group counts once its data byte has gone; a transfer that ends after b0 closes the group
    // with b0 alone.
    ULONG groups = Framed / FRAME_GROUP;
    return 2 * groups + ((Framed % FRAME_GROUP) == 3 ? 1 : 0);
}

// The buffer only grows; its marker bytes are written once, when it is allocated.
static NTSTATUS EnsureStaging(PPORT_EXTENSION Port, ULONG Needed) {
    if (Port->ulWriteStagingSize >= Needed && Port->pWriteStaging != NULL) {
        return STATUS_SUCCESS;
    }
    if (Port->pWriteStaging != NULL) {
        ExFreePool(Port->pWriteStaging);
    }
    Port->pWriteStaging = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Needed, YOX_POOL_TAG);
    if (Port->pWriteStaging == NULL) {
        Port->ulWriteStagingSize = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlFillMemory(Port->pWriteStaging, Needed, 0xFF);
    Port->ulWriteStagingSize = Needed;
    return STATUS_SUCCESS;
}

NTSTATUS StageFramedWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record, ULONG From) {
    const ULONG length = Record->ulLength - From;
    // Room for 2 * length + 2, so that the last group always fits whole.
    if (length > (WRITE_ULONG_MAX - 2) / 2) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = EnsureStaging(Port, 2 * length + 2);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const UCHAR* data = Record->pBuffer + From;
    PUCHAR group = Port->pWriteStaging;
    ULONG i = 0;
    for (; i + 1 < length; i += 2, group += FRAME_GROUP) {
        group[2] = data[i];
        group[3] = data[i + 1];
    }
    if (i < length) {
        // No byte past the caller's data is read: the group's fourth byte is never sent.
        group[2] = data[i];
    }
    return STATUS_SUCCESS;
}

VOID UseFramedWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record, ULONG From) {
    Record->pSendPtr = Port->pWriteStaging;
    Record->ulUnsent = FramedLength(Record->ulLength - From);
    Record->ulFramedBase = From;
    Record->bFramed = TRUE;
}

// Wire bytes of the current staged form already sent.
static ULONG FramedSent(PREQUEST_RECORD Record) {
    return FramedLength(Record->ulLength - Record->ulFramedBase) - Record->ulUnsent;
}

ULONG FramedChunkAt(PREQUEST_RECORD Record, ULONG Left, ULONG Unit) {
    // A transfer that ends one byte into a group's data closes the group there, so every
    // transfer but the record's last ends on a group boundary. Only after a device took an odd
    // part of a transfer is there anything to make up; units are multiples of a group.
    const ULONG within =
        (FramedLength(Record->ulLength - Record->ulFramedBase) - Left) % FRAME_GROUP;
    const ULONG chunk = within != 0 && Unit > within ? Unit - within : Unit;
    return Left < chunk ? Left : chunk;
}

ULONG FramedChunk(PREQUEST_RECORD Record, ULONG Unit) {
    return FramedChunkAt(Record, Record->ulUnsent, Unit);
}

VOID RealignFramedWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record) {
    const ULONG sent = FramedSent(Record);
    // The device dropped the group it was in the middle of (it keeps a first data byte it got):
    // the rest starts with a new group.
    if (Record->ulUnsent == 0 || sent % FRAME_GROUP == 0) {
        return;
    }
    // The rest is shorter than what the buffer already holds, so staging it cannot fail.
    const ULONG from = Record->ulFramedBase + DataBytesInFramed(sent);
    StageFramedWrite(Port, Record, from);
    UseFramedWrite(Port, Record, from);
}
