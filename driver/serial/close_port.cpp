// The actions of a close.
#include "core/device_flags.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "data/yoxrd.h"
#include "data/yoxwt.h"
#include "serial/control_lines.h"
#include "serial/port_open.h"
#include "serial/wait_mask.h"

NTSTATUS ClosePort(PPORT_EXTENSION Port) {
    DropControlLines(Port, FALSE);
    StopReadThread(Port);
    StopWriteThread(Port);
    ChangeDeviceFlags(Port, 0, DEVFLAG_OPEN);
    WriteSharedUchar(&Port->bPortOpen, FALSE);
    SetWaitsEnded(Port, TRUE);
    CancelPendingWaitOnMask(Port);
    CancelPendingNotify(Port);
    FlushQueuedRequests(Port);
    // The stored settings (line coding, timeouts, flow control, characters, statistics, wait
    // mask) survive the close.
    return STATUS_SUCCESS;
}
