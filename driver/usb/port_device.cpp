// Creating a port device: its number and name, the link from the port name, the serial-port
// map entry, and the whole device context with its buffers and synchronisation objects.
#include "usb/port_device.h"

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "core/port_teardown.h"
#include "core/shared_field.h"
#include "data/l2_descriptor.h"
#include "data/ring_buffer.h"
#include "serial/serial_records.h"

#define WRITE_STAGING_SIZE 4096

static VOID FreeWorkString(PUNICODE_STRING String) {
    if (String->Buffer != NULL) {
        ExFreePool(String->Buffer);
        String->Buffer = NULL;
    }
    String->Length = 0;
    String->MaximumLength = 0;
}

// "\Device\M417S<n>" for the next number.
static NTSTATUS BuildDeviceName(PUNICODE_STRING Base, PUNICODE_STRING Number, PUNICODE_STRING Name,
                                PUNICODE_STRING MapEntry) {
    ULONG n = (ULONG)InterlockedIncrement(&gDeviceNumber);
    Number->Length = 0;
    Name->Length = 0;
    MapEntry->Length = 0;
    NTSTATUS status = RtlIntegerToUnicodeString(n, 10, Number);
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(Name, Base);
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(Name, Number);
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeToString(MapEntry, L"\\Device\\");
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(MapEntry, Name);
    }
    return status;
}

static VOID CopyVendorConfig(PPORT_EXTENSION Port) {
    Port->ContinueOnOverflow = gVendorConfig.ContinueOnOverflow;
    Port->ContinueOnDataError = gVendorConfig.ContinueOnDataError;
    Port->RetryOnTxError = gVendorConfig.RetryOnTxError;
    Port->NoTimeoutOnCtlReq = gVendorConfig.NoTimeoutOnCtlReq;
    Port->MinInPktSize = gVendorConfig.MinInPktSize;
    Port->WriteUnitSize = gVendorConfig.WriteUnitSize;
    Port->InternalReadBufSize = gVendorConfig.InternalReadBufSize;
    Port->NumOfRetriesOnError = gVendorConfig.NumOfRetriesOnError;
    Port->MaxPipeXferSize = gVendorConfig.MaxPipeXferSize;
    Port->NumberOfL2Buffers = gVendorConfig.NumberOfL2Buffers;
    Port->ulInTransfers = gVendorConfig.InTransfers;
    Port->ulOutTransfers = gVendorConfig.OutTransfers;
}

