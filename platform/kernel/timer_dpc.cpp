// Timers, DPCs and the simulated processor that runs them at DISPATCH_LEVEL. Timers are
// dispatcher objects too: an expiring timer is signalled and queues its DPC.
#include "kernel_state.hpp"
#include "timeline/kernel_hooks.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

constexpr CSHORT kDpcObjectType = 19;
// Only the address matters. QueueDpc stores it, and DpcProcessor and KeRemoveQueueDpc set Lock
// back to null, so a non-null Lock means the DPC is in the queue.
ULONG_PTR g_dpc_queued_marker = 0;  // KDPC.Lock points here while the DPC is queued

// Several timers may share a due time, so the range under that key is searched for this very
// timer. DueTime must still hold the key the timer was inserted under; changing it first would
// leave the entry in the map.
void Disarm(PKTIMER timer) {
    auto& timers = K().timers;
    auto range = timers.equal_range(static_cast<int64_t>(timer->DueTime.QuadPart));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == timer) {
            timers.erase(it);
            break;
        }
    }
    timer->Header.Inserted = 0;
}

bool QueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2) {
    if (dpc->DeferredRoutine == nullptr) {
        Fatal("DPC queued without being initialised", ObjectName(dpc), "KeInsertQueueDpc");
    }
    // A DPC is in the queue at most once. A second insert before it runs changes nothing, and the
    // arguments of the first one stay.
    if (dpc->Lock != nullptr) {
        return false;
    }
    dpc->Lock = &g_dpc_queued_marker;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    K().dpc_queue.push_back(dpc);
    WakeDpcProcessor();
    return true;
}

void RunDpc(Thread* self, PKDPC dpc, KernelLock& l) {
    // Copied while the lock is held: once it is released, the DPC may be queued again with other
    // arguments or freed by its own routine.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    Trace(7, 0);
    const int64_t begun = NowLocked();
    // The routine runs without the kernel lock because it may call functions such as KeSetTimer,
    // which take the lock themselves.
    l.Unlock();
    self->irql = DISPATCH_LEVEL;
    routine(dpc, context, arg1, arg2);
    if (self->irql != DISPATCH_LEVEL || !self->held_spin.empty()) {
        Fatal("DPC routine returned at another IRQL or holding a spin lock",
              CallerName(reinterpret_cast<const void*>(routine)), "DPC processor");
    }
    self->irql = PASSIVE_LEVEL;
    timeline::DpcRuns(dpc, routine, begun, yox::kernel::Now());
    l.Relock();
}

// The body of the simulated processor that runs timer expiries and DPCs.
void DpcProcessor() {
    Thread* self = Current();
    Kernel& k = K();
    KernelLock l;
    for (;;) {
        // In free mode every pass expires the due timers first, so the DPCs they queue are found
        // just below.
        if (!Deterministic()) {
            ExpireTimers(NowLocked());
        }
        if (!k.dpc_queue.empty()) {
            PKDPC dpc = k.dpc_queue.front();
            k.dpc_queue.pop_front();
            // Cleared before the routine runs, so that the routine can queue its own DPC again.
            dpc->Lock = nullptr;
            RunDpc(self, dpc, l);
            continue;
        }
        // Tested only once the queue is empty, so DPCs already queued still run before the
        // processor stops.
        if (k.stopping) {
            break;
        }
        if (Deterministic()) {
            self->wait = WaitState{};
            // Tells this idle wait from a wait for anything else, so that WakeDpcProcessor ends no
            // other kind.
            self->wait.dpc_idle = true;
            BlockAndSchedule(self, l);
        } else {
            WakeGranted();  // the timers' grants: the wait below lets the lock go by itself
            const int64_t next = EarliestTimer();
            if (next == kNoDeadline) {
                // An early wake-up does no harm: the loop starts over and looks at the timers, the
                // queue and the stopping flag again.
                self->cv.wait(l.lock());
            } else {
                // Due times count 100 ns units from boot: 10,000 becomes boot_real plus 1,000,000
                // ns, which is 1 ms.
                self->cv.wait_until(l.lock(), k.boot_real + std::chrono::nanoseconds(next * 100));
            }
        }
    }
}

}  // namespace

// Does nothing until StartDpcProcessor has set dpc_thread. A DPC queued that early is found on the
// processor's first pass.
void WakeDpcProcessor() {
    Thread* p = K().dpc_thread;
    if (p == nullptr) {
        return;
    }
    if (Deterministic()) {
        // A processor that is busy or already woken needs no second wake-up, since it looks at the
        // queue again before it goes idle.
        if (p->state == ThreadState::kBlocked && p->wait.dpc_idle && !p->wait.satisfied) {
            EndWait(p, STATUS_SUCCESS);
        }
    } else {
        p->cv.notify_one();
    }
}

int64_t EarliestTimer() {
    auto& timers = K().timers;
    return timers.empty() ? kNoDeadline : timers.begin()->first;
}

