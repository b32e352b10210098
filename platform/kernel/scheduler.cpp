// The deterministic scheduler and the clock. One simulated processor: exactly one simulated thread
// holds it at a time; at a switch point the seed's strategy (a random walk, or PCT in
// scheduler_pct.cpp) may hand it to another runnable thread, a context swap on the host thread.
// When every thread is blocked, virtual time jumps to the earliest deadline; with no deadline at
// all, that is a deadlock. In free mode the scheduler stays out of the way.
#include <algorithm>

#include "kernel_state.hpp"
#include "parking.hpp"
#include "timeline/kernel_hooks.hpp"

namespace yox::kernel::detail {
namespace {

thread_local Thread* tl_current = nullptr;
constexpr int64_t kSpinFloorNs = 2'000;
// Long enough to outlast a round of a cold four-thread hand-off chain (each hop a wake-up through
// the host, 40-80 us), so that a chain that starts cold can learn to run hot; a hot chain's waits
// are far shorter, and so are its spins.
constexpr int64_t kSpinCapNs = 200'000;
// The kernel lock is held for well under a microsecond at a time: a short spin on a taken lock
// saves the sleep and the wake-up through the host.
constexpr int kLockSpins = 200;
thread_local bool tl_holding = false;

int64_t HostNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
thread_local std::vector<Thread*> tl_to_wake;  // granted sleepers, woken once the lock is let go

uint64_t Mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return h * 1099511628211ULL;
}

void RemoveRunnable(Thread* t) {
    auto& r = K().runnable;
    r.erase(std::remove(r.begin(), r.end(), t), r.end());
}

// Lists that run empty stay (with their storage) while there are few, so the next wait on the
// same object allocates nothing under the kernel lock; past this many they go.
constexpr size_t kKeptEmptyLists = 1024;

// Returns whether t was on key's list.
bool RemoveFrom(std::unordered_map<const void*, std::vector<Thread*>>& lists, const void* key,
                Thread* t) {
    auto it = lists.find(key);
    if (it == lists.end()) {
        return false;
    }
    const bool was = std::erase(it->second, t) != 0;
    if (it->second.empty() && lists.size() > kKeptEmptyLists) {
        lists.erase(it);
    }
    return was;
}

// Puts a thread that is about to block on the lists of what it waits for.
void EnterWaitLists(Thread* t) {
    Kernel& k = K();
    const WaitState& w = t->wait;
    for (DISPATCHER_HEADER* h : w.objects) {
        auto& list = k.object_waiters[h];
        if (std::find(list.begin(), list.end(), t) == list.end()) {
            list.push_back(t);
            WaitsOn(h).fetch_add(1);
        }
    }
    if (w.spin != nullptr) {
        k.spin_waiters[w.spin].push_back(t);
    }
    if (Deterministic() && w.deadline != kNoDeadline) {
        k.deadlines.emplace(w.deadline, t->block_seq, t);
    }
}

void LeaveWaitLists(Thread* t) {
    Kernel& k = K();
    const WaitState& w = t->wait;
    for (DISPATCHER_HEADER* h : w.objects) {
        if (RemoveFrom(k.object_waiters, h, t)) {
            WaitsOn(h).fetch_sub(1);
        }
    }
    if (w.spin != nullptr) {
        RemoveFrom(k.spin_waiters, w.spin, t);
    }
    if (w.deadline != kNoDeadline) {
        k.deadlines.erase({w.deadline, t->block_seq, t});
    }
}

// The earliest moment at which something becomes runnable on its own.
int64_t EarliestDeadline() {
    const auto& d = K().deadlines;
    const int64_t wait = d.empty() ? kNoDeadline : std::get<0>(*d.begin());
    return std::min(EarliestTimer(), wait);
}

void TimeOutWaits(int64_t now) {
    auto& d = K().deadlines;
    std::vector<Thread*> due;
    for (auto it = d.begin(); it != d.end() && std::get<0>(*it) <= now; ++it) {
        due.push_back(std::get<2>(*it));
    }
    std::sort(due.begin(), due.end(),
              [](Thread* a, Thread* b) { return a->block_seq < b->block_seq; });
    for (Thread* t : due) {
        EndWait(t, STATUS_TIMEOUT);
    }
}

// Deterministic mode: picks the thread to run next when self cannot go on. Advances virtual time
// as long as nothing is runnable; reports a deadlock or an exhausted time budget.
Thread* PickNext() {
    Kernel& k = K();
    while (k.runnable.empty()) {
        const int64_t next = EarliestDeadline();
        if (next == kNoDeadline) {
            Fatal("deadlock", "every simulated thread is blocked with no deadline", "scheduler");
        }
        if (next > k.options.time_budget) {
            Fatal("time budget exceeded",
                  "virtual time would pass the budget of this run (a livelock or a missing end)",
                  "scheduler");
        }
        k.virtual_now = std::max(k.virtual_now, next);
        Trace(1, static_cast<uint64_t>(k.virtual_now));
        ExpireTimers(k.virtual_now);
        TimeOutWaits(k.virtual_now);
    }
    if (k.strategy == StrategyKind::kPct) {
        return PctPickNext();
    }
    std::uniform_int_distribution<size_t> pick(0, k.runnable.size() - 1);
    Thread* t = k.runnable[pick(k.rng)];
    RemoveRunnable(t);
    return t;
}

// Every switch of the processor goes through here: next holds it from now on.
void RunThread(Thread* next) {
    Kernel& k = K();
    k.running = next;
    next->state = ThreadState::kRunning;
    ++k.switches;
    Trace(2, next->id);
    timeline::ThreadRuns(*next, k.virtual_now);
}

// Gives the processor to next (picked and off the runnable list) and returns when self has it
// again.
void SwitchTo(Thread* self, Thread* next) {
    RunThread(next);
    if (next != self) {
        SwitchContext(self, next);
    }
}

}  // namespace

