// The scheduler's strategies. The random walk (scheduler.cpp) switches at a switch point with a
// probability the seed picks. PCT (probabilistic concurrency testing) finds bugs of depth d, those
// that need d ordering constraints, with a probability that does not shrink with the length of the
// run: every thread gets a random priority, the highest-priority runnable thread always runs, and
// at d-1 random steps the running thread drops below every other.
//
// Which one a run uses: Options::strategy, else YOXSIM_STRATEGY=walk|pct, else the seed's bit 2
// (seeds 4-7, 12-15, ... PCT), so the first seeds keep the walk and many seeds cover both. The
// depth: Options::pct_depth, else YOXSIM_PCT_DEPTH, else 3. The number of steps a run takes is not
// known in advance, so each seed draws its horizon for the change points log-uniformly from 2^6
// to 2^17 switch points.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel_state.hpp"

namespace yox::kernel::detail {
namespace {

constexpr unsigned kDefaultDepth = 3;
constexpr unsigned kMinHorizonLog2 = 6;
constexpr unsigned kHorizonLog2Choices = 12;
// A thread that keeps the processor across this many switch points is polling for something only
// a lower-priority thread can do; it drops to the bottom, or the run would never end.
constexpr uint64_t kLongestRun = 2000;
constexpr uint64_t kPolling = 0;

StrategyKind StrategyFor(uint64_t seed, Strategy asked) {
    if (asked == Strategy::kWalk) {
        return StrategyKind::kWalk;
    }
    if (asked == Strategy::kPct) {
        return StrategyKind::kPct;
    }
    const char* env = std::getenv("YOXSIM_STRATEGY");
    if (env != nullptr && std::strcmp(env, "walk") == 0) {
        return StrategyKind::kWalk;
    }
    if (env != nullptr && std::strcmp(env, "pct") == 0) {
        return StrategyKind::kPct;
    }
    if (env != nullptr && *env != '\0') {
        Fatal("YOXSIM_STRATEGY names no strategy (walk or pct)", env, "boot");
    }
    return (seed & 4) != 0 ? StrategyKind::kPct : StrategyKind::kWalk;
}

unsigned DepthFor(unsigned asked) {
    if (asked != 0) {
        return asked;
    }
    const char* env = std::getenv("YOXSIM_PCT_DEPTH");
    if (env == nullptr || *env == '\0') {
        return kDefaultDepth;
    }
    char* end = nullptr;
    const unsigned long d = std::strtoul(env, &end, 10);
    if (*end != '\0' || d < 1 || d > 64) {
        Fatal("YOXSIM_PCT_DEPTH is not a depth from 1 to 64", env, "boot");
    }
    return static_cast<unsigned>(d);
}

// The runnable thread PCT runs: the highest priority, the longest runnable among equals.
std::vector<Thread*>::iterator Highest() {
    auto& r = K().runnable;
    return std::max_element(r.begin(), r.end(),
                            [](Thread* a, Thread* b) { return a->pct_priority < b->pct_priority; });
}

}  // namespace

void SetUpStrategy(uint64_t seed, int strategy, unsigned depth) {
    Kernel& k = K();
    k.strategy = StrategyFor(seed, static_cast<Strategy>(strategy));
    k.pct = PctState{};
    if (k.strategy != StrategyKind::kPct) {
        return;
    }
    k.pct.depth = DepthFor(depth);
    const uint64_t horizon = uint64_t{1} << (kMinHorizonLog2 + k.rng() % kHorizonLog2Choices);
    for (unsigned i = 1; i < k.pct.depth; ++i) {
        k.pct.change_points.push_back(1 + k.rng() % horizon);
    }
    std::sort(k.pct.change_points.begin(), k.pct.change_points.end());
}

void PctNewThread(Thread* t) {
    Kernel& k = K();
    if (k.strategy == StrategyKind::kPct) {
        // Above every priority a change point gives (1 to d-1); distinct in practice.
        t->pct_priority = k.pct.depth + 1 + (k.rng() >> 2);
    }
}

Thread* PctPickNext() {
    auto it = Highest();
    Thread* t = *it;
    K().runnable.erase(it);
    K().pct.run_length = 0;
    return t;
}

Thread* PctPreempt(Thread* running) {
    PctState& p = K().pct;
    ++p.steps;
    while (p.next_change < p.change_points.size() && p.change_points[p.next_change] <= p.steps) {
        running->pct_priority = p.depth - 1 - p.next_change;
        ++p.next_change;
    }
    const bool polling = ++p.run_length > kLongestRun;
    if (polling) {
        running->pct_priority = kPolling;
    }
    if (K().runnable.empty()) {
        return nullptr;
    }
    Thread* best = *Highest();
    if (best->pct_priority < running->pct_priority ||
        (best->pct_priority == running->pct_priority && !polling)) {
        return nullptr;
    }
    p.run_length = 0;
    return best;
}

}  // namespace yox::kernel::detail