void ExpireTimers(int64_t now) {
    auto& timers = K().timers;
    std::vector<DISPATCHER_HEADER*> signalled;
    // The first entry is read afresh on each pass because a periodic timer put back below may be
    // due again. With now at 25 ms, a 10 ms timer first due at 5 ms fires for 5, 15 and 25 ms and
    // stays armed for 35 ms. Its DPC, still queued from the first firing, is not queued again.
    while (!timers.empty() && timers.begin()->first <= now) {
        PKTIMER timer = timers.begin()->second;
        const int64_t due = timers.begin()->first;
        timers.erase(timers.begin());
        timer->Header.Inserted = 0;
        timer->Header.SignalState = 1;
        signalled.push_back(&timer->Header);
        Trace(8, static_cast<uint64_t>(due));
        timeline::TimerFires(timer, now);
        if (timer->Period > 0) {
            // Counted from the old due time and not from now, so that late expiries do not add up
            // to a drift.
            timer->DueTime.QuadPart = due + int64_t{timer->Period} * kMillisecond;
            timer->Header.Inserted = 1;
            timers.emplace(static_cast<int64_t>(timer->DueTime.QuadPart), timer);
        }
        if (timer->Dpc != nullptr) {
            const auto system_time = static_cast<ULONG_PTR>(kSystemTimeAtBoot + now);
            QueueDpc(timer->Dpc, reinterpret_cast<PVOID>(system_time), nullptr);
        }
    }
    // Done once after the loop, when all the timers due by now are already signalled.
    if (!signalled.empty()) {
        SatisfyWaiters(signalled.data(), signalled.size());
    }
}

void CheckNoArmedTimerIn(const void* begin, size_t size) {
    const auto* b = static_cast<const char*>(begin);
    // Tests the address of the timer or DPC itself against the half-open range from begin to begin
    // + size, so one embedded in a larger structure is found too.
    auto inside = [&](const void* p) {
        const auto* c = static_cast<const char*>(p);
        return c >= b && c < b + size;
    };
    KernelLock l;
    for (const auto& [due, timer] : K().timers) {
        if (inside(timer)) {
            Fatal("memory freed while it holds an armed timer", ObjectName(timer), "ExFreePool");
        }
    }
    for (PKDPC dpc : K().dpc_queue) {
        if (inside(dpc)) {
            Fatal("memory freed while it holds a queued DPC", ObjectName(dpc), "ExFreePool");
        }
    }
}

void StartDpcProcessor() {
    Thread* t = NewThread("DPC processor", DpcProcessor, false);
    t->kernel_own = true;
    K().dpc_thread = t;
    StartOsThread(t);
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
    Timer->Header.Type = kTimerNotification;
    // KeSetTimerEx takes a Size of zero for an uninitialised timer, so this value also marks the
    // timer as ready for use.
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    // The timer must not be armed at this point: the flag is cleared without taking an entry out
    // of the timers map.
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    Timer->Header.WaitListHead.Flink = &Timer->Header.WaitListHead;
    Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    if (Timer->Header.Size == 0) {
        Fatal("timer set without being initialised", ObjectName(Timer),
              CallerName(__builtin_return_address(0)));
    }
    yox::kernel::SwitchPoint();
    KernelLock l;
    const bool was_pending = Timer->Header.Inserted != 0;
    if (was_pending) {
        Disarm(Timer);
    }
    const int64_t now = NowLocked();
    // A negative DueTime is relative: -10,000 at now = 50,000 gives 60,000. Any other value is an
    // absolute system time, converted to time since boot and raised to now if it has passed, so
    // that the timer is due at once.
    const int64_t due = DueTime.QuadPart < 0 ? now - DueTime.QuadPart
                                             : std::max(now, DueTime.QuadPart - kSystemTimeAtBoot);
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = 1;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    K().timers.emplace(due, Timer);
    Trace(9, static_cast<uint64_t>(due));
    yox::kernel::timeline::TimerSet(Timer, due, now);
    // In free mode the processor may be asleep until a later timer, or with no deadline at all, so
    // it has to work out its wait again.
    if (!Deterministic()) {
        WakeDpcProcessor();
    }
    return was_pending ? TRUE : FALSE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    yox::kernel::SwitchPoint();
    KernelLock l;
    // A one-shot timer that has expired is no longer inserted and gives FALSE. Cancelling leaves
    // the signal state alone, and a DPC the timer has already queued stays queued.
    if (Timer->Header.Inserted == 0) {
        return FALSE;
    }
    yox::kernel::timeline::TimerCancelled(Timer, NowLocked());
    Disarm(Timer);
    return TRUE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    KernelLock l;
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = kDpcObjectType;
    Dpc->Number = 0;
    Dpc->Importance = 1;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = &Dpc->DpcListEntry;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->Lock = nullptr;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    KernelLock l;
    // The result is kept before yielding, since the DPC may have run and left the queue by the
    // time YieldLocked returns.
    const bool queued = QueueDpc(Dpc, SystemArgument1, SystemArgument2);
    YieldLocked(Current(), l);
    return queued ? TRUE : FALSE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    KernelLock l;
    // Lock is already null while the routine runs, so FALSE does not mean that the routine has
    // finished.
    if (Dpc->Lock == nullptr) {
        return FALSE;
    }
    auto& q = K().dpc_queue;
    std::erase(q, Dpc);
    Dpc->Lock = nullptr;
    return TRUE;
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = kSystemTimeAtBoot + yox::kernel::Now();
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
    return static_cast<ULONGLONG>(yox::kernel::Now());
}

}  // extern "C"
