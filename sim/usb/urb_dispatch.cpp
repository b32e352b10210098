// IRP_MJ_INTERNAL_DEVICE_CONTROL on a PDO: IOCTL_INTERNAL_USB_SUBMIT_URB, function by function.
// A URB that is malformed, or aimed at a device that has gone, is refused at once with the
// status a bus driver gives. Every other URB is held and marked pending, and the host controller
// completes it on its own thread: requests that touch the device (transfers, the default pipe's
// requests, configuration, pipe reset) because they take bus time, and abort-pipe because it
// ends only after the transfers it aborts. Only the frame number, which is the host's own
// answer, completes in the dispatch.
#include "sim/usb/configuration.hpp"
#include "sim/usb/control_requests.hpp"
#include "sim/usb/default_pipe.hpp"
#include "sim/usb/transfer_buffer.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/timeline.hpp"

namespace yox::usb::detail {
namespace {

// A device's refusal of a submission, as the bus reports it; a refusal without a failure is
// still one.
UrbResult RefusalFor(devices::Outcome outcome) {
    const UrbResult r = ResultFor(outcome);
    return r == kUrbSuccess ? ResultFor(USBD_STATUS_REQUEST_FAILED) : r;
}

// Ends a dispatch: refused at once, or held for the host controller.
NTSTATUS Conclude(BusDevice& device, PIRP irp, PURB urb, std::optional<UrbResult> refusal) {
    if (refusal) {
        return Refuse(irp, urb, *refusal);
    }
    WakeHostController(device);
    return STATUS_PENDING;
}

NTSTATUS SubmitTransfer(BusDevice& device, PIRP irp, PURB urb) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return Refuse(irp, urb, kUrbInvalidParameter);
    }
    std::optional<UrbResult> refusal;
    {
        DeviceLock lock(device);
        refusal = [&]() -> std::optional<UrbResult> {
            if (device.gone || device.removed) {
                return kUrbDeviceGone;
            }
            Pipe* pipe = device.FindPipe(t.PipeHandle);
            if (pipe == nullptr) {
                return kUrbInvalidPipe;
            }
            if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) {
                return kUrbInvalidParameter;
            }
            if (t.TransferBufferLength > pipe->max_transfer) {
                return kUrbInvalidParameter;
            }
            const std::optional<std::span<uint8_t>> buffer =
                TransferBufferOf(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength);
            if (!buffer) {
                return kUrbInvalidParameter;
            }
            const Time now = kernel::Now();
            const devices::Submission s = device.model->Submit(pipe->endpoint, buffer->size(), now);
            device.model->Traffic().NoteFlags(s.id, t.TransferFlags);
            if (s.refused) {
                t.TransferBufferLength = 0;
                return RefusalFor(s.outcome);
            }
            // On a halted pipe only the request that halted it goes; any other is queued and
            // ended by the host controller.
            if (pipe->halted && pipe->halted_by == irp) {
                pipe->halted = false;
            }
            auto transfer = std::make_unique<DataTransfer>();
            transfer->irp = irp;
            transfer->urb = urb;
            transfer->device = &device;
            transfer->pipe = pipe;
            transfer->id = s.id;
            transfer->buffer = *buffer;
            // The direction is the endpoint's: the URB's direction flag is not consulted.
            transfer->short_ok = (t.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
            transfer->start_frame = now / device.rules->frame_length + 1;
            Hold(*transfer, true);
            kernel::timeline::UrbHeld(irp, &device, pipe->endpoint, pipe->type, now);
            pipe->queue.push_back(std::move(transfer));
            return std::nullopt;
        }();
    }
    return Conclude(device, irp, urb, refusal);
}

// A request for the default pipe: sent to the device at once when the pipe is free, so that a
// device refusing it fails the dispatch; queued behind the requests before it otherwise.
NTSTATUS SubmitControl(BusDevice& device, PIRP irp, PURB urb, std::unique_ptr<ControlJob> job,
                       const auto& plan) {
    std::optional<UrbResult> refusal;
    {
        DeviceLock lock(device);
        refusal = [&]() -> std::optional<UrbResult> {
            if (device.gone || device.removed) {
                return kUrbDeviceGone;
            }
            const UrbResult planned = plan(*job);
            if (planned != kUrbSuccess) {
                return planned;
            }
            job->irp = irp;
            job->urb = urb;
            job->device = &device;
            const Time now = kernel::Now();
            if (device.control.empty() && now >= device.control_free_at &&
                !IssueStage(device, *job, now)) {
                if (job->reports_length) {
                    urb->UrbControlTransfer.TransferBufferLength = 0;
                }
                return RefusalFor(job->answer.outcome);
            }
            Hold(*job, true);
            kernel::timeline::UrbHeld(irp, &device, 0, UsbdPipeTypeControl, kernel::Now());
            device.control.push_back(std::move(job));
            return std::nullopt;
        }();
    }
    return Conclude(device, irp, urb, refusal);
}

