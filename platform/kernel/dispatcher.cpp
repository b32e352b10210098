// Dispatcher objects and waits: notification and synchronization events, mutexes, thread and timer
// objects. A signal grants waiting threads at once, in the order they began to wait; each object's
// waiters are kept on a list of their own, so a signal looks at nobody else.
#include <algorithm>
#include <atomic>
#include <iterator>

#include "kernel_state.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, size_t size, LONG state) {
    h->Type = type;
    h->Absolute = 0;
    h->Size = static_cast<UCHAR>(size / sizeof(LONG));
    h->Inserted = 0;
    h->SignalState = state;
    h->WaitListHead.Flink = &h->WaitListHead;
    h->WaitListHead.Blink = &h->WaitListHead;
}

void CheckInitialised(DISPATCHER_HEADER* h, const void* caller) {
    if (h == nullptr || h->Size == 0) {
        Fatal("wait on an uninitialised or null dispatcher object", ObjectName(h),
              CallerName(caller));
    }
}

// Grants a wait now if it can be granted; returns whether it was.
bool TryGrant(Thread* t, WaitState& w) {
    if (w.type == WaitAny) {
        for (size_t i = 0; i < w.objects.size(); ++i) {
            if (IsSignalled(w.objects[i], t)) {
                Consume(w.objects[i], t);
                w.result = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
                return true;
            }
        }
        return false;
    }
    for (DISPATCHER_HEADER* h : w.objects) {
        if (!IsSignalled(h, t)) {
            return false;
        }
    }
    for (DISPATCHER_HEADER* h : w.objects) {
        Consume(h, t);
    }
    w.result = STATUS_SUCCESS;
    return true;
}

int64_t DeadlineFrom(PLARGE_INTEGER timeout) {
    if (timeout == nullptr) {
        return kNoDeadline;
    }
    const int64_t now = NowLocked();
    if (timeout->QuadPart < 0) {
        return now - timeout->QuadPart;
    }
    if (timeout->QuadPart == 0) {
        return now;
    }
    // Absolute: a system time.
    return std::max(now, timeout->QuadPart - kSystemTimeAtBoot);
}

NTSTATUS Wait(std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
              void* caller) {
    Thread* self = Current();
    if (self == nullptr) {
        Fatal("wait from a thread the kernel does not know", "KeWaitFor...", CallerName(caller));
    }
    for (DISPATCHER_HEADER* h : objects) {
        CheckInitialised(h, caller);
    }
    const bool zero = timeout != nullptr && timeout->QuadPart == 0;
    if (!zero && self->irql >= DISPATCH_LEVEL) {
        Fatal("wait with a time-out other than zero at DISPATCH_LEVEL or above",
              objects.empty() ? std::string("delay") : ObjectName(objects[0]), CallerName(caller));
    }
    KernelLock l;
    YieldLocked(self, l);
    const int64_t deadline = DeadlineFrom(timeout);
    return WaitLocked(self, l, std::move(objects), type, deadline, caller);
}

}  // namespace

std::atomic<uint32_t>& WaitsOn(const void* object) {
    struct alignas(64) Slot {
        std::atomic<uint32_t> n{0};
    };
    static Slot slots[256];
    const auto a = reinterpret_cast<uintptr_t>(object);
    return slots[(a >> 3 ^ a >> 11) % std::size(slots)].n;
}

bool GrantNow(Thread* t) {
    if (t->wait.objects.empty() || !TryGrant(t, t->wait)) {
        return false;
    }
    EndWait(t, t->wait.result);
    return true;
}

bool IsSignalled(DISPATCHER_HEADER* h, Thread* t) {
    if (h->Type == kMutant) {
        auto* m = reinterpret_cast<PKMUTEX>(h);
        return SignalState(h) > 0 || m->OwnerThread == t->object;
    }
    return SignalState(h) > 0;
}

void Consume(DISPATCHER_HEADER* h, Thread* t) {
    switch (h->Type) {
        case kEventSynchronization:
        case kTimerSynchronization:
            SetSignalState(h, 0);
            break;
        case kMutant: {
            auto* m = reinterpret_cast<PKMUTEX>(h);
            if (m->OwnerThread != t->object) {
                m->OwnerThread = t->object;
                t->held_mutex.push_back(m);
            }
            SetSignalState(h, SignalState(h) - 1);
            break;
        }
        default:
            break;
    }
}

