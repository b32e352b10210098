// Wait-on-mask and notify requests held by the port.
#pragma once

#include "core/port_extension.h"

// Cancel routines of the pending wait-on-mask and notify requests. Entered holding the cancel
// spin lock; the request ends through WaitCompletionList.
VOID NTAPI CancelWaitOnMaskRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI CancelNotifyRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// End the pending request of that kind with STATUS_CANCELLED (through WaitCompletionList).
// Both return STATUS_SUCCESS.
// TRUE at the handle's cleanup and close: a wait that reaches its handler from then on until
// the next open (FALSE) ends at once with STATUS_CANCELLED.
NTSTATUS SetWaitsEnded(PPORT_EXTENSION Port, BOOLEAN Ended);
NTSTATUS CancelPendingWaitOnMask(PPORT_EXTENSION Port);
NTSTATUS CancelPendingNotify(PPORT_EXTENSION Port);
