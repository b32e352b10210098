// IRQL, spin locks, the cancel spin lock and interlocked operations.
//
// Deterministic mode models a multiprocessor on one processor: a thread holding a spin lock may
// lose the processor at a switch point, and a thread that finds the lock held blocks on it until
// the owner releases it (the release hands the lock to the longest waiter). Free mode spins a
// moment and then sleeps until a release.
// Every acquire records lock-order edges; an acquire against a recorded edge is an inversion.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "kernel_state.hpp"
#include "parking.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

KSPIN_LOCK g_cancel_lock = 0;

using Edge = std::pair<const void*, const void*>;

// Lock-order graph: an edge (a, b) means b was acquired while a was held. Read-mostly: once a
// driver's lock pairs have all been seen, acquires only look.
std::set<Edge>& Edges() {
    static std::set<Edge> edges;
    return edges;
}
// The same edges as (b, a), so freeing a block finds the edges into it without a walk of all.
std::set<Edge>& ReverseEdges() {
    static std::set<Edge> reverse;
    return reverse;
}
std::shared_mutex g_edges_mu;

// Every edge with an end in [begin, end), either way round: off both sets.
void EraseEdgesIn(const char* begin, const char* end) {
    auto& edges = Edges();
    auto& reverse = ReverseEdges();
    const auto in_range = [&](std::set<Edge>& from, std::set<Edge>& mirror) {
        auto it = from.lower_bound({begin, nullptr});
        while (it != from.end() && static_cast<const char*>(it->first) < end) {
            mirror.erase({it->second, it->first});
            it = from.erase(it);
        }
    };
    in_range(edges, reverse);
    in_range(reverse, edges);
}

bool Reaches(const void* from, const void* to, std::set<const void*>& seen) {
    if (from == to) {
        return true;
    }
    if (!seen.insert(from).second) {
        return false;
    }
    auto& edges = Edges();
    for (auto it = edges.lower_bound({from, nullptr}); it != edges.end() && it->first == from;
         ++it) {
        if (Reaches(it->second, to, seen)) {
            return true;
        }
    }
    return false;
}

// True when every edge from a held lock to this one is recorded already: each passed the
// inversion check when it was recorded, and any cycle it later became part of was reported by
// the edge that closed it, so there is nothing new to check.
bool OrderKnown(Thread* self, PKSPIN_LOCK lock) {
    std::shared_lock g(g_edges_mu);
    return std::all_of(self->held_spin.begin(), self->held_spin.end(), [&](PKSPIN_LOCK held) {
        return held != lock && Edges().count({held, lock}) != 0;
    });
}

void RecordOrder(Thread* self, PKSPIN_LOCK lock, const void* caller) {
    if (self->held_spin.empty() || OrderKnown(self, lock)) {
        return;
    }
    std::lock_guard g(g_edges_mu);
    for (PKSPIN_LOCK held : self->held_spin) {
        if (held == lock) {
            Fatal("spin lock acquired recursively (deadlock on one processor)", ObjectName(lock),
                  CallerName(caller));
        }
        std::set<const void*> seen;
        if (Reaches(lock, held, seen)) {
            Fatal("spin lock order inversion",
                  ObjectName(held) + " then " + ObjectName(lock) +
                      ", where the reverse order was seen before",
                  CallerName(caller));
        }
        Edges().insert({held, lock});
        ReverseEdges().insert({lock, held});
    }
}

ULONG_PTR OwnerToken(Thread* t) {
    return static_cast<ULONG_PTR>(t->id) * 2 + 1;
}

// Free mode: the lock word holds the owner's token and nothing else, so the verifier reads it as
// before. A thread that finds it held spins a moment (with a spin ticket), then parks on the
// word's low 32 bits, which change with every release; a release wakes one parked thread. Parked
// threads are counted in a small table by the lock's address, so a release with nobody parked
// (the usual case) makes no system call; two locks sharing a slot only cost a spare wake.
constexpr auto kSpinLockSpin = std::chrono::microseconds(5);

struct alignas(64) ParkedCount {
    std::atomic<uint32_t> n{0};
};
ParkedCount g_parked[64];

