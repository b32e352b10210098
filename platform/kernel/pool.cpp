// Non-paged pool with the verifier's checks: guard bytes around each block (overruns), freed
// blocks poisoned and held in quarantine (double frees, writes after free), the tag and the
// allocating routine of every live block (leaks by tag), and the timer and DPC rules on free.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kernel_state.hpp"
#include "poison.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/pool.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

// Added before the user pointer, 16 bytes keep whatever alignment up to 16 that malloc gave the
// raw address.
constexpr size_t kGuard = 16;
constexpr uint8_t kHeadFill = 0xFC;
constexpr uint8_t kTailFill = 0xFD;
constexpr uint8_t kFreshFill = 0xCD;
constexpr uint8_t kFreedFill = 0xDD;
constexpr size_t kQuarantineBlocks = 2048;

// What is known of a live block, keyed in Pool::live by the user pointer. size is the caller's
// request without the guards, so the malloc'ed block starts at user - kGuard and spans size + 2 *
// kGuard bytes.
struct Block {
    size_t size;
    ULONG tag;
    const void* caller;
};

struct Freed {
    uint8_t* raw;
    uint8_t* user;
    size_t size;
    ULONG tag;
};

struct Pool {
    // Held for every access to the fields below.
    std::mutex mu;
    std::map<uint8_t*, Block> live;
    std::deque<Freed> quarantine;
    std::map<uint8_t*, size_t> quarantined;  // user pointer -> count in quarantine
    uint64_t allocations = 0;
};

Pool& P() {
    static Pool pool;
    return pool;
}

// Reads the tag from its low byte up, so 0x64636261 gives 'abcd'; bytes outside printable ASCII
// become dots.
std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return "'" + s + "'";
}

// The first byte holds v and every byte equals the one after it: one library comparison, which
// is much faster than a loop over blocks of tens of kilobytes at every shutdown.
bool AllEqual(const uint8_t* p, size_t n, uint8_t v) {
    // The n == 0 test keeps p[0] from being read and n - 1 from wrapping. With n = 3, memcmp
    // compares bytes 0-1 with bytes 1-2, which ties all three to p[0].
    return n == 0 || (p[0] == v && std::memcmp(p, p + 1, n - 1) == 0);
}

// Gives the oldest quarantined block back to the heap. The caller holds pool.mu and has made sure
// the quarantine is not empty.
void Evict(Pool& pool) {
    Freed f = pool.quarantine.front();
    pool.quarantine.pop_front();
    // Has to come before AllEqual reads the block and before free takes it, since both would touch
    // poisoned bytes.
    YOX_UNPOISON(f.raw, f.size + 2 * kGuard);
    if (--pool.quarantined[f.user] == 0) {
        pool.quarantined.erase(f.user);
    }
    // A stray write that AddressSanitizer did not catch shows up only here, when the block leaves
    // quarantine, which can be long after the write.
    if (!AllEqual(f.user, f.size, kFreedFill)) {
        Fatal("pool block written after it was freed", "tag " + TagText(f.tag), "pool");
    }
    std::free(f.raw);
}

// Shared by both free routines; a null expected_tag skips the tag check. The block is looked up
// and checked under the lock, then filled, poisoned and queued, and its memory returns to the heap
// only through Evict.
void Free(PVOID p, const ULONG* expected_tag, const void* caller) {
    if (p == nullptr) {
        Fatal("ExFreePool of a null pointer", "pool", CallerName(caller));
    }
    // Comes before pool.mu is taken: the switch may run another simulated thread, which would
    // block on the mutex if this one still held it.
    SwitchPoint();
    Pool& pool = P();
    auto* user = static_cast<uint8_t*>(p);
    Block b{};
    {
        std::lock_guard g(pool.mu);
        auto it = pool.live.find(user);
        if (it == pool.live.end()) {
            Fatal(pool.quarantined.count(user) ? "pool block freed twice"
                                               : "ExFreePool of memory the pool did not allocate",
                  ObjectName(p), CallerName(caller));
        }
        b = it->second;
        // The guards are poisoned while the block is live, so they must be opened before the
        // checks below read them.
        YOX_UNPOISON(user - kGuard, kGuard);
        YOX_UNPOISON(user + b.size, kGuard);
        if (expected_tag != nullptr && *expected_tag != b.tag) {
            Fatal("ExFreePoolWithTag with a tag other than the block's",
                  TagText(b.tag) + " freed as " + TagText(*expected_tag), CallerName(caller));
        }
        if (!AllEqual(user - kGuard, kGuard, kHeadFill)) {
            Fatal("pool block underrun (bytes before the block were written)",
                  "tag " + TagText(b.tag) + " from " + CallerName(b.caller), CallerName(caller));
        }
        if (!AllEqual(user + b.size, kGuard, kTailFill)) {
            Fatal("pool block overrun (bytes past the block were written)",
                  "tag " + TagText(b.tag) + ", " + std::to_string(b.size) + " bytes from " +
                      CallerName(b.caller),
                  CallerName(caller));
        }
        pool.live.erase(it);
    }
    CheckNoArmedTimerIn(user, b.size);
    ForgetLocksIn(user, b.size);
    // Fill first, poison second: the memset would itself be reported on poisoned memory. Evict
    // later expects every byte to hold this value.
    std::memset(user, kFreedFill, b.size);
    YOX_POISON(user - kGuard, b.size + 2 * kGuard);
    std::lock_guard g(pool.mu);
    pool.quarantine.push_back(Freed{user - kGuard, user, b.size, b.tag});
    ++pool.quarantined[user];
    // Bounded by number of blocks, not bytes: the 2049th freed block pushes out the oldest.
    while (pool.quarantine.size() > kQuarantineBlocks) {
        Evict(pool);
    }
}

}  // namespace

