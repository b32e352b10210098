// Stopping the data path when the device stops or goes away.
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "data/yoxrd.h"
#include "data/yoxwt.h"
#include "serial/modem_status.h"

NTSTATUS StopDataPath(PPORT_EXTENSION Port) {
    if (ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_OPEN) {
        // The application waiting on the line sees DSR drop.
        ReportDsrDrop(Port);
    }
    StopReadThread(Port);
    StopWriteThread(Port);
    return STATUS_SUCCESS;
}