std::atomic<uint32_t>& ParkedOn(const void* lock) {
    const auto a = reinterpret_cast<uintptr_t>(lock);
    return g_parked[(a >> 3 ^ a >> 9) % std::size(g_parked)].n;
}

// The low 32 bits of the word, where a futex can watch it (both hosts are little-endian).
uint32_t Low32(ULONG_PTR v) {
    return static_cast<uint32_t>(v);
}

bool TryTake(std::atomic_ref<ULONG_PTR>& word, ULONG_PTR token, ULONG_PTR& seen) {
    seen = 0;
    return word.compare_exchange_strong(seen, token, std::memory_order_seq_cst);
}

void FreeModeAcquire(PKSPIN_LOCK lock, ULONG_PTR token) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    ULONG_PTR seen = 0;
    if (TryTake(word, token, seen)) {
        return;
    }
    if (SpinTicket ticket; ticket) {
        const auto until = std::chrono::steady_clock::now() + kSpinLockSpin;
        for (unsigned i = 1;; ++i) {
            Pause();
            if (word.load(std::memory_order_relaxed) == 0 && TryTake(word, token, seen)) {
                return;
            }
            if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) {
                break;
            }
        }
    }
    // Counted before the word is looked at again: a release that stores 0 after this sees the
    // count and wakes, and one before it leaves the 0 for the next compare-exchange to see.
    std::atomic<uint32_t>& parked = ParkedOn(lock);
    parked.fetch_add(1, std::memory_order_seq_cst);
    while (!TryTake(word, token, seen)) {
        ParkWhile(lock, Low32(seen));
    }
    parked.fetch_sub(1, std::memory_order_relaxed);
}

void FreeModeRelease(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_seq_cst);
    if (ParkedOn(lock).load(std::memory_order_seq_cst) != 0) {
        Unpark(lock, 1);
    }
}

void Acquire(PKSPIN_LOCK lock, const void* caller) {
    Thread* self = Current();
    if (self == nullptr) {
        Fatal("spin lock used by a thread the kernel does not know", ObjectName(lock),
              CallerName(caller));
    }
    RecordOrder(self, lock, caller);
    if (Deterministic()) {
        KernelLock l;
        YieldLocked(self, l);
        if (*lock != 0) {
            self->wait = WaitState{};
            self->wait.spin = lock;
            self->wait.caller = const_cast<void*>(caller);
            BlockAndSchedule(self, l);  // the release hands the lock over
        } else {
            *lock = OwnerToken(self);
        }
    } else {
        FreeModeAcquire(lock, OwnerToken(self));
    }
    self->held_spin.push_back(lock);
}

void Release(PKSPIN_LOCK lock, const void* caller) {
    Thread* self = Current();
    // Free mode: other processors compare-exchange the word while it is held, so it is read
    // atomically even here, where only the owner's own token can be in it.
    if (self == nullptr ||
        std::atomic_ref<ULONG_PTR>(*lock).load(std::memory_order_relaxed) != OwnerToken(self)) {
        Fatal("spin lock released by a thread that does not hold it", ObjectName(lock),
              CallerName(caller));
    }
    auto& held = self->held_spin;
    held.erase(std::find(held.begin(), held.end(), lock));
    if (!Deterministic()) {
        FreeModeRelease(lock);
        return;
    }
    KernelLock l;
    auto waiters = K().spin_waiters.find(lock);
    if (waiters != K().spin_waiters.end() && !waiters->second.empty()) {
        Thread* heir = waiters->second.front();  // the longest waiter
        *lock = OwnerToken(heir);
        EndWait(heir, STATUS_SUCCESS);
    } else {
        *lock = 0;
    }
    YieldLocked(self, l);
}

KIRQL Raise(KIRQL to, const void* caller) {
    Thread* self = Current();
    if (self == nullptr) {
        return PASSIVE_LEVEL;
    }
    const KIRQL old = self->irql;
    if (to < old) {
        Fatal("IRQL raised to a level below the current one",
              std::to_string(old) + " -> " + std::to_string(to), CallerName(caller));
    }
    self->irql = to;
    return old;
}

