// The timeline recorder: every hook turns into finished trace events in a ring of the latest
// ones. Slices are written when they end (as complete events), so dropping the oldest events
// never leaves half a slice; an IRP's or a URB's end is written only if its begin still is.
#include "recorder.hpp"

#include <cstdlib>
#include <fstream>

#include "kernel_hooks.hpp"
#include "platform/usb.h"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::timeline::detail {
namespace {

using kernel::detail::Thread;
using kernel::detail::WaitState;

const char* TypeName(UCHAR type) {
    switch (type) {
        case kernel::detail::kEventNotification:
            return "notification event";
        case kernel::detail::kEventSynchronization:
            return "synchronization event";
        case kernel::detail::kMutant:
            return "mutex";
        case kernel::detail::kThread:
            return "thread";
        case kernel::detail::kTimerNotification:
        case kernel::detail::kTimerSynchronization:
            return "timer";
        default:
            return "object";
    }
}

// What a blocked thread waits on: the objects (a thread by its name), any, all or a spin lock,
// the timeout, and where in the caller the wait is.
std::pair<std::string, std::string> DescribeWait(const WaitState& w, int64_t now) {
    std::string name;
    std::string objects;
    if (w.spin != nullptr) {
        name = "wait: spin lock " + ObjectName(w.spin);
        objects = Quote(ObjectName(w.spin));
    } else if (w.dpc_idle) {
        name = "idle";
    } else if (w.objects.empty()) {
        // With no object, spin lock or idle mark, only the deadline can end the wait.
        name = "wait: delay";
    } else {
        for (DISPATCHER_HEADER* h : w.objects) {
            std::string one = std::string(TypeName(h->Type)) + " " + ObjectName(h);
            if (h->Type == kernel::detail::kThread) {
                // The cast relies on the dispatcher header being at the start of a _KTHREAD, so
                // that both have the same address.
                const auto* thread = reinterpret_cast<const _KTHREAD*>(h);
                one = "thread " + thread->rec->name;
            }
            objects += (objects.empty() ? "" : ",") + Quote(one);
            if (name.empty()) {
                name = "wait: " + one;
            }
        }
        // The title names the first object and counts the rest: a wait for any of three reads
        // "wait: mutex object#4 or 2 more". The full list goes into args.
        if (w.objects.size() > 1) {
            name += (w.type == WaitAll ? " and " : " or ") + std::to_string(w.objects.size() - 1) +
                    " more";
        }
    }
    std::string args = "\"objects\":[" + objects + "]";
    if (w.deadline != kernel::detail::kNoDeadline) {
        // Time left when the wait begins, from 100 ns units to microseconds: a deadline of 25,000
        // at now = 5,000 gives 2000.
        args += ",\"timeout_us\":" + std::to_string((w.deadline - now) / 10);
    }
    if (w.caller != nullptr) {
        args += ",\"caller\":" + Quote(kernel::detail::CallerName(w.caller));
    }
    return {name, args};
}

// Closes the thread's open run and writes it as a finished slice. A thread without an open run is
// left alone, so ThreadExits may call this whether or not the run has ended already.
void EndRun(Recorder& r, uint64_t tid, int64_t now) {
    auto it = r.runs.find(tid);
    if (it == r.runs.end()) {
        return;
    }
    // Each start and each end of a run takes the next handover number, and order holds the pair.
    // Virtual time can stand still across switches, so these numbers give the sequence of slices
    // that share a timestamp.
    r.Add({'X', kThreads, tid, it->second.begin, now - it->second.begin, 0, "run", "thread",
           "\"order\":[" + std::to_string(it->second.order) + "," + std::to_string(++r.handovers) +
               "]"});
    r.runs.erase(it);
    if (r.running == tid) {
        r.running = 0;
    }
}

void EndWait(Recorder& r, const Thread& t, int64_t now) {
    auto it = r.waits.find(t.id);
    if (it == r.waits.end()) {
        return;
    }
    std::string args = it->second.args;
    // The result is read from the thread's own wait state, so this must run before the thread
    // starts another wait.
    args +=
        std::string(",\"result\":") +
        Quote(t.wait.result == STATUS_TIMEOUT ? "timeout" : Hex(static_cast<ULONG>(t.wait.result)));
    r.Add({'X', kThreads, t.id, it->second.begin, now - it->second.begin, 0, it->second.name,
           "wait", args});
    r.waits.erase(it);
}

void NameThread(Recorder& r, const Thread& t) {
    r.thread_names.try_emplace(t.id, t.name + " (" + std::to_string(t.id) + ")");
}

uint64_t PipeId(Recorder& r, const void* device, uint8_t endpoint, int type) {
    // A pipe is known by its device and endpoint address; ids start at 1 in the order pipes are
    // first seen. The type only goes into the name, which is made once.
    auto [it, inserted] = r.pipe_ids.try_emplace({device, endpoint}, r.pipe_ids.size() + 1);
    if (inserted) {
        static const char* const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
        const char* kind = type >= 0 && type < 4 ? kTypes[type] : "pipe";
        std::string device_name = ObjectName(device);
        // Bit 0x80 of the endpoint address gives the direction: endpoint 0x81 of type 2 is named
        // "bulk in 0x81" followed by the device. Endpoint 0 is the default pipe whatever its type.
        r.pipe_names[it->second] = endpoint == 0 ? "default pipe, device " + device_name
                                                 : std::string(kind) +
                                                       ((endpoint & 0x80) != 0 ? " in " : " out ") +
                                                       Hex(endpoint, 2) + ", device " + device_name;
    }
    return it->second;
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable set to empty text counts as unset.
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

Recorder& R() {
    static Recorder recorder;
    return recorder;
}

void Recorder::Add(Event e) {
    // Without this, a capacity of zero would reach pop_front on an empty ring, which is undefined.
    // The caller holds the recorder's lock.
    if (capacity == 0) {
        return;
    }
    if (ring.size() >= capacity) {
        ring.pop_front();
        ++dropped;
    }
    // Slices are added when they end but carry the time they began, so the latest end is tracked
    // and not the time of the last event added.
    last_ts = std::max(last_ts, e.ts + e.dur);
    ring.push_back(std::move(e));
}

// Clears what belongs to one boot. The path, the capacity and armed stay, since they are set
// before the boot they apply to.
void Recorder::Reset() {
    ring.clear();
    dropped = 0;
    last_ts = 0;
    next_id = 1;
    running = 0;
    handovers = 0;
    runs.clear();
    waits.clear();
    thread_names.clear();
    irps.clear();
    urbs.clear();
    pipe_ids.clear();
    pipe_names.clear();
}

void Booted() {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    // Settings made through Record win; only without them does the environment decide. Once armed,
    // later boots record to the same path until Stop is called.
    if (!r.armed) {
        const std::string path = EnvOr("YOXSIM_TRACE", "");
        if (path.empty()) {
            g_on.store(false);
            return;
        }
        r.path = path;
        // strtoull gives 0 for text that is not a number, so a bad value ends up with the default
        // just as a missing one does.
        r.capacity = std::strtoull(EnvOr("YOXSIM_TRACE_EVENTS", "0").c_str(), nullptr, 10);
        if (r.capacity == 0) {
            r.capacity = kDefaultEvents;
        }
        r.armed = true;
    }
    r.Reset();
    kernel::detail::Kernel& k = kernel::detail::K();
    r.deterministic = k.options.mode == Mode::kDeterministic;
    r.seed = k.options.seed;
    // "main" holds the processor from boot on.
    if (k.running != nullptr) {
        NameThread(r, *k.running);
        r.runs[k.running->id] = {kernel::detail::NowLocked(), ++r.handovers, "run", ""};
        r.running = k.running->id;
    }
    // Turned on last, when the state of the new run is in place.
    g_on.store(true);
}

void ShuttingDown(int64_t now) {
    Recorder& r = R();
    std::string json;
    std::string path;
    {
        std::lock_guard g(r.mu);
        // Turned off before the open runs are closed, so that hooks called from here on add
        // nothing.
        g_on.store(false);
        while (!r.runs.empty()) {
            const auto& [tid, open] = *r.runs.begin();
            // EndRun erases the entry, which is what ends this loop. A run that began after now is
            // closed with length zero, not a negative one.
            EndRun(r, tid, std::max(now, open.begin));
        }
        json = WriteJson(r);
        path = r.path;
    }
    // The JSON is built under the lock but written to disk after it, so slow output does not hold
    // up other users of the recorder.
    std::ofstream out(path, std::ios::trunc);
    out << json;
}

void ThreadRuns(const Thread& t, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    NameThread(r, t);
    // One processor: whoever held it has stopped.
    if (r.deterministic && r.running != 0 && r.running != t.id) {
        // A thread that blocked has closed its run and cleared running, so this catches one that
        // lost the processor without waiting.
        EndRun(r, r.running, now);
    }
    EndWait(r, t, now);
    // A thread that goes on without having stopped keeps its open run, so its slice is not split.
    if (!r.runs.count(t.id)) {
        r.runs[t.id] = {now, ++r.handovers, "run", ""};
    }
    if (r.deterministic) {
        r.running = t.id;
    }
}

void ThreadBlocks(const Thread& t, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    NameThread(r, t);
    // The run ends at the same moment the wait begins, so the two slices meet. The wait is only
    // noted here; EndWait writes it when the thread runs again.
    EndRun(r, t.id, now);
    auto [name, args] = DescribeWait(t.wait, now);
    r.waits[t.id] = {now, 0, std::move(name), std::move(args)};
}

void ThreadExits(const Thread& t, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    EndRun(r, t.id, now);
    r.Add({'i', kThreads, t.id, now, 0, 0, "exit", "thread", ""});
}

void DpcRuns(PKDPC dpc, PKDEFERRED_ROUTINE routine_address, int64_t begin, int64_t end) {
    Recorder& r = R();
    const std::string routine =
        kernel::detail::CallerName(reinterpret_cast<const void*>(routine_address));
    std::lock_guard g(r.mu);
    // The name is cut at the first plus sign, so "Foo+0x10" becomes "Foo"; without one, find
    // returns npos and the whole name stays. The DPC is used only as an address to number and is
    // not read, since its routine may have freed it.
    r.Add({'X', kKernel, kDpcTrack, begin, end - begin, 0, routine.substr(0, routine.find('+')),
           "dpc", "\"dpc\":" + Quote(ObjectName(dpc))});
}

void TimerSet(PKTIMER timer, int64_t due, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    // Reads timer->Dpc, so KeSetTimerEx has to store the new DPC before it calls the hook.
    r.Add({'i', kKernel, kTimerTrack, now, 0, 0, "set " + ObjectName(timer), "timer",
           "\"due_in_us\":" + std::to_string((due - now) / 10) + ",\"dpc\":" +
               (timer->Dpc != nullptr ? Quote(ObjectName(timer->Dpc)) : std::string("null"))});
}

void TimerFires(PKTIMER timer, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    r.Add({'i', kKernel, kTimerTrack, now, 0, 0, "fires " + ObjectName(timer), "timer", ""});
}

void TimerCancelled(PKTIMER timer, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    r.Add({'i', kKernel, kTimerTrack, now, 0, 0, "cancel " + ObjectName(timer), "timer", ""});
}

void IrpSent(PIRP irp, PDEVICE_OBJECT device) {
    // Taken before the recorder's lock, which other hooks take while holding the kernel lock.
    // Asking for the time inside it could bring the two locks in the opposite order.
    const int64_t now = kernel::Now();
    // The IRP has not been handed over yet, so what the receiving driver will see is in the next
    // stack location, not the current one.
    const PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Parameters is a union, so the control code is read only for the two requests that have one.
    const ULONG ioctl = next->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                                next->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL
                            ? next->Parameters.DeviceIoControl.IoControlCode
                            : 0;
    const std::string device_name = ObjectName(device);
    Recorder& r = R();
    std::lock_guard g(r.mu);
    if (r.irps.count(irp)) {
        return;  // passed down: the same trip
    }
    // IRPs and URBs draw ids from one counter, so an id is not used twice within a recording.
    OpenIrp open{r.next_id++, IrpName(next->MajorFunction, next->MinorFunction, ioctl)};
    std::string args = "\"irp\":" + Quote(ObjectName(irp)) + ",\"device\":" + Quote(device_name);
    if (ioctl != 0) {
        args += ",\"code\":" + Quote(Hex(ioctl));
    }
    r.Add({'b', kIrps, 0, now, 0, open.id, open.name, "irp", args});
    r.irps[irp] = std::move(open);
}

void IrpLeaves(PIRP irp) {
    if (irp == nullptr) {
        return;
    }
    const int64_t now = kernel::Now();
    Recorder& r = R();
    std::lock_guard g(r.mu);
    auto it = r.irps.find(irp);
    // An IRP whose sending was not recorded has no begin, so it gets no end either.
    if (it == r.irps.end()) {
        return;
    }
    r.Add({'e', kIrps, 0, now, 0, it->second.id, it->second.name, "irp",
           "\"status\":" + Quote(Hex(static_cast<ULONG>(irp->IoStatus.Status))) +
               ",\"information\":" + std::to_string(irp->IoStatus.Information)});
    // Frees the address for a new trip: without this, IrpSent would take a later IRP at the same
    // address for one being passed down.
    r.irps.erase(it);
}

void UrbHeld(PIRP irp, const void* device, uint8_t endpoint, int type, int64_t now) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    OpenUrb open;
    open.id = r.next_id++;
    open.pipe = PipeId(r, device, endpoint, type);
    // The pipe's id serves as the track, so the transfers of one pipe share a row.
    r.Add({'b', kUsb, open.pipe, now, 0, open.id, r.pipe_names[open.pipe], "urb",
           "\"irp\":" + Quote(ObjectName(irp))});
    r.urbs[irp] = open;
}

void UrbFrame(PIRP irp, int64_t frame) {
    if (irp == nullptr) {
        return;
    }
    Recorder& r = R();
    std::lock_guard g(r.mu);
    auto it = r.urbs.find(irp);
    // Repeated calls for one frame count once: frames 7, 7, 8 and 10 give first 7, last 10 and a
    // count of 3. A gap shows as a count smaller than the span.
    if (it == r.urbs.end() || it->second.last_frame == frame) {
        return;
    }
    if (it->second.first_frame < 0) {
        it->second.first_frame = frame;
    }
    it->second.last_frame = frame;
    ++it->second.frames;
}

void UrbFinished(PIRP irp, const void* urb_address, int32_t status, uint32_t usbd, int64_t at) {
    Recorder& r = R();
    std::lock_guard g(r.mu);
    auto it = r.urbs.find(irp);
    if (it == r.urbs.end()) {
        return;
    }
    // Refers into the urbs map, so the entry may be erased only after the event is built.
    const OpenUrb& u = it->second;
    std::string args =
        "\"status\":" + Quote(Hex(static_cast<uint32_t>(status))) + ",\"usbd\":" + Quote(Hex(usbd));
    // A bulk or interrupt transfer's length is final once it is finished.
    const auto* urb = static_cast<const URB*>(urb_address);
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        args +=
            ",\"bytes\":" + std::to_string(urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    }
    // A transfer that was given no frame has no first or last one to report.
    if (u.frames > 0) {
        args += ",\"first_frame\":" + std::to_string(u.first_frame) +
                ",\"last_frame\":" + std::to_string(u.last_frame) +
                ",\"frames_used\":" + std::to_string(u.frames);
    }
    r.Add({'e', kUsb, u.pipe, at, 0, u.id, r.pipe_names[u.pipe], "urb", args});
    r.urbs.erase(it);
}

}  // namespace yox::kernel::timeline::detail

namespace yox::kernel::timeline {

// Only arms the recorder. The next boot clears the ring and turns recording on.
void Record(std::string path, size_t events) {
    detail::Recorder& r = detail::R();
    std::lock_guard g(r.mu);
    r.path = std::move(path);
    r.capacity = events == 0 ? kDefaultEvents : events;
    r.armed = true;
}

// The ring is left as it is, so Json can still return what was recorded. ShuttingDown then writes
// no file, and the next boot goes by the environment unless Record is called again.
void Stop() {
    detail::Recorder& r = detail::R();
    std::lock_guard g(r.mu);
    r.armed = false;
    detail::g_on.store(false);
}

std::string Json() {
    detail::Recorder& r = detail::R();
    std::lock_guard g(r.mu);
    // Runs and waits still open are not in the ring yet, so they are absent from the text.
    return detail::WriteJson(r);
}

}  // namespace yox::kernel::timeline
