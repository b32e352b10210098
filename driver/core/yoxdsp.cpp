// The dispatch entries and the routing of every request to its port.
#include "core/yoxdsp.h"

#include "core/completion.h"
#include "core/device_kind.h"
#include "core/device_list.h"
#include "core/dispatch_cases.h"
#include "core/driver_globals.h"
#include "core/ioctl_queue.h"
#include "core/shared_field.h"
#include "platform/serial.h"
#include "serial/serial_handlers.h"
#include "yoxser/ioctl.h"

struct IOCTL_ROUTE {
    ULONG ulCode;
    PSERIAL_HANDLER pfnHandler;
};

// Every device-control code the port serves. WIN2K_DUN_IOCTL is refused apart; a code that is
// not here is refused with STATUS_INVALID_PARAMETER.
static const IOCTL_ROUTE kIoctlRoutes[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, SerialSetBaudRate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, SerialSetQueueSize},
    {IOCTL_SERIAL_SET_LINE_CONTROL, SerialSetLineControl},
    {IOCTL_SERIAL_SET_BREAK_ON, SerialSetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, SerialSetBreakOff},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, SerialImmediateChar},
    {IOCTL_SERIAL_SET_TIMEOUTS, SerialSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, SerialGetTimeouts},
    {IOCTL_SERIAL_SET_DTR, SerialSetDtr},
    {IOCTL_SERIAL_CLR_DTR, SerialClrDtr},
    {IOCTL_SERIAL_RESET_DEVICE, SerialResetDevice},
    {IOCTL_SERIAL_SET_RTS, SerialSetRts},
    {IOCTL_SERIAL_CLR_RTS, SerialClrRts},
    {IOCTL_SERIAL_SET_XOFF, SerialSetXonXoff},
    {IOCTL_SERIAL_SET_XON, SerialSetXonXoff},
    {IOCTL_SERIAL_GET_WAIT_MASK, SerialGetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, SerialSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, SerialWaitOnMask},
    {IOCTL_SERIAL_PURGE, SerialPurge},
    {IOCTL_SERIAL_GET_BAUD_RATE, SerialGetBaudRate},
    {IOCTL_SERIAL_GET_LINE_CONTROL, SerialGetLineControl},
    {IOCTL_SERIAL_GET_CHARS, SerialGetChars},
    {IOCTL_SERIAL_SET_CHARS, SerialSetChars},
    {IOCTL_SERIAL_GET_HANDFLOW, SerialGetHandflow},
    {IOCTL_SERIAL_SET_HANDFLOW, SerialSetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, SerialGetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, SerialGetCommStatus},
    {IOCTL_SERIAL_XOFF_COUNTER, SerialXoffCounter},
    {IOCTL_SERIAL_GET_PROPERTIES, SerialGetProperties},
    {IOCTL_SERIAL_GET_DTRRTS, SerialGetDtrRts},
    {IOCTL_SERIAL_LSRMST_INSERT, SerialLsrMstInsert},
    {IOCTL_SERIAL_GET_STATS, SerialGetStats},
    {IOCTL_SERIAL_CLEAR_STATS, SerialClearStats},
    {IOCTL_ZUBRSER_WAIT_NOTIFY, SerialWaitNotify},
    {IOCTL_ZUBRSER_DRIVER_ID, SerialGetDriverId},
    {IOCTL_YOXSER_GET_SERVICE_KEY, SerialGetServiceKey},
};

