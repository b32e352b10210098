// The host controller's thread: it alone calls the device models for transfers in flight,
// advances them to their deadlines, ends what is cancelled, runs the frame schedule, and
// completes the URBs at DISPATCH_LEVEL once their result is visible. Between events it blocks
// in the kernel, with no deadline when nothing can move, so that virtual time jumps and a stuck
// world is reported as a deadlock.
#include <algorithm>

#include "sim/usb/data_pipes.hpp"
#include "sim/usb/default_pipe.hpp"
#include "sim/usb/frame_schedule.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::usb::detail {
namespace {

// A model whose deadline does not move past now after Advance would hold the thread forever.
constexpr int kMaxAdvancesPerTurn = 64;
constexpr int kMaxTurnsAtOneInstant = 100'000;
// Transfers that complete and are resubmitted at once (an instant bus, a device that always
// answers) never let virtual time move: the deadlock report would never come. No run of ours
// needs this many completions without time passing.
constexpr uint64_t kMaxCompletionsAtOneInstant = 200'000;

void AdvanceDue(BusDevice& device, Time now) {
    for (int i = 0; i < kMaxAdvancesPerTurn; ++i) {
        const std::optional<Time> deadline = device.model->NextDeadline();
        if (!deadline || *deadline > now) {
            return;
        }
        device.model->Advance(now);
        // What was "not now" may be possible after the deadline.
        Unpark(device, now);
    }
}

void ServeDevice(Bus& bus, BusDevice& device, Time now) {
    const bool frames = bus.options.timing == Timing::kFrames;
    AdvanceDue(device, now);
    if (!device.gone && !device.model->Connected()) {
        device.gone = true;
        EndDataPipes(device, now);
        EndDefaultPipe(device, now);
        ReportGone(bus, device);
    }
    if (device.kicked) {
        device.kicked = false;
        Unpark(device, device.kicked_at);
    }
    const int64_t frame = device.rules->frame_length;
    ServeCancelsAndAborts(device, now, frames ? (now / frame + 1) * frame : now);
    ServeDefaultPipe(bus, device, now);
    if (!frames) {
        ServeDataPipes(bus, device, now);
    }
}

// Finished URBs whose result is visible and whose cancel routine is taken back (or has run):
// they leave the bus. The others wait for their cancel routine to mark them.
void TakeVisible(BusDevice& device, Time now, std::vector<std::unique_ptr<HeldUrb>>& taken) {
    auto& f = device.finishing;
    for (auto it = f.begin(); it != f.end();) {
        HeldUrb& h = **it;
        const bool ours =
            h.visible_at <= now &&
            (!h.cancellable || IoSetCancelRoutine(h.irp, nullptr) != nullptr || h.cancel_requested);
        if (!ours) {
            ++it;
            continue;
        }
        device.held.erase(h.irp);
        h.urb->UrbHeader.Status = h.result.usbd;
        h.irp->IoStatus.Status = h.result.status;
        h.irp->IoStatus.Information = 0;
        taken.push_back(std::move(*it));
        it = f.erase(it);
    }
}

// The device's next deadline outside the frame schedule; now when it must be looked at again at
// once.
Time NextEvent(Bus& bus, BusDevice& device, Time now) {
    if (!device.gone && !device.model->Connected()) {
        return now;  // it left during a call: the next turn ends its transfers
    }
    const bool frames = bus.options.timing == Timing::kFrames;
    Time next = kNoFrame;
    for (const auto& h : device.finishing) {
        if (h->visible_at > now) {
            next = std::min(next, h->visible_at);
        }
    }
    if (const std::optional<Time> deadline = device.model->NextDeadline()) {
        next = std::min(next, *deadline);
    }
    return std::min(next, NextDefaultPipeEvent(device, frames));
}

// The end of a device's part in a turn: what it finished that is visible, and when to look at it
// again.
void EndTurn(Bus& bus, BusDevice& device, Time now, std::vector<std::unique_ptr<HeldUrb>>& done) {
    TakeVisible(device, now, done);
    device.next_event = NextEvent(bus, device, now);
    if (bus.options.timing == Timing::kFrames) {
        device.frame_due = FrameDue(bus, device);
    }
}

void Complete(std::vector<std::unique_ptr<HeldUrb>>& done) {
    if (done.empty()) {
        return;
    }
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto& h : done) {
        IoCompleteRequest(h->irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
    // The PDO may go only once no request of the bus is left in it. The URBs of one device
    // are side by side: its lock is taken once for them.
    for (auto it = done.begin(); it != done.end();) {
        BusDevice& device = *(*it)->device;
        DeviceLock lock(device);
        for (; it != done.end() && (*it)->device == &device; ++it) {
            if (--device.outstanding == 0 && device.idle_waiters > 0) {
                KeSetEvent(&device.idle, IO_NO_INCREMENT, FALSE);
            }
        }
    }
}

// Announces the wait to come; true (and no wait) if a device turned pending after its turn, or
// one was plugged after the turn began (its first submission may have found the host awake).
bool SleepingOff(Bus& bus, const std::vector<BusDevice*>& devices) {
    bus.host_asleep.store(true);
    if (bus.plugged.load() != devices.size()) {
        bus.host_asleep.store(false);
        return true;
    }
    for (const BusDevice* d : devices) {
        if (d->pending.load()) {
            bus.host_asleep.store(false);
            return true;
        }
    }
    return false;
}

}  // namespace

// A turn looks only at the devices that have something new or due, each under its own lock,
// so that submitting on one device waits at most for the host controller's work on that one.
void RunHostController(Bus& bus) {
    const bool frames = bus.options.timing == Timing::kFrames;
    std::vector<BusDevice*> devices;  // the bus's devices, in the order they were plugged
    Time last_now = -1;
    int turns_at_now = 0;
    uint64_t completions_at_now = 0;
    for (;;) {
        {
            BusLock lock(bus);
            if (bus.stopping) {
                return;
            }
            for (size_t i = devices.size(); i < bus.devices.size(); ++i) {
                devices.push_back(bus.devices[i].get());
            }
        }
        std::vector<std::unique_ptr<HeldUrb>> done;
        const Time now = kernel::Now();
        for (BusDevice* d : devices) {
            if (!d->pending.exchange(false, std::memory_order_acq_rel) && d->next_event > now) {
                continue;
            }
            DeviceLock lock(*d);
            ServeDevice(bus, *d, now);
            if (frames) {
                d->frame_due = FrameDue(bus, *d);
                d->in_turn = true;
            } else {
                EndTurn(bus, *d, now, done);
            }
        }
        if (frames) {
            RunDueFrames(bus, devices, now);
            for (BusDevice* d : devices) {
                if (d->in_turn) {
                    d->in_turn = false;
                    DeviceLock lock(*d);
                    EndTurn(bus, *d, now, done);
                }
            }
        }
        Time next = kNoFrame;
        for (const BusDevice* d : devices) {
            next = std::min(next, d->next_event);
        }
        if (frames) {
            next = std::min(next, NextFrameStart(devices));
        }
        Complete(done);
        turns_at_now = now == last_now && done.empty() ? turns_at_now + 1 : 0;
        completions_at_now = now == last_now ? completions_at_now + done.size() : done.size();
        last_now = now;
        if (turns_at_now > kMaxTurnsAtOneInstant) {
            kernel::Violation("USB host controller makes no progress",
                              "a device model keeps waking it without moving");
        }
        if (completions_at_now > kMaxCompletionsAtOneInstant) {
            kernel::Violation("livelock: USB transfers complete for ever at one instant",
                              "the host controller (virtual time does not move)");
        }
        const Time later = kernel::Now();
        if (next > later && !SleepingOff(bus, devices)) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -(next - later);
            KeWaitForSingleObject(&bus.wake, Executive, KernelMode, FALSE,
                                  next == kNoFrame ? nullptr : &timeout);
            bus.host_asleep.store(false);
        }
    }
}

}  // namespace yox::usb::detail
