// The end of a write record: error accounting, completion of its request and SERIAL_EV_TXEMPTY.
#include "core/device_flags.h"
#include "core/lock_at_irql.h"
#include "core/shared_field.h"
#include "data/write_internal.h"
#include "data/yoxwt.h"
#include "serial/modem_status.h"

// With WriteLock held. TRUE when the status declares the port's device gone: too many data
// errors in a row (unless the port is told to carry on), or the bus saying so.
static BOOLEAN AccountWriteStatus(PPORT_EXTENSION Port, NTSTATUS Status) {
    switch (Status) {
        case STATUS_SUCCESS:
            Port->ulTxErrorCount = 0;
            return FALSE;
        case STATUS_DEVICE_DATA_ERROR:
            Port->ulTxErrorCount++;
            if (Port->ulTxErrorCount > Port->NumOfRetriesOnError && !Port->ContinueOnDataError) {
                Port->ulTxErrorCount = Port->NumOfRetriesOnError;
                return TRUE;
            }
            return FALSE;
        case STATUS_DELETE_PENDING:
            return TRUE;
        default:
            return FALSE;
    }
}

// With WriteLock held, for a request whose record ends with Status.
static VOID EndWriteRequest(PPORT_EXTENSION Port, PREQUEST_RECORD Record, NTSTATUS Status) {
    PIRP irp = Record->pIrp;
    // CancelWrite leaves the request of a record marked bCancelled to us.
    if (IoSetCancelRoutine(irp, NULL) != NULL || Record->bCancelled ||
        WRITE_HANDOFF_SLOT(irp) == WRITE_HANDOFF_CANCEL_SEEN) {
        HandWriteToCompletion(Port, Record, Status);
        return;
    }
    // A cancel took the routine and has not reached WriteLock yet: it will find no record, so
    // leave it the finished request to complete.
    Record->pIrp = NULL;
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = WriteBytesTaken(Record);
    WRITE_HANDOFF_SLOT(irp) = WRITE_HANDOFF_FINISHED;
}

NTSTATUS FinishWriteItem(PREQUEST_RECORD Record) {
    PPORT_EXTENSION port = PortExtension(Record->pPortDevice);
    const NTSTATUS status = Record->ntStatus;
    const KIRQL irql = KeGetCurrentIrql();
    const KIRQL oldIrql = AcquireLockAtIrql(&port->WriteLock, irql);

    const BOOLEAN deviceGone = AccountWriteStatus(port, status);
    if (Record->pIrp != NULL) {
        StopItemTimer(Record);
        EndWriteRequest(port, Record, status);
    }
    UnlinkRequest(Record, &port->pWriteCurrent);
    // Nothing queued and nothing else in transmission.
    const BOOLEAN queueEmpty = (BOOLEAN)(port->pWriteQueue == NULL && port->pWriteCurrent == NULL);
    ReleaseLockAtIrql(&port->WriteLock, irql, oldIrql);

    if (deviceGone) {
        // Records still to send end without reaching the device; later writes are refused.
        ChangeDeviceFlags(port, 0, DEVFLAG_CONFIGURED);
        WriteSharedUchar(&port->bDeviceRemoved, TRUE);
    }
    if (queueEmpty) {
        UpdateModemStatus(port, SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY, FALSE);
    }
    return status;
}