void Lower(KIRQL to, const void* caller) {
    Thread* self = Current();
    if (self == nullptr) {
        return;
    }
    if (to > self->irql) {
        Fatal("IRQL lowered to a level above the current one",
              std::to_string(self->irql) + " -> " + std::to_string(to), CallerName(caller));
    }
    self->irql = to;
}

template <typename T, typename Op>
T Interlocked(Op op) {
    SwitchPoint();
    return op();
}

}  // namespace

void ForgetLocksIn(const void* begin, size_t size) {
    const auto* b = static_cast<const char*>(begin);
    std::lock_guard g(g_edges_mu);
    EraseEdgesIn(b, b + size);
}

void ResetLockOrder() {
    std::lock_guard g(g_edges_mu);
    Edges().clear();
    ReverseEdges().clear();
    g_cancel_lock = 0;
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID) {
    Thread* self = Current();
    return self == nullptr ? PASSIVE_LEVEL : self->irql;
}

KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
    return Raise(NewIrql, __builtin_return_address(0));
}

VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
    Lower(NewIrql, __builtin_return_address(0));
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
    return Raise(DISPATCH_LEVEL, __builtin_return_address(0));
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    const void* caller = __builtin_return_address(0);
    Thread* self = Current();
    if (self != nullptr && self->irql > DISPATCH_LEVEL) {
        Fatal("spin lock acquired above DISPATCH_LEVEL", ObjectName(SpinLock), CallerName(caller));
    }
    const KIRQL old = Raise(DISPATCH_LEVEL, caller);
    Acquire(SpinLock, caller);
    return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        Fatal("spin lock released at an IRQL other than DISPATCH_LEVEL", ObjectName(SpinLock),
              CallerName(caller));
    }
    Release(SpinLock, caller);
    Lower(NewIrql, caller);
}

VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        Fatal("DPC-level spin lock acquired below DISPATCH_LEVEL", ObjectName(SpinLock),
              CallerName(caller));
    }
    Acquire(SpinLock, caller);
}

VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        Fatal("DPC-level spin lock released below DISPATCH_LEVEL", ObjectName(SpinLock),
              CallerName(caller));
    }
    Release(SpinLock, caller);
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    const void* caller = __builtin_return_address(0);
    *Irql = Raise(DISPATCH_LEVEL, caller);
    Acquire(&g_cancel_lock, caller);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    const void* caller = __builtin_return_address(0);
    Release(&g_cancel_lock, caller);
    Lower(Irql, caller);
}

LONG FASTCALL InterlockedIncrement(LONG volatile* Addend) {
    return Interlocked<LONG>(
        [&] { return std::atomic_ref<LONG>(*const_cast<LONG*>(Addend)).fetch_add(1) + 1; });
}

LONG FASTCALL InterlockedDecrement(LONG volatile* Addend) {
    return Interlocked<LONG>(
        [&] { return std::atomic_ref<LONG>(*const_cast<LONG*>(Addend)).fetch_sub(1) - 1; });
}

LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value) {
    return Interlocked<LONG>(
        [&] { return std::atomic_ref<LONG>(*const_cast<LONG*>(Target)).exchange(Value); });
}

LONG FASTCALL InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return Interlocked<LONG>(
        [&] { return std::atomic_ref<LONG>(*const_cast<LONG*>(Addend)).fetch_add(Value); });
}

LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                         LONG Comparand) {
    return Interlocked<LONG>([&] {
        LONG expected = Comparand;
        std::atomic_ref<LONG>(*const_cast<LONG*>(Destination))
            .compare_exchange_strong(expected, Exchange);
        return expected;
    });
}

PVOID FASTCALL InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return Interlocked<PVOID>(
        [&] { return std::atomic_ref<PVOID>(*const_cast<PVOID*>(Target)).exchange(Value); });
}

PVOID FASTCALL InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                 PVOID Comparand) {
    return Interlocked<PVOID>([&] {
        PVOID expected = Comparand;
        std::atomic_ref<PVOID>(*const_cast<PVOID*>(Destination))
            .compare_exchange_strong(expected, Exchange);
        return expected;
    });
}

}  // extern "C"