void SatisfyWaiters(DISPATCHER_HEADER* const* objects, size_t count) {
    Kernel& k = K();
    // Reused: a set allocates nothing under the lock. Nothing below sets again.
    thread_local std::vector<Thread*> waiting;
    waiting.clear();
    for (size_t i = 0; i < count; ++i) {
        auto it = k.object_waiters.find(objects[i]);
        if (it != k.object_waiters.end()) {
            waiting.insert(waiting.end(), it->second.begin(), it->second.end());
        }
    }
    if (count > 1) {
        // Each list is in waiting order already; several together are merged into it.
        std::sort(waiting.begin(), waiting.end(),
                  [](Thread* a, Thread* b) { return a->block_seq < b->block_seq; });
        waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
    }
    for (Thread* t : waiting) {
        if (t->state == ThreadState::kBlocked && !t->wait.satisfied && TryGrant(t, t->wait)) {
            EndWait(t, t->wait.result);
        }
    }
}

NTSTATUS WaitLocked(Thread* self, KernelLock& l, std::vector<DISPATCHER_HEADER*> objects,
                    WAIT_TYPE type, int64_t deadline, void* caller) {
    WaitState& w = self->wait;
    w = WaitState{};
    w.objects = std::move(objects);
    w.type = type;
    w.deadline = deadline;
    w.caller = caller;
    if (!w.objects.empty() && TryGrant(self, w)) {
        Trace(3, static_cast<uint64_t>(w.result));
        return w.result;
    }
    if (deadline <= NowLocked()) {
        return STATUS_TIMEOUT;
    }
    BlockAndSchedule(self, l);  // free mode: returns without the lock
    const NTSTATUS result = w.result;
    w.objects.clear();
    Trace(3, static_cast<uint64_t>(result));  // nothing to mix in free mode, so no lock needed
    return result;
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitHeader(&Event->Header,
               Type == NotificationEvent ? kEventNotification : kEventSynchronization,
               sizeof(KEVENT), State ? 1 : 0);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    CheckInitialised(&Event->Header, __builtin_return_address(0));
    if (!Deterministic()) {
        const LONG previous = std::atomic_ref<LONG>(Event->Header.SignalState).exchange(1);
        if (WaitsOn(&Event->Header).load() != 0) {
            KernelLock l;
            SatisfyWaiters(&Event->Header);
        }
        return previous;
    }
    KernelLock l;
    const LONG previous = SignalState(&Event->Header);
    SetSignalState(&Event->Header, 1);
    SatisfyWaiters(&Event->Header);
    Trace(4, 0);
    YieldLocked(Current(), l);
    return previous;
}

// Clearing or reading the state grants nothing, so free mode needs no kernel lock for either
// (and neither is a switch point in deterministic mode, but for KeClearEvent).
VOID NTAPI KeClearEvent(PRKEVENT Event) {
    if (!Deterministic()) {
        SetSignalState(&Event->Header, 0);
        return;
    }
    KernelLock l;
    SetSignalState(&Event->Header, 0);
    YieldLocked(Current(), l);
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    return std::atomic_ref<LONG>(Event->Header.SignalState).exchange(0);
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    return SignalState(&Event->Header);
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    (void)Level;
    InitHeader(&Mutex->Header, kMutant, sizeof(KMUTEX), 1);
    Mutex->MutantListEntry.Flink = &Mutex->MutantListEntry;
    Mutex->MutantListEntry.Blink = &Mutex->MutantListEntry;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    Thread* self = Current();
    KernelLock l;
    if (self == nullptr || Mutex->OwnerThread != self->object) {
        Fatal("mutex released by a thread that does not own it", ObjectName(Mutex),
              CallerName(__builtin_return_address(0)));
    }
    const LONG previous = SignalState(&Mutex->Header);
    SetSignalState(&Mutex->Header, previous + 1);
    if (previous + 1 == 1) {
        Mutex->OwnerThread = nullptr;
        auto& held = self->held_mutex;
        held.erase(std::remove(held.begin(), held.end(), Mutex), held.end());
        SatisfyWaiters(&Mutex->Header);
    }
    YieldLocked(self, l);
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) {
    KernelLock l;
    return SignalState(&Mutex->Header);
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    return Wait({static_cast<DISPATCHER_HEADER*>(Object)}, WaitAny, Timeout,
                __builtin_return_address(0));
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                        KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                        BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    void* caller = __builtin_return_address(0);
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Fatal("wait on no objects or on more than MAXIMUM_WAIT_OBJECTS", std::to_string(Count),
              CallerName(caller));
    }
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        Fatal("wait on more than THREAD_WAIT_OBJECTS objects without a wait block array",
              std::to_string(Count) + " objects", CallerName(caller));
    }
    std::vector<DISPATCHER_HEADER*> objects;
    objects.reserve(Count);
    for (ULONG i = 0; i < Count; ++i) {
        objects.push_back(static_cast<DISPATCHER_HEADER*>(Object[i]));
    }
    return Wait(std::move(objects), WaitType, Timeout, caller);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    if (Interval == nullptr) {
        Fatal("delay without an interval", "KeDelayExecutionThread",
              CallerName(__builtin_return_address(0)));
    }
    const NTSTATUS s = Wait({}, WaitAny, Interval, __builtin_return_address(0));
    return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

}  // extern "C"
