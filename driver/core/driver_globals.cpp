// Definitions of the driver-wide variables, with their load-time values. DriverEntry sets them
// again, so a second load in the same image starts from the same state.
#include "core/driver_globals.h"

PDRIVER_OBJECT gDriverObject;
CHAR gDriverName[DRIVER_NAME_SIZE];
UNICODE_STRING gServicePath;
VENDOR_CONFIG gVendorConfig;
volatile ULONG gDebugMask = 0x30000074;
volatile ULONG gDebugLevel = 4;
volatile ULONG gDriverResident;
LONG gModemType = -1;
CHAR gPortList[PORT_LIST_SIZE];
PDEVICE_LIST_NODE gDeviceList;
KSPIN_LOCK gDeviceListLock;
KEVENT gAddDeviceEvent;
volatile BOOLEAN gAddDeviceInProgress;

volatile LONG gDeviceNumber;
BOOLEAN gDeviceListLockReady;