NTSTATUS SubmitHostJob(BusDevice& device, PIRP irp, PURB urb, HostWork work) {
    if (urb->UrbHeader.Length != sizeof(struct _URB_PIPE_REQUEST)) {
        return Refuse(irp, urb, kUrbInvalidParameter);
    }
    std::optional<UrbResult> refusal;
    {
        DeviceLock lock(device);
        refusal = [&]() -> std::optional<UrbResult> {
            if (device.gone || device.removed) {
                return kUrbDeviceGone;
            }
            if (device.FindPipe(urb->UrbPipeRequest.PipeHandle) == nullptr) {
                return kUrbInvalidPipe;
            }
            auto job = std::make_unique<HostJob>();
            job->irp = irp;
            job->urb = urb;
            job->device = &device;
            job->work = work;
            job->pipe = urb->UrbPipeRequest.PipeHandle;
            // An abort waits for the transfers it ends; nothing to cancel it for.
            Hold(*job, false);
            device.host_jobs.push_back(std::move(job));
            return std::nullopt;
        }();
    }
    return Conclude(device, irp, urb, refusal);
}

// Reset-pipe clears the halt on the device's endpoint; the host side has none to clear.
UrbResult PlanClearHalt(BusDevice& device, PURB urb, ControlJob& job) {
    if (urb->UrbHeader.Length != sizeof(struct _URB_PIPE_REQUEST)) {
        return kUrbInvalidParameter;
    }
    Pipe* pipe = device.FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return kUrbInvalidPipe;
    }
    pipe->halted = false;  // the host side is reset at once, the device's halt by the request
    job.stages = {devices::usb::ClearEndpointHalt(pipe->endpoint)};
    return kUrbSuccess;
}

NTSTATUS SubmitFrameNumber(BusDevice& device, PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length != sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
        return Refuse(irp, urb, kUrbInvalidParameter);
    }
    {
        DeviceLock lock(device);
        if (device.gone || device.removed) {
            return Refuse(irp, urb, kUrbDeviceGone);
        }
    }
    // Frames are counted in milliseconds at every speed.
    urb->UrbGetCurrentFrameNumber.FrameNumber =
        static_cast<ULONG>(kernel::Now() / kFullSpeed.frame_length);
    return Refuse(irp, urb, kUrbSuccess);
}

NTSTATUS SubmitUrb(BusDevice& device, PIRP irp, PURB urb) {
    // Without a whole header there is not even a status to write.
    if (urb == nullptr || urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
        return Refuse(irp, nullptr, kUrbInvalidParameter);
    }
    const USHORT function = urb->UrbHeader.Function;
    switch (function) {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return SubmitTransfer(device, irp, urb);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SubmitControl(
                device, irp, urb, std::make_unique<ControlJob>(),
                [&](ControlJob& job) { return PlanSelectConfiguration(device, urb, job); });
        case URB_FUNCTION_SELECT_INTERFACE:
            return SubmitControl(
                device, irp, urb, std::make_unique<ControlJob>(),
                [&](ControlJob& job) { return PlanSelectInterface(device, urb, job); });
        case URB_FUNCTION_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            return SubmitControl(device, irp, urb, std::make_unique<ControlJob>(),
                                 [&](ControlJob& job) { return PlanClearHalt(device, urb, job); });
        case URB_FUNCTION_ABORT_PIPE:
            return SubmitHostJob(device, irp, urb, HostWork::kAbortPipe);
        case URB_FUNCTION_SYNC_RESET_PIPE:
            return SubmitHostJob(device, irp, urb, HostWork::kResetHostPipe);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            return SubmitFrameNumber(device, irp, urb);
        case URB_FUNCTION_ISOCH_TRANSFER:
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_GET_FRAME_LENGTH:
        case URB_FUNCTION_SET_FRAME_LENGTH:
        case URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR:
            return Refuse(irp, urb, ResultFor(USBD_STATUS_NOT_SUPPORTED));
        default:
            break;
    }
    auto job = std::make_unique<ControlJob>();
    const std::optional<UrbResult> planned = PlanControlRequest(urb, *job);
    if (!planned) {
        return Refuse(irp, urb, ResultFor(USBD_STATUS_INVALID_URB_FUNCTION));
    }
    if (*planned != kUrbSuccess) {
        return Refuse(irp, urb, *planned);
    }
    return SubmitControl(device, irp, urb, std::move(job), [](ControlJob&) { return kUrbSuccess; });
}

}  // namespace

NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
    BusDevice& device = DeviceOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return SubmitUrb(device, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
            bool present = false;
            {
                DeviceLock lock(device);
                present = !device.gone && device.model->Connected();
            }
            if (status != nullptr) {
                *status = present ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
            }
            irp->IoStatus.Status = status != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
            break;
        }
        default:
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    const NTSTATUS status = irp->IoStatus.Status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace yox::usb::detail
