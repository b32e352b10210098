// The device context of a port (PORT_EXTENSION, the extension of the named port device object)
// and the small extension of a function device object (FDO_EXTENSION), with the state bits and
// the chain and list nodes that bind them.
#pragma once

#include "core/shared_field.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "platform/usb.h"
#include "serial/line_coding.h"

// Modem types, decided when the device is configured.
#define MODEMTYPE_NONE 0
#define MODEMTYPE_CDC 2     // bulk pipes and an interrupt pipe
#define MODEMTYPE_SERIAL 3  // bulk pipes only

// usDeviceFlags. The port is ready when DEVFLAG_CONFIGURED and DEVFLAG_STARTED are both set.
#define DEVFLAG_CONFIGURED 0x0001
#define DEVFLAG_STARTED 0x0004
#define DEVFLAG_STOPPED 0x0008
#define DEVFLAG_REMOVE_PENDING 0x0010
#define DEVFLAG_STATUS_RESET 0x0020
#define DEVFLAG_OPEN 0x0040
#define DEVFLAG_REMOVED 0x0100

#define DEVFLAG_READY (DEVFLAG_CONFIGURED | DEVFLAG_STARTED)

// Interface slots of pInterfaceInfo, indexed by interface number.
#define PORT_MAX_INTERFACES 8

// "No pipe" in ucBulkOutPipe, ucBulkInPipe and ucInterruptPipe.
#define PORT_NO_PIPE 0xFF

// Lengths of the wait lists of the per-port threads.
#define DISPATCH_THREAD_EVENTS 2
#define INT_THREAD_EVENTS 9
#define WRITE_THREAD_EVENTS 4
// Most bulk-out transfers WriteThread keeps in flight (YoxDriverOutTransfers).
#define WRITE_MAX_TRANSFERS 8
#define READ_THREAD_EVENTS 5
#define L2_THREAD_EVENTS 4

// 15 characters and a NUL.
#define PORT_NAME_ANSI_SIZE 16

// Records defined by the data path.
struct REQUEST_RECORD;
typedef REQUEST_RECORD* PREQUEST_RECORD;
struct L2_DESCRIPTOR;
typedef L2_DESCRIPTOR* PL2_DESCRIPTOR;

// One FDO bound to a port and not yet removed.
struct FDO_NODE {
    PDEVICE_OBJECT FunctionDeviceObject;
    FDO_NODE* pNext;
};
typedef FDO_NODE* PFDO_NODE;

// One port device object in gDeviceList.
struct DEVICE_LIST_NODE {
    PDEVICE_OBJECT PortDeviceObject;
    DEVICE_LIST_NODE* pNext;
};
typedef DEVICE_LIST_NODE* PDEVICE_LIST_NODE;

// The first two fields have the order and meaning of PORT_EXTENSION's, so code that holds only
// a device object can find the lower device object without knowing which kind it has.
struct FDO_EXTENSION {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT FunctionDeviceObject;  // the FDO itself
    PDEVICE_OBJECT PortDeviceObject;      // the port it is bound to
};
typedef FDO_EXTENSION* PFDO_EXTENSION;

struct PORT_EXTENSION {
    // Binding to the USB device.
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;  // null until an FDO was bound
    PDEVICE_OBJECT PortDeviceObject;   // the port device object itself
    PDEVICE_OBJECT
    FunctionDeviceObject;  // cleared under IoctlLock, resolved without: shared_field.h
    PFDO_NODE FdoChain;

    IO_REMOVE_LOCK RemoveLock;
    PIO_REMOVE_LOCK pRemoveLock;

    // USB configuration.
    PUSB_DEVICE_DESCRIPTOR pDeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR pConfigDescriptor;
    PUSBD_INTERFACE_INFORMATION pInterfaceInfo[PORT_MAX_INTERFACES];
    USHORT usCommInterface;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;

    KMUTEX DeviceMutex;

    // Open state and the read-timeout classification, read by the data path without a lock:
    // through shared_field.h only (the four share one word).
    BOOLEAN bPortOpen;
    UCHAR ucReadTimeoutMode;
    BOOLEAN bIntervalTimeoutOnly;
    BOOLEAN bFirstByteWait;

    // Requests waiting to be completed by InterruptThread, linked through
    // Irp->Tail.Overlay.ListEntry.
    LIST_ENTRY ReadCompletionList;
    LIST_ENTRY WriteCompletionList;
    LIST_ENTRY CancelledIoctlList;
    LIST_ENTRY WaitCompletionList;

    LIST_ENTRY IoctlQueue;  // device-control requests waiting for DispatchThread
    PIRP pCurrentIoctl;     // the request DispatchThread runs, or null

    // Pipes and lines.
    PUCHAR pInterruptBuffer;
    ULONG ulInterruptBufferSize;   // bytes of pInterruptBuffer; 0 when unknown
    ULONG ulIgnoredNotifications;  // interrupt transfers too short to be a SERIAL_STATE
    UCHAR ucBulkOutPipe;
    UCHAR ucBulkInPipe;
    UCHAR ucInterruptPipe;
    UCHAR ucInterruptInterface;
    UCHAR ucDataInterface;
    UCHAR ucControlLines;  // bit 0 DTR, bit 1 RTS
    UCHAR ucEscapeChar;    // recorded by IOCTL_SERIAL_LSRMST_INSERT
    UCHAR ucModemStatusReg;