// Live blocks are released without a guard check, while quarantined ones go through Evict and are
// still checked for late writes.
void ResetPool() {
    Pool& pool = P();
    std::lock_guard g(pool.mu);
    for (auto& [user, b] : pool.live) {
        YOX_UNPOISON(user - kGuard, b.size + 2 * kGuard);
        std::free(user - kGuard);
    }
    pool.live.clear();
    while (!pool.quarantine.empty()) {
        Evict(pool);
    }
    pool.allocations = 0;
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    const void* caller = __builtin_return_address(0);
    const KIRQL irql = KeGetCurrentIrql();
    // Bit 0 of the pool type marks paged pool, which needs an IRQL below DISPATCH_LEVEL; other
    // types are allowed up to and including it.
    if (irql > DISPATCH_LEVEL || ((PoolType & 1) != 0 && irql >= DISPATCH_LEVEL)) {
        Fatal("pool allocated at an IRQL its type does not allow", "IRQL " + std::to_string(irql),
              CallerName(caller));
    }
    yox::kernel::SwitchPoint();
    // An injected failure looks to the caller just like a failed malloc: a null pointer, with
    // nothing recorded or counted.
    if (yox::kernel::ShouldFail(yox::kernel::FaultSite::kPoolAllocation, caller)) {
        return nullptr;
    }
    // A request for 100 bytes takes 132; one for zero bytes still gets both guards and a pointer
    // of its own.
    auto* raw = static_cast<uint8_t*>(std::malloc(NumberOfBytes + 2 * kGuard));
    if (raw == nullptr) {
        return nullptr;
    }
    uint8_t* user = raw + kGuard;
    std::memset(raw, kHeadFill, kGuard);
    std::memset(user, kFreshFill, NumberOfBytes);
    std::memset(user + NumberOfBytes, kTailFill, kGuard);
    YOX_POISON(raw, kGuard);
    YOX_POISON(user + NumberOfBytes, kGuard);
    Pool& pool = P();
    std::lock_guard g(pool.mu);
    pool.live[user] = Block{NumberOfBytes, Tag, caller};
    ++pool.allocations;
    return user;
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x20656E6F);  // 'None'
}

VOID NTAPI ExFreePool(PVOID P) {
    Free(P, nullptr, __builtin_return_address(0));
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, &Tag, __builtin_return_address(0));
}

}  // extern "C"

namespace yox::kernel {

// Tag 0 counts blocks of every tag. allocations ignores the tag: it is the total of successful
// allocations since the last ResetPool.
PoolStats GetPoolStats(uint32_t tag) {
    Pool& pool = P();
    std::lock_guard g(pool.mu);
    PoolStats s;
    s.allocations = pool.allocations;
    for (const auto& [user, b] : pool.live) {
        if (tag == 0 || b.tag == tag) {
            ++s.live_blocks;
            s.live_bytes += b.size;
        }
    }
    return s;
}

// Gives one line per tag that still has live blocks, and an empty vector when there are none.
// Ordered maps sort the tags by value and the sites by name, so the text does not depend on block
// addresses. Three 32-byte blocks from two sites read "3 block(s), 96 bytes", followed by each
// site with its count, such as x2 and x1.
std::vector<std::string> PoolLeaks() {
    Pool& pool = P();
    std::lock_guard g(pool.mu);
    struct PerTag {
        size_t blocks = 0, bytes = 0;
        std::map<std::string, size_t> sites;
    };
    std::map<ULONG, PerTag> by_tag;
    for (const auto& [user, b] : pool.live) {
        PerTag& t = by_tag[b.tag];
        ++t.blocks;
        t.bytes += b.size;
        ++t.sites[CallerName(b.caller)];
    }
    std::vector<std::string> out;
    for (const auto& [tag, t] : by_tag) {
        std::string line = "tag " + TagText(tag) + ": " + std::to_string(t.blocks) + " block(s), " +
                           std::to_string(t.bytes) + " bytes, allocated in";
        for (const auto& [site, n] : t.sites) {
            line += " " + site + " x" + std::to_string(n);
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace yox::kernel
