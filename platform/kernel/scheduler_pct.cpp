// The scheduler's strategies. The random walk (scheduler.cpp) switches at a switch point with a
// probability the seed picks. PCT (probabilistic concurrency testing) finds bugs of depth d, those
// that need d ordering constraints, with a probability that does not shrink with the length of the
// run: every thread gets a random priority, the highest-priority runnable thread always runs, and
// at d-1 random steps the running thread drops below every other.
//
// Which one a run uses: Options::strategy, else YOXSIM_STRATEGY=walk|pct, else the seed in blocks
// of eight: seeds 1-8 walk, 9-16 PCT, 17-24 walk, and so on. A short run keeps the walk (and its
// traces) and many seeds cover both. The
// depth: Options::pct_depth, else YOXSIM_PCT_DEPTH, else 3. The number of steps a run takes is not
// known in advance, so each seed draws its horizon for the change points log-uniformly from 2^4
// to 2^19 switch points.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel_state.hpp"

namespace yox::kernel::detail {
namespace {

constexpr unsigned kDefaultDepth = 3;
constexpr unsigned kMinHorizonLog2 = 4;
constexpr unsigned kHorizonLog2Choices = 16;
// Strict priorities can starve a thread for ever: a thread polling for what only a lower-priority
// thread does, or two threads waking each other while a third never gets on (on a real
// multiprocessor every thread makes progress). A thread kept runnable but off the processor for
// this many switch points in all since it last blocked goes above every other.
constexpr uint64_t kLongestStarvation = 1000;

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
    return ((seed - 1) / 8) % 2 == 1 ? StrategyKind::kPct : StrategyKind::kWalk;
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

// The runnable thread PCT runs: the highest priority, the longest runnable among equals. A
// thread kept from running for too long since it last blocked goes to the top first.
std::vector<Thread*>::iterator Highest() {
    Kernel& k = K();
    auto& r = k.runnable;
    auto starved = [&](const Thread* t) { return t->starved + (k.pct.steps - t->runnable_since); };
    auto hungriest = std::max_element(
        r.begin(), r.end(), [&](Thread* a, Thread* b) { return starved(a) < starved(b); });
    if (starved(*hungriest) > kLongestStarvation) {
        (*hungriest)->pct_priority = ++k.pct.top;
        (*hungriest)->starved = 0;
        (*hungriest)->runnable_since = k.pct.steps;
    }
    return std::max_element(r.begin(), r.end(),
                            [](Thread* a, Thread* b) { return a->pct_priority < b->pct_priority; });
}

// A runnable thread about to run: the time it waited counts towards its starvation.
Thread* Chosen(Thread* t) {
    t->starved += K().pct.steps - t->runnable_since;
    return t;
}

constexpr int64_t kInitialPriorityRange = int64_t{1} << 62;

}  // namespace

void SetUpStrategy(uint64_t seed, int strategy, unsigned depth) {
    Kernel& k = K();
    k.strategy = StrategyFor(seed, static_cast<Strategy>(strategy));
    k.pct = PctState{};
    if (k.strategy != StrategyKind::kPct) {
        return;
    }
    k.pct.depth = DepthFor(depth);
    k.pct.top = k.pct.depth + kInitialPriorityRange;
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
        t->pct_priority = k.pct.depth + 1 + static_cast<int64_t>(k.rng() >> 2);
    }
}

Thread* PctPickNext() {
    auto it = Highest();
    Thread* t = *it;
    K().runnable.erase(it);
    return Chosen(t);
}

Thread* PctPreempt(Thread* running) {
    PctState& p = K().pct;
    ++p.steps;
    while (p.next_change < p.change_points.size() && p.change_points[p.next_change] <= p.steps) {
        running->pct_priority = static_cast<int64_t>(p.depth - 1 - p.next_change);
        ++p.next_change;
    }
    if (K().runnable.empty()) {
        return nullptr;
    }
    Thread* best = *Highest();
    return best->pct_priority > running->pct_priority ? Chosen(best) : nullptr;
}

}  // namespace yox::kernel::detail
