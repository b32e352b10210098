// Driver-wide state shared by every port, one instance per loaded driver.
#pragma once

#include "core/port_extension.h"
#include "core/shared_field.h"
#include "platform/kernel.h"
#include "usb/vendor_config.h"

#define DRIVER_VERSION_TEXT "2.0.2.4X"
#define DRIVER_NAME_SIZE 256
#define PORT_LIST_SIZE 256

// Pool tag of every allocation: "Wdm ".
#define YOX_POOL_TAG 0x206D6457

// Declarations only; the definitions, with their load-time values, are in driver_globals.cpp.
// The check below takes extern declarations for definitions.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
extern PDRIVER_OBJECT gDriverObject;        // this driver, recorded at entry
extern CHAR gDriverName[DRIVER_NAME_SIZE];  // service name, or "yox_unknown"
extern UNICODE_STRING gServicePath;         // the service key path, own buffer
extern VENDOR_CONFIG gVendorConfig;         // configuration of the device added last
// Written by add-device and by every InterruptThread's registry poll, read everywhere: through
// the shared-field accessors.
extern volatile ULONG gDebugMask;
extern volatile ULONG gDebugLevel;      // low four bits of gDebugMask
extern volatile ULONG gDriverResident;  // keeps removed ports alive, admits requests
extern LONG gModemType;                 // modem type of the device configured last, -1 none
extern CHAR gPortList[PORT_LIST_SIZE];  // "COM5,6,12"
extern PDEVICE_LIST_NODE gDeviceList;   // port device objects, in creation order
extern KSPIN_LOCK gDeviceListLock;
extern KEVENT gAddDeviceEvent;  // auto-reset: AddDevice against port removal
extern volatile BOOLEAN gAddDeviceInProgress;

extern volatile LONG gDeviceNumber;   // last number tried for \Device\M417S<n>
extern BOOLEAN gDeviceListLockReady;  // gDeviceListLock has been initialised
// NOLINTEND(bugprone-dynamic-static-initializers)

// Messages other than the banners go out only when debug output is on.
#define YOX_TRACE(...)                           \
    do {                                         \
        if (ReadSharedUlong(&gDebugLevel) > 0) { \
            DbgPrint(__VA_ARGS__);               \
        }                                        \
    } while (0)
