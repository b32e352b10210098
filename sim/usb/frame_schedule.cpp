#include "sim/usb/frame_schedule.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "sim/usb/data_pipes.hpp"
#include "sim/usb/default_pipe.hpp"

namespace yox::usb::detail {
namespace {

// "Whenever it is": a head that waits for no frame in particular.
constexpr int64_t kAnyFrame = kNoFrame - 1;

bool OnClock(const FrameClock& clock, const BusDevice& device) {
    return !device.gone && device.rules == clock.rules;
}

bool ControlDue(const BusDevice& device, int64_t frame) {
    if (device.control.empty()) {
        return false;
    }
    const ControlJob& job = *device.control.front();
    return job.issued && !job.cancel_requested && job.ready_frame <= frame;
}

// The bytes one packet of the pipe holds. A device may declare 0 (or only multiplier bits): the
// model then moves a byte a packet rather than dividing by it.
size_t PacketSize(const Pipe& pipe) {
    return std::max<size_t>(1, pipe.max_packet);
}

// The first frame from `from` on in which the pipe's head transfer may move.
int64_t FirstFrameFor(const Pipe& pipe, int64_t from) {
    const DataTransfer& t = *pipe.queue.front();
    const int64_t start = std::max(from, t.start_frame);
    if (pipe.type != UsbdPipeTypeInterrupt) {
        return start;
    }
    const int64_t period = pipe.period;
    return (start + period - 1) / period * period;
}

// Holds the lock of one device at a time, taking another's only when the device changes: the
// round robin over one device's pipes takes its lock once.
class OneDeviceLocked {
  public:
    void Lock(BusDevice& device) {
        if (device_ != &device) {
            lock_.reset();
            device_ = &device;
            lock_.emplace(device);
        }
    }

  private:
    BusDevice* device_ = nullptr;
    std::optional<DeviceLock> lock_;
};

bool Takes(const FrameClock& clock, const BusDevice& device, int64_t frame) {
    return device.rules == clock.rules && device.frame_due <= frame;
}

void RunFrame(Bus& bus, FrameClock& clock, std::span<BusDevice* const> devices, int64_t frame,
              Time now) {
    const int64_t length = clock.rules->frame_length;
    const Time frame_end = (frame + 1) * length;
    uint32_t budget = clock.rules->bulk_packets;
    std::vector<std::pair<BusDevice*, Pipe*>> bulk;
    for (BusDevice* d : devices) {
        if (!Takes(clock, *d, frame)) {
            continue;
        }
        d->in_turn = true;
        DeviceLock lock(*d);
        if (!OnClock(clock, *d)) {
            continue;
        }
        if (ControlDue(*d, frame) && budget > 0) {
            ControlJob& job = *d->control.front();
            const uint32_t take = std::min(job.packets_left, budget);
            job.packets_left -= take;
            budget -= take;
            if (job.packets_left == 0) {
                EndStage(bus, *d, now, frame_end);
            }
        }
        for (auto& pipe : d->pipes) {
            if (!HeadReady(*pipe, frame)) {
                continue;
            }
            if (pipe->type == UsbdPipeTypeInterrupt) {
                if (frame % pipe->period == 0) {
                    MoveHead(bus, *d, *pipe, PacketSize(*pipe), now, frame_end);
                }
            } else {
                bulk.emplace_back(d, pipe.get());
            }
        }
    }
    if (bulk.empty()) {
        return;
    }
    // Round robin, a packet at a time; a pipe alone on the bus gets the whole budget at once.
    // Between two devices' turns a head may have been cancelled: it is looked at again first.
    std::rotate(bulk.begin(), bulk.begin() + clock.rotation++ % bulk.size(), bulk.end());
    OneDeviceLocked locked;
    while (budget > 0 && !bulk.empty()) {
        for (auto it = bulk.begin(); it != bulk.end() && budget > 0;) {
            auto [device, pipe] = *it;
            locked.Lock(*device);
            if (!HeadReady(*pipe, frame)) {
                it = bulk.erase(it);
                continue;
            }
            const uint32_t share = bulk.size() == 1 ? budget : 1;
            const Moved m =
                MoveHead(bus, *device, *pipe, size_t{share} * PacketSize(*pipe), now, frame_end);
            const auto packets = static_cast<uint32_t>(
                std::max<size_t>(1, (m.bytes + PacketSize(*pipe) - 1) / PacketSize(*pipe)));
            budget -= std::min(budget, m.bytes == 0 && !m.done ? 0 : packets);
            it = HeadReady(*pipe, frame) ? it + 1 : bulk.erase(it);
        }
    }
}

}  // namespace

int64_t FrameDue(Bus& bus, const BusDevice& device) {
    const FrameClock& clock = bus.ClockOf(device);
    if (!OnClock(clock, device)) {
        return kNoFrame;
    }
    const int64_t from = clock.last_run + 1;
    int64_t best = kNoFrame;
    if (ControlDue(device, kAnyFrame)) {
        best = std::max(from, device.control.front()->ready_frame);
    }
    for (const auto& pipe : device.pipes) {
        if (HeadReady(*pipe, kAnyFrame)) {
            best = std::min(best, FirstFrameFor(*pipe, from));
        }
    }
    return best;
}

void RunDueFrames(Bus& bus, std::span<BusDevice* const> devices, Time now) {
    for (FrameClock* clock : {&bus.full, &bus.high}) {
        const int64_t current = now / clock->rules->frame_length;
        for (;;) {
            int64_t frame = kNoFrame;
            for (const BusDevice* d : devices) {
                if (d->rules == clock->rules) {
                    frame = std::min(frame, d->frame_due);
                }
            }
            if (frame > current) {
                break;
            }
            RunFrame(bus, *clock, devices, frame, now);
            clock->last_run = frame;
            for (BusDevice* d : devices) {
                if (Takes(*clock, *d, frame)) {
                    DeviceLock lock(*d);
                    d->frame_due = FrameDue(bus, *d);
                }
            }
        }
        clock->last_run = std::max(clock->last_run, current);
    }
}

Time NextFrameStart(std::span<BusDevice* const> devices) {
    Time best = kNoFrame;
    for (const BusDevice* d : devices) {
        if (d->frame_due != kNoFrame) {
            best = std::min(best, d->frame_due * d->rules->frame_length);
        }
    }
    return best;
}

}  // namespace yox::usb::detail
