// Remove locks: a count of references with a bias of one that release-and-wait drops, then waits
// on the lock's event for the count to drain. The count moves only through the interlocked
// routines, so the deterministic scheduler may switch at every step. The verifier keeps, per lock,
// the tags holding references and where they were taken, to name the culprit of a bad release.
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "io_state.hpp"
#include "kernel/kernel_state.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

struct LockRecord {
    bool removed = false;
    ULONG high_watermark = 0;
    std::map<PVOID, std::vector<std::string>> held;  // tag -> acquiring sites, one per reference
    size_t outstanding = 0;
};

// The records in shards by the lock's address: every request takes and drops its device's lock,
// and the devices' requests should not meet on one mutex.
struct alignas(64) Locks {
    std::mutex mu;
    std::map<PIO_REMOVE_LOCK, LockRecord> records;
};

constexpr size_t kLockShards = 64;

Locks& L(PIO_REMOVE_LOCK lock) {
    static std::array<Locks, kLockShards> shards;
    return shards[ShardIndex(lock, kLockShards)];
}

std::string Describe(PIO_REMOVE_LOCK lock) {
    return "remove lock " + ObjectName(lock);
}

std::string HeldText(const LockRecord& r) {
    std::string s;
    for (const auto& [tag, sites] : r.held) {
        for (const auto& site : sites) {
            s += (s.empty() ? "" : ", ") + ("tag " + ObjectName(tag)) + " from " + site;
        }
    }
    return s.empty() ? "none" : s;
}

void CheckCall(PIO_REMOVE_LOCK lock, ULONG size, const char* routine, KIRQL max_irql,
               const void* caller) {
    if (size != sizeof(IO_REMOVE_LOCK)) {
        Fatal(std::string(routine) + " with a record size other than IO_REMOVE_LOCK's",
              std::to_string(size) + " bytes", CallerName(caller));
    }
    if (KeGetCurrentIrql() > max_irql) {
        Fatal(std::string(routine) + " above " +
                  (max_irql == PASSIVE_LEVEL ? "PASSIVE_LEVEL" : "DISPATCH_LEVEL"),
              Describe(lock), CallerName(caller));
    }
}

// A lock the kernel never initialised, or whose memory was freed and reused since: its record
// is missing, or its event no longer looks like the one initialisation made.
void CheckInitialised(PIO_REMOVE_LOCK lock, const char* routine, const void* caller) {
    bool known = false;
    if (lock != nullptr) {
        Locks& l = L(lock);
        std::lock_guard g(l.mu);
        known = l.records.count(lock) != 0;
    }
    const DISPATCHER_HEADER* h = lock ? &lock->Common.RemoveEvent.Header : nullptr;
    if (!known || h->Type != kEventNotification || h->Size != sizeof(KEVENT) / sizeof(LONG)) {
        Fatal(std::string(routine) + " on a remove lock that was never initialised", Describe(lock),
              CallerName(caller));
    }
}

// Drops one reference of tag from the record; reports a release nothing was acquired for.
void ForgetReference(PIO_REMOVE_LOCK lock, PVOID tag, const char* routine, bool removing,
                     const void* caller) {
    Locks& l = L(lock);
    std::lock_guard g(l.mu);
    LockRecord& r = l.records[lock];
    if (removing && r.removed) {
        Fatal("IoReleaseRemoveLockAndWait called twice", Describe(lock), CallerName(caller));
    }
    if (r.outstanding == 0) {
        Fatal(std::string(routine) + " without a reference acquired", Describe(lock),
              CallerName(caller));
    }
    auto it = r.held.find(tag);
    if (it == r.held.end()) {
        Fatal(std::string(routine) + " with a tag that holds no reference",
              Describe(lock) + ", tag " + ObjectName(tag) + "; held: " + HeldText(r),
              CallerName(caller));
    }
    it->second.pop_back();
    if (it->second.empty()) {
        r.held.erase(it);
    }
    --r.outstanding;
    if (removing) {
        r.removed = true;
    }
}

void DropCount(PIO_REMOVE_LOCK lock) {
    if (InterlockedDecrement(&lock->Common.IoCount) == 0) {
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace
}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;

extern "C" {

VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                    ULONG HighWatermark, ULONG RemlockSize) {
    // The tag and time limit only matter to the checked kernel's tracking blocks, which the
    // verifier's own records replace.
    (void)AllocateTag;
    (void)MaxLockedMinutes;
    const void* caller = __builtin_return_address(0);
    CheckCall(Lock, RemlockSize, "IoInitializeRemoveLockEx", PASSIVE_LEVEL, caller);
    if (Lock == nullptr) {
        Fatal("IoInitializeRemoveLockEx of a null lock", "remove lock", CallerName(caller));
    }
    Lock->Common.Removed = FALSE;
    Lock->Common.Reserved[0] = Lock->Common.Reserved[1] = Lock->Common.Reserved[2] = 0;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
    Locks& l = L(Lock);
    std::lock_guard g(l.mu);
    l.records[Lock] = LockRecord{.high_watermark = HighWatermark};
}

NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                     ULONG RemlockSize) {
    const void* caller = __builtin_return_address(0);
    CheckCall(RemoveLock, RemlockSize, "IoAcquireRemoveLock", DISPATCH_LEVEL, caller);
    CheckInitialised(RemoveLock, "IoAcquireRemoveLock", caller);
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
        DropCount(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    Locks& l = L(RemoveLock);
    std::lock_guard g(l.mu);
    LockRecord& r = l.records[RemoveLock];
    r.held[Tag].push_back(std::string(File != nullptr ? File : "?") + ":" + std::to_string(Line));
    if (++r.outstanding > r.high_watermark && r.high_watermark != 0) {
        Fatal("remove lock held more often than its high-water mark",
              Describe(RemoveLock) + ", mark " + std::to_string(r.high_watermark) +
                  "; held: " + HeldText(r),
              CallerName(caller));
    }
    return STATUS_SUCCESS;
}

VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    const void* caller = __builtin_return_address(0);
    CheckCall(RemoveLock, RemlockSize, "IoReleaseRemoveLock", DISPATCH_LEVEL, caller);
    CheckInitialised(RemoveLock, "IoReleaseRemoveLock", caller);
    ForgetReference(RemoveLock, Tag, "IoReleaseRemoveLock", false, caller);
    DropCount(RemoveLock);
}

VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    const void* caller = __builtin_return_address(0);
    CheckCall(RemoveLock, RemlockSize, "IoReleaseRemoveLockAndWait", PASSIVE_LEVEL, caller);
    CheckInitialised(RemoveLock, "IoReleaseRemoveLockAndWait", caller);
    ForgetReference(RemoveLock, Tag, "IoReleaseRemoveLockAndWait", true, caller);
    // From here on acquires fail; then the caller's reference and the bias go. References held
    // by others that are never released leave this wait blocked for good: the scheduler's
    // deadlock report names it.
    __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
    InterlockedDecrement(&RemoveLock->Common.IoCount);
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE,
                              nullptr);
    }
    Locks& l = L(RemoveLock);
    std::lock_guard g(l.mu);
    l.records[RemoveLock].held.clear();
}

}  // extern "C"
