// One overlapped application request: sent, then waited for, polled or cancelled. It owns its
// event, status block and, unless the caller lent one, its buffers, so it may outlive the call
// that started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/kernel.h"
#include "sim/app/io_result.hpp"
#include "yox/kernel/io.hpp"

namespace yox::sim {

class Request {
  public:
    // Sends r to the top of device's stack. Unless r.out is set, an output buffer of
    // r.out_length bytes is owned by the request; r.in is copied. prepare may fill in what
    // BuildRequest leaves to the caller (create parameters) before the IRP is sent.
    Request(PDEVICE_OBJECT device, kernel::IoRequest r,
            const std::function<void(PIRP)>& prepare = {});
    // A request that never reached a driver, ended at once with status (a handle that is not
    // open, as Windows refuses one).
    static std::shared_ptr<Request> Refused(NTSTATUS status);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool Done();
    // Waits through the kernel, so the scheduler sees the waiting thread.
    IoResult Wait();
    // Relative timeout in 100 ns units; nothing when it ran out first.
    std::optional<IoResult> Wait(int64_t timeout);
    // The end of a finished request; STATUS_PENDING while it runs.
    IoResult Result();
    // The dispatch routine's own answer to IoCallDriver.
    NTSTATUS Returned() const { return returned_; }
    // The first `information` bytes of the owned output buffer (reads, device controls).
    std::span<const uint8_t> Output();
    // Cancels the request if it is still outstanding; false when it had already ended or no
    // cancel routine was set.
    bool Cancel();

  private:
    struct RefusedTag {};
    Request(RefusedTag, NTSTATUS status);

    KEVENT done_{};
    IO_STATUS_BLOCK iosb_{};
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    PIRP irp_ = nullptr;  // valid only while not done
    NTSTATUS returned_ = STATUS_PENDING;
    std::atomic<bool> finished_{false};
};

}  // namespace yox::sim