    // The six serial records.
    PSERIALPERF_STATS pPerfStats;
    PSERIAL_COMMPROP pCommProp;
    PSERIAL_STATUS pCommStatus;
    PSERIAL_HANDFLOW pHandFlow;
    PSERIAL_TIMEOUTS pTimeouts;
    PSERIAL_CHARS pSpecialChars;

    // Wait-on-mask.
    ULONG ulWaitMask;  // written under WaitLock, read by the read path without it: shared_field.h
    PIRP pWaitOnMaskIrp;
    PIRP pNotifyIrp;
    // Set by the handle's cleanup or close, cleared by the next open, under WaitLock: a wait
    // still queued behind other requests when its handle went must not pend, since nothing
    // would ever cancel it and the handle's close would wait for it for ever.
    BOOLEAN bWaitsEnded;

    KEVENT DelayEvent;  // never signalled: only timed waits use it

    UCHAR ucModemType;
    LINE_CODING StoredLineCoding;
    BOOLEAN bLineCodingStored;
    USHORT usModemStatus;  // line states and event history, SERIAL_EV_ layout

    KSPIN_LOCK IoctlLock;
    KSPIN_LOCK ReadLock;
    KSPIN_LOCK WriteLock;
    KSPIN_LOCK WaitLock;

    USHORT usDeviceFlags;  // DEVFLAG_; read without a lock, so through shared_field.h only

    // Names.
    UNICODE_STRING ucUnprotectedLink;  // \??\<port name>
    UNICODE_STRING ucDeviceMapEntry;   // \Device\M417S<n>
    UNICODE_STRING ucPortName;
    CHAR szPortName[PORT_NAME_ANSI_SIZE];
    BOOLEAN bLinkCreated;

    // Sizes and the ring buffer.
    ULONG ulWriteUnit;
    ULONG InternalReadBufSize;
    ULONG ulRingMark80;
    ULONG ulRingMark90;
    volatile LONG lPurgePending;  // changed only by interlocked exchange
    PUCHAR pRingBuffer;
    PUCHAR pRingRead;
    PUCHAR pRingWrite;
    KEVENT DispatchGate;  // auto-reset: one create, close, cleanup or PnP operation at a time

    // Wait lists of the per-port threads, in priority order.
    PVOID apL2Events[L2_THREAD_EVENTS];
    PVOID apReadEvents[READ_THREAD_EVENTS];
    PVOID apWriteEvents[WRITE_THREAD_EVENTS];
    PVOID apIntThreadEvents[INT_THREAD_EVENTS];
    PVOID apDispatchEvents[DISPATCH_THREAD_EVENTS];

    // InterruptThread.
    KEVENT IntStopEvent;
    KEVENT IntIrpDoneEvent;
    KEVENT IntSuspendEvent;
    KEVENT IntResumeEvent;
    KEVENT IntSuspendAckEvent;
    KEVENT IntThreadExitEvent;
    // WriteThread.
    KEVENT WriteStopEvent;
    KEVENT WriteQueuedEvent;
    KEVENT TxDoneEvent;
    KEVENT TxAbortEvent;
    KEVENT WriteThreadExitEvent;
    // ReadThread.
    KEVENT ReadStopEvent;
    KEVENT ReadKickEvent;
    KEVENT L2DataEvent;
    KEVENT ReadPurgeEvent;
    KEVENT ReadDataReadyEvent;
    KEVENT ReadThreadStartedEvent;  // auto-reset
    KEVENT ReadThreadExitEvent;
    KEVENT PurgeDoneEvent;
    // L2Thread.
    KEVENT L2StopEvent;
    KEVENT L2KickEvent;
    KEVENT L2DoneEvent;
    KEVENT L2ResetEvent;
    KEVENT L2ResetDoneEvent;
    KEVENT L2StartedEvent;  // auto-reset
    KEVENT L2ThreadExitEvent;
    // Completion lists and DispatchThread.
    KEVENT ReadCompletionEvent;
    KEVENT WriteCompletionEvent;
    KEVENT CancelledIoctlEvent;
    KEVENT WaitCompletionEvent;
    KEVENT IoctlQueuedEvent;
    KEVENT DispatchStopEvent;
    KEVENT DispatchExitEvent;

    // Read by every path without a lock: through shared_field.h only (they share one word).
    BOOLEAN bDeviceRemoved;  // the USB device is known to be gone
    BOOLEAN bRemovePending;  // removal was announced

    // Thread handles, kept only while the thread is being created, then the thread objects.
    HANDLE hInterruptThread;
    HANDLE hReadThread;
    HANDLE hL2Thread;
    HANDLE hWriteThread;
    HANDLE hDispatchThread;
    PKTHREAD pInterruptThread;
    PKTHREAD pReadThread;
    PKTHREAD pL2Thread;
    PKTHREAD pWriteThread;
    PKTHREAD pDispatchThread;