static NTSTATUS RouteDeviceControl(PDEVICE_OBJECT PortDeviceObject, PIRP Irp, ULONG Code) {
    if (Code == WIN2K_DUN_IOCTL) {
        return STATUS_NOT_SUPPORTED;
    }
    for (ULONG i = 0; i < sizeof(kIoctlRoutes) / sizeof(kIoctlRoutes[0]); i++) {
        if (kIoctlRoutes[i].ulCode == Code) {
            return kIoctlRoutes[i].pfnHandler(PortDeviceObject, Irp->AssociatedIrp.SystemBuffer,
                                              Irp);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// The internal serial codes are answered without any action.
static NTSTATUS InternalDeviceControlResult(ULONG Code) {
    switch (Code) {
        case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
            return STATUS_SUCCESS;
        case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
        case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
        case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
            return STATUS_NOT_SUPPORTED;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

static BOOLEAN PortAdmitsDeviceControl(PPORT_EXTENSION Port) {
    return (BOOLEAN)(PORT_IS_READY(Port) || ReadSharedUchar(&Port->bPortOpen) ||
                     ReadSharedUlong(&gDriverResident) != 0);
}

// The count drops as the request leaves; the reference itself goes last, once the request is
// completed or passed down: after its release a removal may delete the port device.
static VOID ReleaseDispatchReference(PPORT_EXTENSION Port, PIRP Irp) {
    IoReleaseRemoveLock(Port->pRemoveLock, Irp);
}

PDEVICE_OBJECT LowerDeviceOf(PPORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL) {
        return Port->LowerDeviceObject;
    }
    if (IsPortDeviceObject(DeviceObject)) {
        return PortExtension(DeviceObject)->LowerDeviceObject;
    }
    return FdoExtension(DeviceObject)->LowerDeviceObject;
}

NTSTATUS PassIrpDown(PPORT_EXTENSION Port, PDEVICE_OBJECT LowerDeviceObject, PIRP Irp) {
    if (LowerDeviceObject == NULL) {
        // Nothing below: the port lost its USB device.
        InterlockedDecrement(&Port->ulDispatchRefs);
        CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
        ReleaseDispatchReference(Port, Irp);
        return STATUS_DELETE_PENDING;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    InterlockedDecrement(&Port->ulDispatchRefs);
    NTSTATUS status = IoCallDriver(LowerDeviceObject, Irp);
    ReleaseDispatchReference(Port, Irp);
    return status;
}

NTSTATUS FinishDispatchedIrp(PPORT_EXTENSION Port, PIRP Irp) {
    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN settlesOwnReference = (BOOLEAN)(stack->MajorFunction == IRP_MJ_CREATE ||
                                            (stack->MajorFunction == IRP_MJ_PNP &&
                                             stack->MinorFunction == IRP_MN_REMOVE_DEVICE));
    if (!settlesOwnReference) {
        InterlockedDecrement(&Port->ulDispatchRefs);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    if (!settlesOwnReference) {
        ReleaseDispatchReference(Port, Irp);
    }
    return status;
}

NTSTATUS DispatchIrp(PDEVICE_OBJECT PortDeviceObject, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;

    switch (stack->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL: {
            if (!PortAdmitsDeviceControl(Port)) {
                Irp->IoStatus.Status = STATUS_DELETE_PENDING;
                Irp->IoStatus.Information = 0;
                break;
            }
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = 0;
            NTSTATUS status = RouteDeviceControl(PortDeviceObject, Irp, code);
            if (status == STATUS_PENDING &&
                (code == IOCTL_SERIAL_WAIT_ON_MASK || code == IOCTL_ZUBRSER_WAIT_NOTIFY)) {
                // The handler keeps the request and its reference.
                return STATUS_PENDING;
            }
            Irp->IoStatus.Status = status;
            break;
        }
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (!PORT_IS_READY(Port)) {
                Irp->IoStatus.Status = STATUS_DELETE_PENDING;
                Irp->IoStatus.Information = 0;
                break;
            }
            Irp->IoStatus.Status = InternalDeviceControlResult(code);
            break;
        case IRP_MJ_CREATE:
            return DispatchCreate(Port, DeviceObject, Irp);
        case IRP_MJ_CLOSE:
            return DispatchClose(Port, DeviceObject, Irp);
        case IRP_MJ_CLEANUP:
            return DispatchCleanup(Port, DeviceObject, Irp);
        case IRP_MJ_POWER:
            return DispatchPower(Port, DeviceObject, Irp);
        case IRP_MJ_PNP:
            return DispatchPnp(Port, DeviceObject, Irp);
        default:
            return PassIrpDown(Port, LowerDeviceOf(Port, DeviceObject), Irp);
    }
    return FinishDispatchedIrp(Port, Irp);
}

NTSTATUS NTAPI GenericDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KIRQL irql = KeGetCurrentIrql();
    PDEVICE_OBJECT portDeviceObject = ResolvePortDevice(DeviceObject, irql);
    if (portDeviceObject == NULL) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    PPORT_EXTENSION Port = PortExtension(portDeviceObject);
    if (Port->LowerDeviceObject == NULL) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    // A close gives back the reference its open port has held since the create.
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLOSE) {
        NTSTATUS status = IoAcquireRemoveLock(Port->pRemoveLock, Irp);
        if (!NT_SUCCESS(status)) {
            return CompleteRequest(Irp, status, 0);
        }
        InterlockedIncrement(&Port->ulDispatchRefs);
    }
    return DispatchIrp(portDeviceObject, DeviceObject, Irp);
}

NTSTATUS NTAPI DeviceControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KIRQL irql = KeGetCurrentIrql();
    PDEVICE_OBJECT portDeviceObject = ResolvePortDevice(DeviceObject, irql);
    if (portDeviceObject == NULL) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    PPORT_EXTENSION Port = PortExtension(portDeviceObject);
    // A port that was never bound to a USB device has nowhere to send the handlers' requests.
    if (Port->LowerDeviceObject == NULL) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    NTSTATUS status = IoAcquireRemoveLock(Port->pRemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }
    InterlockedIncrement(&Port->ulDispatchRefs);

    if (!PortAdmitsDeviceControl(Port)) {
        InterlockedDecrement(&Port->ulDispatchRefs);
        CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
        ReleaseDispatchReference(Port, Irp);
        return STATUS_DELETE_PENDING;
    }
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode ==
        IOCTL_SERIAL_PURGE) {
        // Requests that arrive from now on are not the purge's to cancel.
        InterlockedExchange(&Port->lPurgePending, 1);
    }
    return QueueIoctl(portDeviceObject, Irp, irql);
}
