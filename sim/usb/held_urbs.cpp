// A URB's life in the bus: held from its dispatch (pending, with a cancel routine), finished
// with its result, completed by the host controller; or refused at once by the dispatch.
#include "sim/usb/bus_state.hpp"
#include "yox/kernel/timeline.hpp"

namespace yox::usb::detail {
namespace {

// Cancel routines only mark the URB: the host controller, which owns the device model and the
// schedule, takes it out and completes it, so a cancelled transfer reports exactly the bytes the
// device had moved.
VOID NTAPI CancelHeldUrb(PDEVICE_OBJECT pdo, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BusDevice& device = DeviceOf(pdo);
    {
        DeviceLock lock(device);
        auto it = device.held.find(irp);
        if (it != device.held.end()) {
            it->second->cancel_requested = true;
        }
    }
    WakeHostController(device);
}

}  // namespace

void Hold(HeldUrb& held, bool cancellable) {
    IoMarkIrpPending(held.irp);
    held.urb->UrbHeader.Status = USBD_STATUS_PENDING;
    held.device->held[held.irp] = &held;
    ++held.device->outstanding;
    held.cancellable = cancellable;
    if (!cancellable) {
        return;
    }
    IoSetCancelRoutine(held.irp, CancelHeldUrb);
    // Cancelled before the routine was in place: nobody else will call it.
    if (held.irp->Cancel && IoSetCancelRoutine(held.irp, nullptr) != nullptr) {
        held.cancel_requested = true;
    }
}

void Finish(std::unique_ptr<HeldUrb> held, UrbResult result, Time visible_at) {
    held->result = result;
    held->visible_at = visible_at;
    kernel::timeline::UrbFinished(held->irp, held->urb, result.status, result.usbd, visible_at);
    BusDevice& device = *held->device;
    device.finishing.push_back(std::move(held));
}

NTSTATUS Refuse(PIRP irp, PURB urb, UrbResult result) {
    if (urb != nullptr) {
        urb->UrbHeader.Status = result.usbd;
    }
    irp->IoStatus.Status = result.status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result.status;
}

}  // namespace yox::usb::detail
