#include "sim/app/request.hpp"

#include <algorithm>

namespace yox::sim {

Request::Request(PDEVICE_OBJECT device, kernel::IoRequest r,
                 const std::function<void(PIRP)>& prepare) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    if (r.in != nullptr && r.in_length != 0) {
        const auto* in = static_cast<const uint8_t*>(r.in);
        input_.assign(in, in + r.in_length);
        r.in = input_.data();
    }
    if (r.out == nullptr && r.out_length != 0) {
        output_.resize(r.out_length);
        r.out = output_.data();
    }
    PDEVICE_OBJECT top = kernel::TopOfStack(device);
    irp_ = kernel::BuildRequest(top, r, &done_, &iosb_);
    if (prepare) {
        prepare(irp_);
    }
    returned_ = IoCallDriver(top, irp_);
}

Request::Request(RefusedTag, NTSTATUS status) {
    KeInitializeEvent(&done_, NotificationEvent, TRUE);
    iosb_.Status = status;
    iosb_.Information = 0;
    returned_ = status;
}

std::shared_ptr<Request> Request::Refused(NTSTATUS status) {
    return std::shared_ptr<Request>(new Request(RefusedTag{}, status));
}

bool Request::Done() {
    // Once seen done, the answer is kept: it stays readable after the machine is gone.
    if (!finished_ && KeReadStateEvent(&done_) != 0) {
        finished_ = true;
    }
    return finished_;
}

IoResult Request::Wait() {
    KeWaitForSingleObject(&done_, Executive, UserMode, FALSE, nullptr);
    return Result();
}

std::optional<IoResult> Request::Wait(int64_t timeout) {
    LARGE_INTEGER t;
    t.QuadPart = -timeout;
    if (KeWaitForSingleObject(&done_, Executive, UserMode, FALSE, &t) == STATUS_TIMEOUT) {
        return std::nullopt;
    }
    return Result();
}

IoResult Request::Result() {
    if (!Done()) {
        return {};
    }
    return {iosb_.Status, iosb_.Information};
}

std::span<const uint8_t> Request::Output() {
    const IoResult r = Result();
    if (r.status == STATUS_PENDING) {
        return {};
    }
    return std::span<const uint8_t>(output_).first(std::min<size_t>(r.information, output_.size()));
}

bool Request::Cancel() {
    // The IRP is freed once its completion has run; the event says whether it has.
    if (Done()) {
        return false;
    }
    return kernel::CancelRequest(irp_);
}

}  // namespace yox::sim
