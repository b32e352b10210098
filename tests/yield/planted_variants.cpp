#include "planted_variants.hpp"

#include "core/shared_field.h"
#include "platform/kernel.h"
#include "yox/kernel/kernel.hpp"

namespace yox::yield {
namespace {

// What the write path shares between the dispatch side and WriteThread: the queue under
// WriteLock, and the count of write records, changed without the lock.
struct RECORD {
    RECORD* pNext;
};
struct WRITE_SIDE {
    KSPIN_LOCK WriteLock;
    RECORD* pWriteQueue;
    volatile LONG ulWriteRecords;
};

constexpr int kRecords = 6;

// The record counter, as the write path keeps it: interlocked.
void CountSound(WRITE_SIDE* w, LONG delta) {
    if (delta > 0) {
        InterlockedIncrement(&w->ulWriteRecords);
    } else {
        InterlockedDecrement(&w->ulWriteRecords);
    }
}
// Planted: a plain read-modify-write. Its window holds no kernel call.
void CountPlain(WRITE_SIDE* w, LONG delta) {
    w->ulWriteRecords = w->ulWriteRecords + delta;
}
// Planted: the same read-modify-write, each access through the shared-field accessors, which
// makes the window visible to the scheduler.
void CountMarked(WRITE_SIDE* w, LONG delta) {
    WriteSharedLong(&w->ulWriteRecords, ReadSharedLong(&w->ulWriteRecords) + delta);
}

// QueueWriteItem's part: the record goes on the queue under WriteLock, then is counted.
void Queue(WRITE_SIDE* w, RECORD* r, void (*count)(WRITE_SIDE*, LONG)) {
    KIRQL irql;
    KeAcquireSpinLock(&w->WriteLock, &irql);
    r->pNext = w->pWriteQueue;
    w->pWriteQueue = r;
    KeReleaseSpinLock(&w->WriteLock, irql);
    count(w, +1);
}

// WriteThread's part: takes a record off the queue and uncounts it.
RECORD* TakeSound(WRITE_SIDE* w, void (*count)(WRITE_SIDE*, LONG)) {
    KIRQL irql;
    KeAcquireSpinLock(&w->WriteLock, &irql);
    RECORD* r = w->pWriteQueue;
    if (r != nullptr) {
        w->pWriteQueue = r->pNext;
    }
    KeReleaseSpinLock(&w->WriteLock, irql);
    if (r != nullptr) {
        count(w, -1);
    }
    return r;
}
// Planted: the lock dropped; the uncount sits between the look at the head and the unlink.
RECORD* TakeUnlocked(WRITE_SIDE* w, void (*count)(WRITE_SIDE*, LONG)) {
    RECORD* r = w->pWriteQueue;
    if (r != nullptr) {
        count(w, -1);
        w->pWriteQueue = r->pNext;
    }
    return r;
}

// Two writers queue records while WriteThread takes them; at the end every record was taken
// exactly once and the count is back at zero.
bool RunWritePath(void (*count)(WRITE_SIDE*, LONG),
                  RECORD* (*take)(WRITE_SIDE*, void (*)(WRITE_SIDE*, LONG))) {
    WRITE_SIDE w{};
    KeInitializeSpinLock(&w.WriteLock);
    RECORD records[2][kRecords] = {};
    int taken = 0;
    PKTHREAD writers[2];
    for (int t = 0; t < 2; ++t) {
        writers[t] = kernel::StartThread("writer", [&, t] {
            for (RECORD& r : records[t]) {
                Queue(&w, &r, count);
            }
        });
    }
    PKTHREAD thread = kernel::StartThread("WriteThread", [&] {
        for (int spins = 0; taken < 2 * kRecords && spins < 100 * kRecords; ++spins) {
            if (take(&w, count) != nullptr) {
                ++taken;
            } else {
                kernel::SwitchPoint();
            }
        }
    });
    for (PKTHREAD t : writers) {
        kernel::JoinThread(t);
    }
    kernel::JoinThread(thread);
    while (TakeSound(&w, count) != nullptr) {
        ++taken;
    }
    return taken != 2 * kRecords || w.ulWriteRecords != 0;
}

}  // namespace

const std::vector<Variant>& Variants() {
    static const std::vector<Variant> variants = {
        {"write path, sound", false, [] { return RunWritePath(CountSound, TakeSound); }},
        {"write records counter: plain read-modify-write", true,
         [] { return RunWritePath(CountPlain, TakeSound); }},
        {"write records counter: read-modify-write through the accessors", true,
         [] { return RunWritePath(CountMarked, TakeSound); }},
        {"write queue: WriteLock dropped on the taking side", true,
         [] { return RunWritePath(CountSound, TakeUnlocked); }},
    };
    return variants;
}

}  // namespace yox::yield