static NTSTATUS AllocatePortBuffers(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);

    Port->pWriteStaging =
        (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, WRITE_STAGING_SIZE, YOX_POOL_TAG);
    if (Port->pWriteStaging == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlFillMemory(Port->pWriteStaging, WRITE_STAGING_SIZE, 0xFF);
    Port->ulWriteStagingSize = WRITE_STAGING_SIZE;

    // Without room for the whole ring, half of it.
    Port->pRingBuffer =
        (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Port->InternalReadBufSize + 2, YOX_POOL_TAG);
    if (Port->pRingBuffer == NULL) {
        Port->InternalReadBufSize /= 2;
        Port->pRingBuffer = (PUCHAR)ExAllocatePoolWithTag(
            NonPagedPool, Port->InternalReadBufSize + 2, YOX_POOL_TAG);
        if (Port->pRingBuffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    SIZE_T descriptors = Port->NumberOfL2Buffers * sizeof(L2_DESCRIPTOR);
    Port->pL2Descriptors =
        (PL2_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, descriptors, YOX_POOL_TAG);
    if (Port->pL2Descriptors == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Port->pL2Descriptors, descriptors);
    NTSTATUS status = AllocateL2Buffers(Port);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AllocateSerialRecords(PortDeviceObject);
}

static VOID InitializePortObjects(PPORT_EXTENSION Port) {
    KeInitializeMutex(&Port->DeviceMutex, 1);
    KeInitializeSpinLock(&Port->IoctlLock);
    KeInitializeSpinLock(&Port->ReadLock);
    KeInitializeSpinLock(&Port->WriteLock);
    KeInitializeSpinLock(&Port->WaitLock);

    KeInitializeEvent(&Port->DispatchGate, SynchronizationEvent, TRUE);
    KeSetEvent(&Port->DispatchGate, IO_NO_INCREMENT, FALSE);
    KeInitializeEvent(&Port->DelayEvent, SynchronizationEvent, TRUE);
    KeInitializeEvent(&Port->ReadThreadStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Port->L2StartedEvent, SynchronizationEvent, FALSE);

    PKEVENT notificationEvents[] = {
        &Port->IntStopEvent,        &Port->IntIrpDoneEvent,      &Port->IntSuspendEvent,
        &Port->IntResumeEvent,      &Port->IntSuspendAckEvent,   &Port->IntThreadExitEvent,
        &Port->WriteStopEvent,      &Port->WriteQueuedEvent,     &Port->TxDoneEvent,
        &Port->TxAbortEvent,        &Port->WriteThreadExitEvent, &Port->ReadStopEvent,
        &Port->ReadKickEvent,       &Port->L2DataEvent,          &Port->ReadPurgeEvent,
        &Port->ReadDataReadyEvent,  &Port->ReadThreadExitEvent,  &Port->PurgeDoneEvent,
        &Port->L2StopEvent,         &Port->L2KickEvent,          &Port->L2DoneEvent,
        &Port->L2ResetEvent,        &Port->L2ResetDoneEvent,     &Port->L2ThreadExitEvent,
        &Port->ReadCompletionEvent, &Port->WriteCompletionEvent, &Port->CancelledIoctlEvent,
        &Port->WaitCompletionEvent, &Port->IoctlQueuedEvent,     &Port->DispatchStopEvent,
        &Port->DispatchExitEvent,   &Port->IntStartedEvent,      &Port->WriteStartedEvent,
    };
    for (ULONG i = 0; i < sizeof(notificationEvents) / sizeof(notificationEvents[0]); i++) {
        KeInitializeEvent(notificationEvents[i], NotificationEvent, FALSE);
    }

    // Wait lists, in priority order. InterruptThread puts its own poll event first.
    Port->apDispatchEvents[0] = &Port->DispatchStopEvent;
    Port->apDispatchEvents[1] = &Port->IoctlQueuedEvent;
    Port->apIntThreadEvents[0] = NULL;
    Port->apIntThreadEvents[1] = &Port->IntStopEvent;
    Port->apIntThreadEvents[2] = &Port->IntIrpDoneEvent;
    Port->apIntThreadEvents[3] = &Port->IntSuspendEvent;
    Port->apIntThreadEvents[4] = &Port->IntResumeEvent;
    Port->apIntThreadEvents[5] = &Port->ReadCompletionEvent;
    Port->apIntThreadEvents[6] = &Port->WriteCompletionEvent;
    Port->apIntThreadEvents[7] = &Port->CancelledIoctlEvent;
    Port->apIntThreadEvents[8] = &Port->WaitCompletionEvent;
    Port->apWriteEvents[0] = &Port->WriteStopEvent;
    Port->apWriteEvents[1] = &Port->WriteQueuedEvent;
    Port->apWriteEvents[2] = &Port->TxDoneEvent;
    Port->apWriteEvents[3] = &Port->TxAbortEvent;
    Port->apReadEvents[0] = &Port->ReadStopEvent;
    Port->apReadEvents[1] = &Port->ReadKickEvent;
    Port->apReadEvents[2] = &Port->L2DataEvent;
    Port->apReadEvents[3] = &Port->ReadPurgeEvent;
    Port->apReadEvents[4] = &Port->ReadDataReadyEvent;
    Port->apL2Events[0] = &Port->L2StopEvent;
    Port->apL2Events[1] = &Port->L2KickEvent;
    Port->apL2Events[2] = &Port->L2DoneEvent;
    Port->apL2Events[3] = &Port->L2ResetEvent;

    InitializeListHead(&Port->ReadCompletionList);
    InitializeListHead(&Port->WriteCompletionList);
    InitializeListHead(&Port->CancelledIoctlList);
    InitializeListHead(&Port->WaitCompletionList);
    InitializeListHead(&Port->IoctlQueue);

    Port->hInterruptThread = NULL;
    Port->hReadThread = NULL;
    Port->hL2Thread = NULL;
    Port->hWriteThread = NULL;
    Port->hDispatchThread = NULL;
    Port->pInterruptThread = NULL;
    Port->pReadThread = NULL;
    Port->pL2Thread = NULL;
    Port->pWriteThread = NULL;
    Port->pDispatchThread = NULL;
    WriteSharedUshort(&Port->usDeviceFlags, 0);
    WriteSharedUchar(&Port->bDeviceRemoved, FALSE);
    WriteSharedUchar(&Port->bRemovePending, FALSE);
}

PDEVICE_OBJECT PnPAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PUNICODE_STRING PortName, PCSTR AnsiPortName) {
    UNICODE_STRING portName = *PortName;
    PortName->Buffer = NULL;
    PortName->Length = 0;
    PortName->MaximumLength = 0;

    UNICODE_STRING nameBase = {0, 0, NULL};
    UNICODE_STRING number = {0, 0, NULL};
    UNICODE_STRING deviceName = {0, 0, NULL};
    UNICODE_STRING mapEntry = {0, 0, NULL};
    UNICODE_STRING link = {0, 0, NULL};
    PDEVICE_OBJECT portDeviceObject = NULL;
    BOOLEAN linkCreated = FALSE;
    BOOLEAN mapEntryWritten = FALSE;
    NTSTATUS status;

    if (!NT_SUCCESS(AllocStringBuffer(&nameBase, WORK_STRING_SIZE)) ||
        !NT_SUCCESS(AllocStringBuffer(&number, WORK_STRING_SIZE)) ||
        !NT_SUCCESS(AllocStringBuffer(&deviceName, WORK_STRING_SIZE)) ||
        !NT_SUCCESS(AllocStringBuffer(&mapEntry, WORK_STRING_SIZE)) ||
        !NT_SUCCESS(AllocStringBuffer(&link, WORK_STRING_SIZE))) {
        goto done;
    }
    RtlAppendUnicodeToString(&nameBase, L"M417S");

    // Numbers once tried are never tried again, also when the name was taken.
    for (;;) {
        if (!NT_SUCCESS(BuildDeviceName(&nameBase, &number, &deviceName, &mapEntry))) {
            goto done;
        }
        status = IoCreateDevice(DriverObject, sizeof(PORT_EXTENSION), &mapEntry,
                                FILE_DEVICE_SERIAL_PORT, 0, FALSE, &portDeviceObject);
        if (NT_SUCCESS(status)) {
            break;
        }
        portDeviceObject = NULL;
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            goto done;
        }
    }
    portDeviceObject->Flags |= DO_BUFFERED_IO;
    portDeviceObject->Flags &= ~DO_EXCLUSIVE;

    status = RtlAppendUnicodeToString(&link, L"\\??\\");
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(&link, &portName);
    }
    if (NT_SUCCESS(status)) {
        status = IoCreateUnprotectedSymbolicLink(&link, &mapEntry);
    }
    if (!NT_SUCCESS(status)) {
        goto fail;
    }
    linkCreated = TRUE;

    // The port name's buffer holds its terminating NUL just after the text.
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", mapEntry.Buffer, REG_SZ,
                                   portName.Buffer, portName.Length + sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        goto fail;
    }
    mapEntryWritten = TRUE;

    {
        PPORT_EXTENSION Port = PortExtension(portDeviceObject);
        RtlZeroMemory(Port, sizeof(PORT_EXTENSION));
        Port->PhysicalDeviceObject = PhysicalDeviceObject;
        for (ULONG i = 0; i < PORT_NAME_ANSI_SIZE - 1 && AnsiPortName[i] != '\0'; i++) {
            Port->szPortName[i] = AnsiPortName[i];
        }
        Port->PortDeviceObject = portDeviceObject;
        Port->bLinkCreated = TRUE;
        CopyVendorConfig(Port);
        // No pipe is known until the device is configured.
        Port->ucBulkOutPipe = PORT_NO_PIPE;
        Port->ucBulkInPipe = PORT_NO_PIPE;
        Port->ucInterruptPipe = PORT_NO_PIPE;

        if (!NT_SUCCESS(AllocatePortBuffers(portDeviceObject))) {
            FreePortBuffers(Port);
            goto fail;
        }

        Port->ucUnprotectedLink = link;
        link.Buffer = NULL;
        Port->ucDeviceMapEntry = mapEntry;
        mapEntry.Buffer = NULL;
        Port->ucPortName = portName;
        portName.Buffer = NULL;
        ResetRing(Port);
        WriteSharedUlong(&Port->ulWaitMask, 0xFFFF);
        Port->usModemStatus = 0;
        Port->pWaitOnMaskIrp = NULL;
        Port->pNotifyIrp = NULL;
        Port->ulRingMark80 = Port->InternalReadBufSize * 4 / 5;
        Port->ulRingMark90 = Port->InternalReadBufSize * 9 / 10;

        InitializePortObjects(Port);
        IoInitializeRemoveLock(&Port->RemoveLock, 0, 0, 0);
        Port->pRemoveLock = &Port->RemoveLock;
    }

    portDeviceObject->Flags |= DO_POWER_PAGABLE;
    portDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    goto done;

fail:
    // The names go with the device object, so the port name can be used again at once.
    if (mapEntryWritten) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", mapEntry.Buffer);
    }
    if (linkCreated) {
        IoDeleteSymbolicLink(&link);
    }
    IoDeleteDevice(portDeviceObject);
    portDeviceObject = NULL;

done:
    FreeWorkString(&nameBase);
    FreeWorkString(&number);
    FreeWorkString(&deviceName);
    FreeWorkString(&mapEntry);
    FreeWorkString(&link);
    FreeWorkString(&portName);
    return portDeviceObject;
}
