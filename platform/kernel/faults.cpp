// Fault injection: a per-site call counter, the one call to fail (by count, or by count within a
// routine), and the seeded low-resources mode.
#include "yox/kernel/faults.hpp"

#include <execinfo.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string_view>

#include "kernel_state.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::kernel {
namespace {

constexpr size_t kSites = static_cast<size_t>(FaultSite::kCount_);
constexpr int kFrames = 12;  // deep enough to see the driver routine behind a kernel helper

constexpr std::array<std::string_view, kSites> kSiteNames = {
    "pool", "thread", "registry-open", "registry-read", "device", "link", "irp",
};

struct SiteState {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> fail_at{0};
    // FailNthWithin: the routine, and how many of its calls remain before the one that fails.
    std::mutex mu;
    std::string routine;
    uint64_t within_left = 0;
};

std::array<SiteState, kSites>& Sites() {
    static std::array<SiteState, kSites> sites;
    return sites;
}

struct LowState {
    std::mutex mu;
    bool seeded = false;
    std::mt19937_64 rng;
    uint64_t failures = 0;
};

LowState& Low() {
    static LowState s;
    return s;
}

unsigned SiteBits(std::string_view list) {
    unsigned bits = 0;
    while (!list.empty()) {
        const size_t plus = list.find('+');
        const std::string_view name = list.substr(0, plus);
        list = plus == std::string_view::npos ? std::string_view{} : list.substr(plus + 1);
        if (name == "registry") {
            bits |= 1U << static_cast<unsigned>(FaultSite::kRegistryOpen);
            bits |= 1U << static_cast<unsigned>(FaultSite::kRegistryRead);
            continue;
        }
        bool known = false;
        for (size_t i = 0; i < kSites; ++i) {
            if (kSiteNames[i] == name) {
                bits |= 1U << i;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "YOXSIM_LOWRES: unknown site \"%.*s\"\n",
                         static_cast<int>(name.size()), name.data());
            std::exit(2);
        }
    }
    return bits;
}

LowResources ParseLowResources(const char* text) {
    LowResources s;
    if (text == nullptr || *text == '\0') {
        return s;
    }
    std::string_view rest(text);
    s.per_mille = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    s.sites = (1U << static_cast<unsigned>(FaultSite::kPoolAllocation)) |
              (1U << static_cast<unsigned>(FaultSite::kIrpAllocation));
    for (size_t comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
        rest = rest.substr(comma + 1);
        const std::string_view field = rest.substr(0, rest.find(','));
        if (field.starts_with("grace=")) {
            s.grace =
                std::strtoll(std::string(field.substr(6)).c_str(), nullptr, 10) * kMillisecond;
        } else if (field == "callers=all") {
            s.all_callers = true;
        } else if (field == "callers=driver") {
            s.all_callers = false;
        } else if (field.starts_with("sites=")) {
            s.sites = SiteBits(field.substr(6));
        } else {
            std::fprintf(stderr, "YOXSIM_LOWRES: unknown field \"%.*s\"\n",
                         static_cast<int>(field.size()), field.data());
            std::exit(2);
        }
    }
    return s;
}

// The routines on the calling thread's stack, nearest first, skipping this file's own frame.
std::vector<std::string> CallChain(const void* caller) {
    void* frames[kFrames];
    const int n = backtrace(frames, kFrames);
    std::vector<std::string> names;
    if (caller != nullptr) {
        names.push_back(detail::CallerName(caller));
    }
    for (int i = 1; i < n; ++i) {
        names.push_back(detail::CallerName(frames[i]));
    }
    return names;
}

bool Within(const std::vector<std::string>& chain, const std::string& routine) {
    for (const std::string& frame : chain) {
        if (frame.compare(0, frame.find('+'), routine) == 0) {
            return true;
        }
    }
    return false;
}

// The driver's routines are plain functions outside any namespace; the world's and the
// tests' are in namespaces, lambdas or library code. (A routine the verifier cannot name is
// taken for the world's.)
bool DriverRoutine(const std::string& frame) {
    const std::string name = frame.substr(0, frame.find('+'));
    return !name.empty() && name != "an unnamed routine" && name.find("::") == std::string::npos &&
           name.find('<') == std::string::npos;
}

int64_t VirtualNow() {
    return detail::HoldingKernelLock() ? detail::NowLocked() : Now();
}

bool LowResourcesFail(FaultSite site, const void* caller) {
    const LowResources& setting = LowResourcesSetting();
    if (setting.per_mille == 0 || (setting.sites & (1U << static_cast<unsigned>(site))) == 0 ||
        !Booted()) {
        return false;
    }
    if (setting.grace > 0 && VirtualNow() < setting.grace) {
        return false;
    }
    LowState& low = Low();
    uint64_t number = 0;
    {
        std::lock_guard g(low.mu);
        if (!low.seeded) {
            low.rng.seed(Seed() * 0x9E3779B97F4A7C15ULL + setting.per_mille);
            low.seeded = true;
        }
        if (low.rng() % 1000 >= setting.per_mille) {
            return false;
        }
        number = ++low.failures;
    }
    // Where it failed: the routines from the one that called the kernel outwards (past this
    // file's frames and the kernel routine itself), and the thread.
    std::vector<std::string> chain = CallChain(nullptr);
    size_t first = 0;
    while (first < chain.size() && chain[first].starts_with("yox::kernel::")) {
        ++first;
    }
    ++first;  // the kernel routine the driver called
    if (caller != nullptr) {
        const std::string name = detail::CallerName(caller);
        for (size_t i = 0; i < chain.size(); ++i) {
            if (chain[i] == name) {
                first = i;
                break;
            }
        }
    }
    if (!setting.all_callers && (first >= chain.size() || !DriverRoutine(chain[first]))) {
        std::lock_guard g(low.mu);
        --low.failures;
        return false;
    }
    std::string where;
    for (size_t i = first; i < chain.size() && i < first + 4; ++i) {
        where += (i == first ? "" : " < ") + chain[i];
    }
    const detail::Thread* thread = detail::Current();
    std::fprintf(stderr, "low resources: failure %llu, %s call in %s on thread %s\n",
                 static_cast<unsigned long long>(number),
                 kSiteNames[static_cast<size_t>(site)].data(), where.c_str(),
                 thread != nullptr ? thread->name.c_str() : "(not simulated)");
    return true;
}

}  // namespace

