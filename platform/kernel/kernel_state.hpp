// The simulated kernel's own state: threads, the scheduler, the clock, timers and DPCs. Private
// to platform/; the world uses yox/kernel/*.hpp.
#pragma once

#include <pthread.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "yox/kernel/kernel.hpp"

namespace yox::kernel::detail {
struct Thread;
}

// Our thread object: a dispatcher object signalled when the thread ends. Kept until shutdown, so
// a late waiter or a report never touches freed memory; references are counted for the verifier.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    yox::kernel::detail::Thread* rec;
};

namespace yox::kernel::detail {

// Dispatcher object types, as stored in DISPATCHER_HEADER.Type.
enum ObjectType : UCHAR {
    kEventNotification = 0,
    kEventSynchronization = 1,
    kMutant = 2,
    kThread = 6,
    kTimerNotification = 8,
    kTimerSynchronization = 9,
};

enum class ThreadState { kRunnable, kRunning, kBlocked, kExited };

constexpr int64_t kNoDeadline = INT64_MAX;
// The system time at boot: 2026-01-01 00:00 UTC, in 100 ns units since 1601.
constexpr int64_t kSystemTimeAtBoot = 134116992000000000LL;

struct WaitState {
    std::vector<DISPATCHER_HEADER*> objects;
    WAIT_TYPE type = WaitAny;
    int64_t deadline = kNoDeadline;
    PKSPIN_LOCK spin = nullptr;  // blocked acquiring a spin lock (deterministic mode)
    bool dpc_idle = false;       // the DPC processor waiting for work
    bool satisfied = false;
    NTSTATUS result = STATUS_SUCCESS;
    void* caller = nullptr;  // return address of the waiting call, for reports
};

struct Thread {
    uint32_t id = 0;
    std::string name;
    ThreadState state = ThreadState::kRunnable;
    KIRQL irql = PASSIVE_LEVEL;
    KPRIORITY priority = 8;
    bool system = false;      // created by PsCreateSystemThread
    bool kernel_own = false;  // the DPC processor
    _KTHREAD* object = nullptr;
    LONG refs = 0;  // references on the thread object
    std::condition_variable cv;
    // Free mode: the futex word of a blocked wait (kWaiting, kParked once the waiter sleeps,
    // kGranted once it may go on), so a waiter that spins a moment before it sleeps sees the
    // grant without a system call, and a waker calls one only for a sleeper.
    std::atomic<uint32_t> wake{0};
    // Free mode: when the last grant was made (host clock, ns), stamped by the granter before the
    // grant, so the waiter learns how long its wait really lasted, its own wake-up left out.
    std::atomic<int64_t> granted_at_ns{0};
    int64_t spin_ns = 10'000;  // free mode: how long its next blocked wait spins first
    WaitState wait;
    std::vector<PKSPIN_LOCK> held_spin;
    std::vector<PKMUTEX> held_mutex;
    pthread_t os{};
    bool os_started = false;
    bool os_joined = false;
    std::function<void()> body;
    uint64_t block_seq = 0;  // order in which blocked threads started waiting
    // Deterministic mode: the thread runs on a context of its own on the host thread that holds
    // the simulated processor. "main" keeps the host's stack.
    void* context_sp = nullptr;  // the stack pointer saved at its last switch
    void* stack = nullptr;       // mapped stack, with a guard page below it
    size_t stack_size = 0;
    const void* sanitizer_stack = nullptr;  // the stack's bounds as AddressSanitizer knows them
    size_t sanitizer_stack_size = 0;
    // Storage the world keeps per simulated thread (ThreadLocalSlot), for threads on a context.
    std::map<const void*, std::any> locals;
    int64_t pct_priority = 0;     // PCT strategy: the highest runnable priority runs
    uint64_t runnable_since = 0;  // PCT: the step at which it last joined the runnable list
    uint64_t starved = 0;         // PCT: steps spent runnable but not running since it blocked
};

enum class StrategyKind { kWalk, kPct };

// PCT: every thread gets a random priority; at d-1 random steps the running thread drops below
// every other; the highest-priority runnable thread always runs.
struct PctState {
    unsigned depth = 3;
    std::vector<uint64_t> change_points;  // steps, ascending
    size_t next_change = 0;
    uint64_t steps = 0;
    int64_t top = 0;  // above every priority given so far: what a starved thread gets
};

struct Kernel {
    std::mutex mu;
    bool booted = false;
    Options options;
    std::mt19937_64 rng;
    double switch_probability = 0.1;
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<Thread*> runnable;  // deterministic mode: threads ready to run, in order
    StrategyKind strategy = StrategyKind::kWalk;
    PctState pct;
    // Blocked threads by what they wait for, each list in waiting order, so a signal or a
    // release looks only at its own waiters.
    std::unordered_map<const void*, std::vector<Thread*>> object_waiters;
    std::unordered_map<const void*, std::vector<Thread*>> spin_waiters;
    // Deterministic mode: blocked waits with a deadline, by (deadline, waiting order).
    std::set<std::tuple<int64_t, uint64_t, Thread*>> deadlines;
    Thread* running = nullptr;  // deterministic mode: the thread holding the processor
    int64_t virtual_now = 0;
    std::chrono::steady_clock::time_point boot_real;
    uint64_t next_block_seq = 1;
    uint32_t next_thread_id = 1;

