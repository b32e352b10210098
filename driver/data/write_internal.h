// What the files of the write path share among themselves.
#pragma once

#include "core/port_extension.h"
#include "data/request_record.h"
#include "platform/kernel.h"

#define WRITE_ULONG_MAX ((ULONG)0xFFFFFFFF)

// A device that acknowledges transfers without taking anything would have the same bytes sent
// for ever: after this many such transfers in a row the write ends with what it did move.
#define WRITE_MAX_EMPTY_TRANSFERS 3

// Data bytes of Record the device has taken so far; 0 before its transmission started.
ULONG WriteBytesTaken(PREQUEST_RECORD Record);

// The records in transmission: pWriteCurrent and, when several transfers are kept in flight,
// the records taken after it, linked through pNext in the order they were taken. With one
// transfer in flight there is never more than the one. With WriteLock held.
BOOLEAN InWriteTransmission(PPORT_EXTENSION Port, PREQUEST_RECORD Record);

// With WriteLock held: gives Record's request, with Status and the bytes taken as its count, to
// WriteCompletionList and clears pIrp. The caller has claimed the request.
VOID HandWriteToCompletion(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status);

// A request whose cancel routine was already taken when its record ended: the last of
// FinishWriteItem and CancelWrite to see it completes it. Kept in the request's first driver
// context slot, which WriteDispatch clears; only touched under WriteLock.
#define WRITE_HANDOFF_SLOT(Irp) ((Irp)->Tail.Overlay.DriverContext[0])
#define WRITE_HANDOFF_CANCEL_SEEN ((PVOID)(ULONG_PTR)1)  // CancelWrite found no record
#define WRITE_HANDOFF_FINISHED ((PVOID)(ULONG_PTR)2)     // ended; status and count stored

// WriteThread's pieces, for both ways of sending: one transfer in flight, or several.
// The data interface's bulk-out pipe, or null when the port has none.
PUSBD_PIPE_INFORMATION WriteBulkOutPipe(PPORT_EXTENSION Port);
// The longest transfer to send: the write unit, or less when the pipe takes less; 0 without a
// pipe.
ULONG WriteTransferUnit(PPORT_EXTENSION Port);
// Sends Length bytes from Data on the bulk-out pipe with the thread's own URB and request;
// Completion runs with Context whatever the outcome. TRUE when the bus refused the transfer at
// once, without running it.
BOOLEAN SendWriteTransfer(PPORT_EXTENSION Port, PURB Urb, PIRP Irp, PUCHAR Data, ULONG Length,
                          PIO_COMPLETION_ROUTINE Completion, PVOID Context);
// Ends a record WriteThread holds: its finishing routine, then the record goes.
VOID EndWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status);
// A new framed record: its data goes through the staging buffer.
NTSTATUS PrepareFramed(PPORT_EXTENSION Port, PREQUEST_RECORD Record);
// WriteThread with several transfers in flight (ulOutTransfers above 1); does not return.
VOID WritePipelineThread(PPORT_EXTENSION Port);

// Puts Record's data from byte From on into the port's staging buffer in the framed form.
// STATUS_INSUFFICIENT_RESOURCES when the staging buffer cannot be grown. WriteThread only.
NTSTATUS StageFramedWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record, ULONG From);
// With WriteLock held, after StageFramedWrite: Record now sends from the staging buffer.
VOID UseFramedWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record, ULONG From);
// Length of the next transfer of a framed record, at most Unit.
ULONG FramedChunk(PREQUEST_RECORD Record, ULONG Unit);
// The same for the transfer that starts where Left framed bytes of the record remain.
ULONG FramedChunkAt(PREQUEST_RECORD Record, ULONG Left, ULONG Unit);
// After a framed transfer that was cut (it failed or was cancelled) inside a group, which the
// device then drops: frames the rest of the data afresh so that nothing is lost or sent twice.
// With WriteLock held (a rare path: transfers are cut at packet boundaries, which are group
// boundaries).
VOID RealignFramedWrite(PPORT_EXTENSION Port, PREQUEST_RECORD Record);
// Framed bytes that carry Length data bytes.
ULONG FramedLength(ULONG Length);
// Data bytes carried by the first Framed bytes of a framed stream.
ULONG DataBytesInFramed(ULONG Framed);