void FailNth(FaultSite site, uint64_t n) {
    Sites()[static_cast<size_t>(site)].fail_at = n;
}

void FailNthWithin(FaultSite site, std::string routine, uint64_t n) {
    SiteState& s = Sites()[static_cast<size_t>(site)];
    std::lock_guard g(s.mu);
    s.routine = std::move(routine);
    s.within_left = s.routine.empty() ? 0 : n;
}

uint64_t FaultSiteCount(FaultSite site) {
    return Sites()[static_cast<size_t>(site)].count;
}

bool ShouldFail(FaultSite site, const void* caller) {
    SiteState& s = Sites()[static_cast<size_t>(site)];
    const uint64_t n = ++s.count;
    if (s.fail_at != 0 && n == s.fail_at) {
        return true;
    }
    {
        std::lock_guard g(s.mu);
        if (s.within_left != 0 && Within(CallChain(caller), s.routine) && --s.within_left == 0) {
            s.routine.clear();
            return true;
        }
    }
    return LowResourcesFail(site, caller);
}

void ResetFaults() {
    for (SiteState& s : Sites()) {
        s.count = 0;
        s.fail_at = 0;
        std::lock_guard g(s.mu);
        s.routine.clear();
        s.within_left = 0;
    }
    LowState& low = Low();
    std::lock_guard g(low.mu);
    low.seeded = false;
    low.failures = 0;
}

const LowResources& LowResourcesSetting() {
    static const LowResources setting = ParseLowResources(std::getenv("YOXSIM_LOWRES"));
    return setting;
}

bool LowResourcesActive() {
    return LowResourcesSetting().per_mille != 0;
}

uint64_t LowResourcesFailures() {
    LowState& low = Low();
    std::lock_guard g(low.mu);
    return low.failures;
}

}  // namespace yox::kernel