    std::multimap<int64_t, PKTIMER> timers;  // armed timers by due time (100 ns since boot)
    std::deque<PKDPC> dpc_queue;
    Thread* dpc_thread = nullptr;
    bool stopping = false;

    uint64_t trace_hash = 1469598103934665603ULL;
    uint64_t switches = 0;
};

Kernel& K();
Thread* Current();  // the calling simulated thread, or null for a foreign thread
void SetCurrent(Thread* t);

// The states of Thread::wake.
constexpr uint32_t kWaiting = 0;
constexpr uint32_t kParked = 1;
constexpr uint32_t kGranted = 2;

// True while the calling thread holds K().mu (reports must not lock it again).
bool HoldingKernelLock();
// Free mode: a grant made under the kernel lock wakes a sleeping waiter only once the lock is
// let go (by KernelLock), so the woken thread does not at once find it taken; code that lets
// the lock go some other way (a condition variable's wait) wakes them first.
void WakeGranted();
class KernelLock {
  public:
    KernelLock();
    ~KernelLock();
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;
    std::unique_lock<std::mutex>& lock() { return lock_; }
    // Lets go of the lock around a call out of the kernel (a DPC routine) and takes it back.
    void Unlock();
    void Relock();

  private:
    std::unique_lock<std::mutex> lock_;
};

int64_t NowLocked();  // the clock; in free mode it needs no lock
bool Deterministic();
void Trace(uint64_t kind, uint64_t value);

// Scheduler core, called with the kernel lock held.
void MakeRunnable(Thread* t);  // a blocked thread may run again
void PushRunnable(Thread* t);  // deterministic: onto the runnable list
// Waits until granted: deterministic mode, with the lock held again; free mode, without it.
void BlockAndSchedule(Thread* self, KernelLock& l);
void YieldLocked(Thread* self, KernelLock& l);  // a switch point under the lock
void HandOffOnExit(Thread* self);               // deterministic: pass the processor on
void WakeDpcProcessor();

// An object's signal state. Free mode sets an event nobody waits for without the kernel lock,
// so the state is read and written atomically everywhere.
inline LONG SignalState(DISPATCHER_HEADER* h) {
    return std::atomic_ref<LONG>(h->SignalState).load();
}
inline void SetSignalState(DISPATCHER_HEADER* h, LONG state) {
    std::atomic_ref<LONG>(h->SignalState).store(state);
}
// How many blocked waits are on the lists of objects in the object's slot (by its address).
// Kept under the kernel lock, read without it: a set that finds none needs no lock, since a
// waiter counts itself before it looks at the state for the last time (GrantNow), so one of the
// two sees the other.
std::atomic<uint32_t>& WaitsOn(const void* object);

// Dispatcher core, with the kernel lock held.
bool IsSignalled(DISPATCHER_HEADER* h, Thread* t);
void Consume(DISPATCHER_HEADER* h, Thread* t);
// Grants every wait on these objects that can now be granted, in waiting order.
void SatisfyWaiters(DISPATCHER_HEADER* const* objects, size_t count);
inline void SatisfyWaiters(DISPATCHER_HEADER* object) {
    SatisfyWaiters(&object, 1);
}
// Grants t's wait (on the waiter lists already) if it can be granted now; returns whether it was.
bool GrantNow(Thread* t);
// A blocked wait ends (granted, timed out or handed a lock): off every waiter list, runnable.
void EndWait(Thread* t, NTSTATUS result);
NTSTATUS WaitLocked(Thread* self, KernelLock& l, std::vector<DISPATCHER_HEADER*> objects,
                    WAIT_TYPE type, int64_t deadline, void* caller);

// Timers, with the kernel lock held: fire every timer due at or before now.
void ExpireTimers(int64_t now);
int64_t EarliestTimer();

// Reports.
std::string ThreadReport();
std::string CallerName(const void* return_address);
[[noreturn]] void Fatal(std::string_view rule, std::string_view object, std::string_view site);

// Thread life.
Thread* NewThread(std::string name, std::function<void()> body, bool system);
void StartOsThread(Thread* t);
void ExitCurrentThread();

// Contexts (deterministic mode): the processor passes from one simulated thread to the next on
// one host thread, the kernel lock passing with it.
void PrepareContext(Thread* t);
void SwitchContext(Thread* from, Thread* to);
[[noreturn]] void LeaveContext(Thread* from, Thread* to);
void ReleaseContextStacks();
bool OnContext(Thread* t);

// Strategy (scheduler_pct.cpp): set up at boot, consulted at every scheduling decision.
void SetUpStrategy(uint64_t seed, int strategy, unsigned depth);
void PctNewThread(Thread* t);
Thread* PctPickNext();                // removes and returns the runnable thread to run
Thread* PctPreempt(Thread* running);  // at a switch point: the thread to switch to, or null

// Pool hooks for the lock-order graph and the timer/DPC rules.
void ForgetLocksIn(const void* begin, size_t size);
void CheckNoArmedTimerIn(const void* begin, size_t size);

}  // namespace yox::kernel::detail
