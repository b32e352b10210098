// StartInterruptThread: the first start of a port creates InterruptThread, every later start
// lets its interrupt pipe run again.
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "core/port_thread.h"
#include "serial/interrupt_control.h"
#include "serial/interrupt_thread.h"
#include "yoxser/device_protocol.h"

namespace {

// The interrupt pipe of the configuration, or NULL when there is none.
PUSBD_PIPE_INFORMATION InterruptPipe(PPORT_EXTENSION Port) {
    if (Port->ucInterruptPipe == PORT_NO_PIPE ||
        Port->ucInterruptInterface >= PORT_MAX_INTERFACES) {
        return NULL;
    }
    PUSBD_INTERFACE_INFORMATION Interface = Port->pInterfaceInfo[Port->ucInterruptInterface];
    if (Interface == NULL || Port->ucInterruptPipe >= Interface->NumberOfPipes) {
        return NULL;
    }
    return &Interface->Pipes[Port->ucInterruptPipe];
}

// The receive buffer while no thread owns it.
VOID FreeUnownedBuffer(PPORT_EXTENSION Port) {
    if (Port->pInterruptBuffer != NULL) {
        ExFreePool(Port->pInterruptBuffer);
        Port->pInterruptBuffer = NULL;
    }
    Port->ulInterruptBufferSize = 0;
}

}  // namespace

NTSTATUS ResumeInterruptPipe(PPORT_EXTENSION Port) {
    KeClearEvent(&Port->IntResumeEvent);
    KeSetEvent(&Port->IntResumeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS StartInterruptThread(PDEVICE_OBJECT PortDeviceObject) {
    PPORT_EXTENSION Port = PortExtension(PortDeviceObject);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (PortThreadRecorded(&Port->hInterruptThread, &Port->pInterruptThread)) {
        if (!InterruptThreadEnded(Port)) {
            ResumeInterruptPipe(Port);
            return STATUS_SUCCESS;
        }
        // It ended after a failed start: nothing would complete the port's requests. Forget
        // it and create it anew.
        StopInterruptThread(Port);
    }

    // No thread owns a buffer left from a thread that could not be created or has ended.
    FreeUnownedBuffer(Port);
    PUSBD_PIPE_INFORMATION Pipe = InterruptPipe(Port);
    if (Pipe != NULL) {
        // Never shorter than a SERIAL_STATE notification, whose bitmap is read at offset 8
        // whatever the pipe's packet size.
        ULONG Size = Pipe->MaximumPacketSize;
        if (Size < YOX_CDC_SERIAL_STATE_SIZE) {
            Size = YOX_CDC_SERIAL_STATE_SIZE;
        }
        Port->pInterruptBuffer =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Size, YOX_POOL_TAG));
        if (Port->pInterruptBuffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(Port->pInterruptBuffer, Size);
        Port->ulInterruptBufferSize = Size;
    }

    // Cleared here rather than by the new thread, which could otherwise wipe out a suspend or
    // stop sent before it first runs.
    KeClearEvent(&Port->IntIrpDoneEvent);
    KeClearEvent(&Port->IntStopEvent);
    KeClearEvent(&Port->IntSuspendEvent);
    KeClearEvent(&Port->IntResumeEvent);
    KeClearEvent(&Port->IntSuspendAckEvent);
    KeClearEvent(&Port->IntThreadExitEvent);
    KeClearEvent(&Port->IntStartedEvent);

    NTSTATUS Status =
        StartPortThread(&Port->hInterruptThread, &Port->pInterruptThread, InterruptThread, Port);
    if (!PortThreadRecorded(&Port->hInterruptThread, &Port->pInterruptThread)) {
        FreeUnownedBuffer(Port);
        return Status;
    }
    // The thread is the only one to complete what the other paths put on the completion lists:
    // a port whose thread could not set itself up must not be started, or those requests would
    // never end. So the start waits until the thread runs or has ended.
    PVOID Objects[2] = {&Port->IntStartedEvent, &Port->IntThreadExitEvent};
    if (KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL) !=
        STATUS_WAIT_0) {
        StopInterruptThread(Port);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