    // Data path.
    PREQUEST_RECORD pReadQueue;
    PREQUEST_RECORD pWriteQueue;
    PREQUEST_RECORD pReadCurrent;
    PREQUEST_RECORD pWriteCurrent;
    BOOLEAN bRxItemActive;
    BOOLEAN bTxBusy;
    BOOLEAN bRingEmpty;
    BOOLEAN bReadStopping;
    PL2_DESCRIPTOR pL2Descriptors;
    ULONG ulL2FillIndex;   // written by L2Thread, read by ReadThread: interlocked
    ULONG ulL2DrainIndex;  // ReadThread's alone
    // Bulk-in transfers L2Thread keeps in flight (YoxDriverInTransfers), and the bytes those in
    // flight may still bring, which L2Thread publishes for ReadThread's gate: interlocked.
    ULONG ulInTransfers;
    volatile LONG lL2InFlightBytes;
    // Consecutive data passes that ended with a data error or not-ready, under ReadLock. Per
    // port, so that a flaky device never declares another port's device gone.
    LONG lRxErrorCount;
    // Set with lRxErrorCount when the errors declare the device gone; ReadThread takes
    // DEVFLAG_CONFIGURED away for it once ReadLock is released.
    BOOLEAN bRxDeviceFailed;
    BOOLEAN bMdlmGuidMatched;
    BOOLEAN bMdlmDetailCaps;
    BOOLEAN bVendorMode;  // the device acknowledged the framed-write mode
    PUCHAR pWriteStaging;
    ULONG ulWriteStagingSize;
    // Consecutive write records that ended with STATUS_DEVICE_DATA_ERROR, under WriteLock. Per
    // port, so that one flaky device never counts against another.
    ULONG ulTxErrorCount;
    BOOLEAN bPortReused;  // taken over by a later device with the same port name

    // The port's copy of the configuration, taken when the port device was created.
    BOOLEAN ContinueOnOverflow;
    BOOLEAN ContinueOnDataError;
    BOOLEAN RetryOnTxError;
    BOOLEAN NoTimeoutOnCtlReq;
    USHORT MinInPktSize;
    USHORT WriteUnitSize;
    ULONG NumOfRetriesOnError;
    ULONG MaxPipeXferSize;
    ULONG NumberOfL2Buffers;
    ULONG ulOutTransfers;  // bulk-out transfers in flight, 1 to WRITE_MAX_TRANSFERS

    // Counters, changed with interlocked operations.
    volatile LONG ulReadRecords;
    volatile LONG ulWriteRecords;
    volatile LONG ulDispatchRefs;
    volatile LONG ulReadRefs;
    volatile LONG ulWriteRefs;

    // Start and stop guards of the per-port threads, taken by interlocked exchange so that two
    // callers never both believe they own the start or the stop.
    volatile LONG bDispatchThreadStopping;
    volatile LONG bInterruptThreadStopping;
    volatile LONG bWriteThreadStarting;
    volatile LONG bWriteThreadStopping;
    volatile LONG bReadThreadStarting;
    volatile LONG bReadThreadStopping;
    volatile LONG bDispatchThreadStarting;

    // Set by InterruptThread and WriteThread once they have set themselves up, so that their
    // creator knows a thread that ends at once from one that runs (notification events).
    KEVENT IntStartedEvent;
    KEVENT WriteStartedEvent;
};
typedef PORT_EXTENSION* PPORT_EXTENSION;

#define PORT_IS_READY(Port) \
    ((ReadSharedUshort(&(Port)->usDeviceFlags) & DEVFLAG_READY) == DEVFLAG_READY)

static_assert(FIELD_OFFSET(FDO_EXTENSION, LowerDeviceObject) ==
                  FIELD_OFFSET(PORT_EXTENSION, LowerDeviceObject),
              "the lower device object is found the same way in both extensions");

// FunctionDeviceObject changes under IoctlLock and is resolved without it (shared_field.h).
FORCEINLINE PDEVICE_OBJECT CurrentFdo(PPORT_EXTENSION Port) {
    return (PDEVICE_OBJECT)ReadSharedPointer((PVOID volatile*)&Port->FunctionDeviceObject);
}
FORCEINLINE VOID SetCurrentFdo(PPORT_EXTENSION Port, PDEVICE_OBJECT Fdo) {
    WriteSharedPointer((PVOID volatile*)&Port->FunctionDeviceObject, Fdo);
}

// The extension of a port device object or FDO of this driver.
FORCEINLINE PPORT_EXTENSION PortExtension(PDEVICE_OBJECT PortDeviceObject) {
    return (PPORT_EXTENSION)PortDeviceObject->DeviceExtension;
}
FORCEINLINE PFDO_EXTENSION FdoExtension(PDEVICE_OBJECT FunctionDeviceObject) {
    return (PFDO_EXTENSION)FunctionDeviceObject->DeviceExtension;
}
