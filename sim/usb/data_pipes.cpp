#include "sim/usb/data_pipes.hpp"

#include <algorithm>

#include "yox/kernel/timeline.hpp"

namespace yox::usb::detail {
namespace {

devices::TransferResult Call(BusDevice& device, const Pipe& pipe, DataTransfer& t,
                             std::span<uint8_t> window, Time now) {
    devices::TransferResult r = pipe.In() ? device.model->Produce(t.id, window, now)
                                          : device.model->Accept(t.id, window, now);
    r.bytes = std::min(r.bytes, window.size());
    return r;
}

void EndHead(Pipe& pipe, UrbResult result, Time visible_at) {
    std::unique_ptr<DataTransfer> t = std::move(pipe.queue.front());
    pipe.queue.pop_front();
    if (!pipe.In() && (result != kUrbSuccess || t->moved < t->buffer.size())) {
        pipe.halted = true;
        pipe.halted_by = t->irp;
    }
    t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(t->moved);
    Finish(std::move(t), result, visible_at);
}

// How a transfer the device ended is reported. A short IN transfer without
// USBD_SHORT_TRANSFER_OK is an error on the full-speed (companion) controllers; the high-speed
// controller ignores the flag.
UrbResult ResultOfEnd(const BusDevice& device, const Pipe& pipe, const DataTransfer& t,
                      devices::Outcome outcome) {
    if (outcome == devices::Outcome::kOk && pipe.In() && t.moved < t.buffer.size() && !t.short_ok &&
        device.rules == &kFullSpeed) {
        return ResultFor(USBD_STATUS_DATA_UNDERRUN);
    }
    return ResultFor(outcome);
}

// The transfers queued behind a transfer that halted the pipe, or sent to it while it is halted,
// end without reaching the device.
void EndHalted(BusDevice& device, Pipe& pipe, Time now, Time visible_at) {
    while (pipe.halted && !pipe.queue.empty()) {
        std::unique_ptr<DataTransfer> t = std::move(pipe.queue.front());
        pipe.queue.pop_front();
        device.model->Cancel(t->id, now);
        t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(t->moved);
        Finish(std::move(t), ResultFor(USBD_STATUS_ENDPOINT_HALTED), visible_at);
    }
}

}  // namespace

Moved MoveHead(Bus& bus, BusDevice& device, Pipe& pipe, size_t window, Time now, Time visible_at) {
    DataTransfer& t = *pipe.queue.front();
    const std::span<uint8_t> rest = t.buffer.subspan(t.moved);
    const devices::TransferResult r =
        Call(device, pipe, t, rest.first(std::min(window, rest.size())), now);
    t.moved += r.bytes;
    const bool framed = bus.options.timing == Timing::kFrames;
    kernel::timeline::UrbFrame(framed && r.bytes > 0 ? t.irp : nullptr,
                               now / device.rules->frame_length);
    if (r.done) {
        EndHead(pipe, ResultOfEnd(device, pipe, t, r.outcome), visible_at);
        EndHalted(device, pipe, now, visible_at);
    } else if (r.bytes == 0) {
        t.parked = true;
    }
    return {r.bytes, r.done};
}

bool HeadReady(const Pipe& pipe, int64_t frame) {
    if (pipe.queue.empty()) {
        return false;
    }
    const DataTransfer& t = *pipe.queue.front();
    return !pipe.halted && !t.parked && !t.cancel_requested && t.start_frame <= frame;
}

void Unpark(BusDevice& device, Time kicked_at) {
    const int64_t next = kicked_at / device.rules->frame_length + 1;
    for (auto& pipe : device.pipes) {
        for (auto& t : pipe->queue) {
            if (t->parked) {
                t->parked = false;
                t->start_frame = std::max(t->start_frame, next);
            }
        }
    }
}

void ServeDataPipes(Bus& bus, BusDevice& device, Time now) {
    for (auto& pipe : device.pipes) {
        // Until the device says "not now"; a transfer that ends lets the next one go.
        while (!pipe->queue.empty() && !pipe->halted && !pipe->queue.front()->parked &&
               !pipe->queue.front()->cancel_requested) {
            MoveHead(bus, device, *pipe, SIZE_MAX, now, now);
        }
    }
}

void ServeCancelsAndAborts(BusDevice& device, Time now, Time visible_at) {
    auto cancel = [&](Pipe& pipe, const auto& which) {
        auto& q = pipe.queue;
        for (auto it = q.begin(); it != q.end();) {
            if (!which(**it)) {
                ++it;
                continue;
            }
            std::unique_ptr<DataTransfer> t = std::move(*it);
            it = q.erase(it);
            device.model->Cancel(t->id, now);
            t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(t->moved);
            Finish(std::move(t), kUrbCancelled, visible_at);
        }
    };
    for (auto& pipe : device.pipes) {
        cancel(*pipe, [](const DataTransfer& t) { return t.cancel_requested; });
        EndHalted(device, *pipe, now, visible_at);
    }
    while (!device.host_jobs.empty()) {
        std::unique_ptr<HostJob> job = std::move(device.host_jobs.front());
        device.host_jobs.pop_front();
        Pipe* pipe = device.FindPipe(job->pipe);
        if (pipe != nullptr) {
            device.model->Traffic().NotePipeAction(job->work == HostWork::kAbortPipe
                                                       ? devices::PipeAction::kAbort
                                                       : devices::PipeAction::kHostReset,
                                                   pipe->endpoint, now);
            if (job->work == HostWork::kAbortPipe) {
                cancel(*pipe, [](const DataTransfer&) { return true; });
            }
            pipe->halted = false;
        }
        Finish(std::move(job), kUrbSuccess, visible_at);
    }
}

void EndDataPipes(BusDevice& device, Time now) {
    for (auto& pipe : device.pipes) {
        while (!pipe->queue.empty()) {
            DataTransfer& t = *pipe->queue.front();
            // The model ends its transfers itself once it is disconnected; one it keeps is
            // cancelled.
            const devices::TransferResult r =
                Call(device, *pipe, t, t.buffer.subspan(t.moved), now);
            t.moved += r.bytes;
            if (!r.done) {
                device.model->Cancel(t.id, now);
            }
            EndHead(*pipe, kUrbDeviceGone, now);
        }
    }
}

}  // namespace yox::usb::detail