void ReleaseHandedOverKernelLock() {
    tl_holding = false;
    K().mu.unlock();
}

void EndWait(Thread* t, NTSTATUS result) {
    LeaveWaitLists(t);
    t->wait.satisfied = true;
    t->wait.result = result;
    t->wait.spin = nullptr;
    MakeRunnable(t);
}

Kernel& K() {
    static Kernel kernel;
    return kernel;
}

Thread* Current() {
    return tl_current;
}
void SetCurrent(Thread* t) {
    tl_current = t;
}
bool HoldingKernelLock() {
    return tl_holding;
}

void WakeGranted() {
    for (Thread* t : tl_to_wake) {
        Unpark(&t->wake, 1);
    }
    tl_to_wake.clear();
}

KernelLock::KernelLock() : lock_(K().mu, std::defer_lock) {
    Relock();
}
KernelLock::~KernelLock() {
    tl_holding = false;
    if (lock_.owns_lock()) {
        lock_.unlock();
        WakeGranted();
    }
}
void KernelLock::Unlock() {
    tl_holding = false;
    lock_.unlock();
    WakeGranted();
}
void KernelLock::Relock() {
    for (int i = 0; i < kLockSpins && !lock_.try_lock(); ++i) {
        Pause();
    }
    if (!lock_.owns_lock()) {
        lock_.lock();
    }
    tl_holding = true;
}

bool Deterministic() {
    return K().options.mode == Mode::kDeterministic;
}

