// Filters that aim an injected IoCallDriver status at one kind of request.
#include "platform/usb.h"
#include "yox/kernel/io.hpp"

namespace yox::kernel {

std::function<bool(PIRP)> UrbFunctionIs(USHORT function) {
    return [function](PIRP irp) {
        // Looked at before the call moves to the target's location: the sender's next one.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        if (next->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
            next->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
            return false;
        }
        const auto* urb = static_cast<const URB*>(next->Parameters.Others.Argument1);
        return urb != nullptr && urb->UrbHeader.Function == function;
    };
}

}  // namespace yox::kernel
