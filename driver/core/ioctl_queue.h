// The queue of device-control requests waiting for the port's DispatchThread.
#pragma once

#include "core/port_extension.h"
#include "platform/kernel.h"

// Returns STATUS_PENDING when the request was queued, else the status it was completed with.
NTSTATUS QueueIoctl(PDEVICE_OBJECT PortDeviceObject, PIRP Irp, KIRQL Irql);

// A purge that ends without being run no longer marks the reads issued meanwhile as issued
// after a purge.
VOID ForgetUnrunPurge(PPORT_EXTENSION Port, PIRP Irp);

// Cancel routine of a queued request; entered holding the cancel spin lock.
VOID NTAPI CancelQueuedIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