int64_t NowLocked() {
    Kernel& k = K();
    if (Deterministic()) {
        return k.virtual_now;
    }
    const auto d = std::chrono::steady_clock::now() - k.boot_real;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

void Trace(uint64_t kind, uint64_t value) {
    if (!Deterministic()) {
        return;  // the host orders free mode's events: a hash of them would say nothing
    }
    Kernel& k = K();
    k.trace_hash = Mix(Mix(k.trace_hash, kind), value);
}

void PushRunnable(Thread* t) {
    t->runnable_since = K().pct.steps;
    K().runnable.push_back(t);
}

void MakeRunnable(Thread* t) {
    if (t->state != ThreadState::kBlocked) {
        return;
    }
    if (Deterministic()) {
        t->state = ThreadState::kRunnable;
        PushRunnable(t);
        return;
    }
    t->state = ThreadState::kRunning;  // free mode has no processor to wait for
    t->granted_at_ns.store(HostNs(), std::memory_order_relaxed);
    if (t->wake.exchange(kGranted, std::memory_order_acq_rel) == kParked) {
        tl_to_wake.push_back(t);
    }
}

namespace {

// Free mode: a blocked thread spins a moment before it sleeps, since most hand-offs in a running
// driver are granted within microseconds and a wake-up through the host's scheduler costs tens.
// How long adapts per thread (Learn): up to twice what its last wait lasted until the grant, when
// that was short, whether the spin saw the grant or the thread slept through it; half as long
// after a long wait, so an idle thread soon spins next to nothing. Without a spin ticket (too
// many spinners already) it sleeps at once. A grant needs neither the kernel lock nor a system
// call to reach a spinner; only a time-out takes the lock again.
bool SpinForGrant(Thread* self, int64_t start_ns) {
    const SpinTicket ticket;
    if (!ticket) {
        return false;
    }
    const int64_t until = start_ns + self->spin_ns;
    for (unsigned i = 0;; ++i) {
        if (self->wake.load(std::memory_order_acquire) == kGranted) {
            return true;
        }
        if (i % 16 == 15 && HostNs() >= until) {
            return false;
        }
        Pause();
    }
}

// After a grant: what the wait teaches the next one.
void Learn(Thread* self, int64_t start_ns) {
    const int64_t lasted = self->granted_at_ns.load(std::memory_order_relaxed) - start_ns;
    // Granted within the cap: spin for it next time (twice as long, to the cap), even if this
    // one slept, so that a stream of hand-offs that started cold learns to run hot. A wait no
    // spin could outlast halves it.
    if (lasted <= kSpinCapNs) {
        self->spin_ns = std::clamp(2 * lasted, kSpinFloorNs, kSpinCapNs);
    } else {
        self->spin_ns = std::max(kSpinFloorNs, self->spin_ns / 2);
    }
}

void FreeModeBlock(Thread* self, KernelLock& l) {
    const int64_t deadline = self->wait.deadline;
    self->wake.store(kWaiting, std::memory_order_relaxed);
    // Counted as a waiter now: a set that skipped the lock since the wait first looked shows.
    const bool at_once = GrantNow(self);
    l.Unlock();
    if (at_once) {
        return;
    }
    const int64_t start_ns = HostNs();
    if (SpinForGrant(self, start_ns)) {
        Learn(self, start_ns);
        return;
    }
    uint32_t expected = kWaiting;
    if (self->wake.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
        // A deadline too far off for the host clock's nanoseconds is as good as none.
        const bool timed = deadline < kNoDeadline / 200;
        const auto when = timed ? K().boot_real + std::chrono::nanoseconds(deadline * 100)
                                : std::chrono::steady_clock::time_point::max();
        while (self->wake.load(std::memory_order_acquire) == kParked &&
               ParkWhile(&self->wake, kParked, timed ? &when : nullptr)) {
        }
    }
    if (self->wake.load(std::memory_order_acquire) == kGranted) {
        Learn(self, start_ns);
        return;
    }
    // The deadline passed; a grant may still come first, under the lock.
    self->spin_ns = std::max(kSpinFloorNs, self->spin_ns / 2);
    l.Relock();
    if (!self->wait.satisfied) {
        LeaveWaitLists(self);
        self->wait.satisfied = true;
        self->wait.result = STATUS_TIMEOUT;
        self->state = ThreadState::kRunning;
    }
    l.Unlock();
}

}  // namespace

void BlockAndSchedule(Thread* self, KernelLock& l) {
    self->state = ThreadState::kBlocked;
    self->block_seq = K().next_block_seq++;
    timeline::ThreadBlocks(*self, NowLocked());
    EnterWaitLists(self);
    if (!Deterministic()) {
        FreeModeBlock(self, l);
        if (timeline::On()) {
            l.Relock();
            timeline::ThreadRuns(*self, NowLocked());
            l.Unlock();
        }
        return;
    }
    (void)l;  // held across the switch: it passes to the next thread and comes back with self
    self->starved = 0;
    SwitchTo(self, PickNext());
}

void YieldLocked(Thread* self, KernelLock& l) {
    (void)l;
    Kernel& k = K();
    if (!Deterministic() || self == nullptr || k.running != self) {
        return;
    }
    Thread* next = nullptr;
    if (k.strategy == StrategyKind::kPct) {
        next = PctPreempt(self);
    } else if (!k.runnable.empty()) {
        std::bernoulli_distribution flip(k.switch_probability);
        if (flip(k.rng)) {
            std::uniform_int_distribution<size_t> pick(0, k.runnable.size() - 1);
            next = k.runnable[pick(k.rng)];
        }
    }
    if (next == nullptr) {
        return;
    }
    RemoveRunnable(next);
    self->state = ThreadState::kRunnable;
    PushRunnable(self);
    SwitchTo(self, next);
}

void HandOffOnExit(Thread* self) {
    if (Deterministic() && OnContext(self)) {
        Thread* next = PickNext();
        RunThread(next);
        LeaveContext(self, next);
    }
}

}  // namespace yox::kernel::detail

namespace yox::kernel {

using namespace detail;

void SwitchPoint() {
    if (!Deterministic() || !Booted()) {
        return;
    }
    Thread* self = Current();
    if (self == nullptr) {
        return;
    }
    KernelLock l;
    YieldLocked(self, l);
}

int64_t Now() {
    if (!Deterministic()) {
        return NowLocked();
    }
    KernelLock l;
    return NowLocked();
}

bool Booted() {
    return K().booted;
}
Mode CurrentMode() {
    return K().options.mode;
}
uint64_t Seed() {
    return K().options.seed;
}

Strategy CurrentStrategy() {
    return K().strategy == StrategyKind::kPct ? Strategy::kPct : Strategy::kWalk;
}

std::any& ThreadLocalSlot(const void* key) {
    Thread* t = Current();
    if (t != nullptr && OnContext(t)) {
        return t->locals[key];
    }
    thread_local std::map<const void*, std::any> host;
    return host[key];
}

uint64_t TraceHash() {
    KernelLock l;
    return K().trace_hash;
}

uint64_t SwitchCount() {
    KernelLock l;
    return K().switches;
}

}  // namespace yox::kernel
