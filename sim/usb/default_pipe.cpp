#include "sim/usb/default_pipe.hpp"

#include <algorithm>

#include "sim/usb/configuration.hpp"

namespace yox::usb::detail {
namespace {

// The answer is still to come: the device is told when the bus gives up on it.
bool Unanswered(const ControlJob& job, Time now) {
    return job.issued && job.answer.ready_at > now;
}

void FinishHead(BusDevice& device, UrbResult result, Time visible_at) {
    std::unique_ptr<ControlJob> job = std::move(device.control.front());
    device.control.pop_front();
    if (job->reports_length) {
        job->urb->UrbControlTransfer.TransferBufferLength =
            result == kUrbSuccess ? static_cast<ULONG>(job->answer.bytes) : 0;
    }
    device.control_free_at = visible_at;
    Finish(std::move(job), result, visible_at);
}

}  // namespace

bool IssueStage(BusDevice& device, ControlJob& job, Time now) {
    const std::span<uint8_t> data = job.LastStage() ? job.data : std::span<uint8_t>();
    job.answer = device.model->Control(job.stages[job.stage], data, now);
    if (job.answer.refused) {
        return false;
    }
    job.issued = true;
    // Setup, data and status packets; the transfer starts at the next frame and no earlier
    // than the frame in which the device has its answer.
    const int64_t frame = device.rules->frame_length;
    const int64_t start = now / frame + 1;
    job.ready_frame = job.answer.ready_at == devices::kNever
                          ? kNoFrame
                          : std::max(start, job.answer.ready_at / frame);
    job.packets_left = static_cast<uint32_t>(2 + (job.answer.bytes + device.ep0_max_packet - 1) /
                                                     device.ep0_max_packet);
    return true;
}

void EndStage(Bus& bus, BusDevice& device, Time now, Time visible_at) {
    ControlJob& job = *device.control.front();
    job.issued = false;
    const UrbResult result = ResultFor(job.answer.outcome);
    if (result != kUrbSuccess || job.LastStage()) {
        if (result == kUrbSuccess && job.effect != ControlEffect::kNone) {
            ApplyPlan(bus, device, job, now, visible_at);
        }
        FinishHead(device, result, visible_at);
        return;
    }
    ++job.stage;
    job.next_stage_at = visible_at;
}

void ServeDefaultPipe(Bus& bus, BusDevice& device, Time now) {
    const bool frames = bus.options.timing == Timing::kFrames;
    // Requests still waiting behind the head never reached the device: a cancel ends them now.
    auto& queue = device.control;
    for (auto it = queue.empty() ? queue.end() : queue.begin() + 1; it != queue.end();) {
        if (!(*it)->cancel_requested) {
            ++it;
            continue;
        }
        std::unique_ptr<ControlJob> job = std::move(*it);
        it = queue.erase(it);
        if (job->reports_length) {
            job->urb->UrbControlTransfer.TransferBufferLength = 0;
        }
        Finish(std::move(job), kUrbCancelled, now);
    }
    // Loops as requests end at once: cancelled, refused, or answered with no time to wait.
    while (!device.control.empty()) {
        ControlJob& job = *device.control.front();
        if (job.cancel_requested) {
            if (Unanswered(job, now)) {
                device.model->Cancel(job.answer.id, now);
            }
            // A cancelled request leaves the schedule at the end of the frame.
            FinishHead(
                device, kUrbCancelled,
                frames ? (now / device.rules->frame_length + 1) * device.rules->frame_length : now);
            continue;
        }
        if (!job.issued) {
            if (now < std::max(device.control_free_at, job.next_stage_at)) {
                return;
            }
            if (!IssueStage(device, job, now)) {
                FinishHead(device, ResultFor(job.answer.outcome), now);
                continue;
            }
        }
        if (frames || job.answer.ready_at > now) {
            return;  // frames: the schedule sends it
        }
        EndStage(bus, device, now, now);
    }
}

void EndDefaultPipe(BusDevice& device, Time now) {
    while (!device.control.empty()) {
        ControlJob& job = *device.control.front();
        if (Unanswered(job, now)) {
            device.model->Cancel(job.answer.id, now);
        }
        FinishHead(device, kUrbDeviceGone, now);
    }
}

Time NextDefaultPipeEvent(const BusDevice& device, bool frames) {
    if (device.control.empty()) {
        return kNoFrame;
    }
    const ControlJob& job = *device.control.front();
    if (job.cancel_requested) {
        return 0;
    }
    if (!job.issued) {
        return std::max(device.control_free_at, job.next_stage_at);
    }
    if (frames) {
        return kNoFrame;  // the frame schedule sends it
    }
    return job.answer.ready_at == devices::kNever ? kNoFrame : job.answer.ready_at;
}

}  // namespace yox::usb::detail
