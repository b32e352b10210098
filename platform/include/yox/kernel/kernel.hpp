// The simulated kernel as the world sees it: boot and shutdown, the execution mode, the clock,
// simulated threads for the world's own actors, and the trace of scheduling decisions.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernel.h"

namespace yox::kernel {

enum class Mode { kDeterministic, kFree };

// How the deterministic scheduler picks interleavings. kBySeed: YOXSIM_STRATEGY=walk|pct if set,
// otherwise the seed in blocks of eight (seeds 1-8 the random walk, 9-16 PCT, 17-24 the walk...).
enum class Strategy { kBySeed, kWalk, kPct };

struct Options {
    Mode mode = Mode::kDeterministic;
    uint64_t seed = 1;
    Strategy strategy = Strategy::kBySeed;
    // PCT depth d (d-1 priority change points); 0: YOXSIM_PCT_DEPTH if set, otherwise 3.
    unsigned pct_depth = 0;
    // Virtual time a deterministic run may use before it is reported as stuck (100 ns units).
    int64_t time_budget = 3600LL * 10'000'000;
};

// The calling thread becomes the simulated thread "main", running at PASSIVE_LEVEL.
void Boot(const Options& options);
// Ends the kernel's own threads; every other simulated thread must have ended.
void Shutdown();
bool Booted();
Mode CurrentMode();
uint64_t Seed();

// 100 ns units since boot: virtual in deterministic mode, real in free mode.
int64_t Now();
constexpr int64_t kMillisecond = 10'000;
constexpr int64_t kSecond = 10'000'000;

// A simulated thread for the world (an application, the bus, a device model). It runs at
// PASSIVE_LEVEL and its thread object is signalled when it ends. The returned object holds one
// reference: JoinThread waits for the end and drops it.
PKTHREAD StartThread(std::string name, std::function<void()> body);
void JoinThread(PKTHREAD thread);
std::string ThreadName(PKTHREAD thread);

// A point at which the deterministic scheduler may hand the processor to another thread.
void SwitchPoint();

// Sleeps the calling simulated thread for a relative time (100 ns units), through the kernel.
void Sleep(int64_t duration);

// The strategy this run uses (never kBySeed once booted).
Strategy CurrentStrategy();

// Storage private to the calling simulated thread, one slot per key, empty at first. In
// deterministic mode many simulated threads share one host thread, so thread_local would be
// shared between them; a thread the kernel does not know gets its host thread's own slots.
std::any& ThreadLocalSlot(const void* key);

template <typename T>
class ThreadLocal {
  public:
    T& Get() {
        std::any& slot = ThreadLocalSlot(this);
        if (!slot.has_value()) {
            slot = T{};
        }
        return *std::any_cast<T>(&slot);
    }
};

// A hash over every scheduling decision since boot; holds no addresses.
uint64_t TraceHash();
uint64_t SwitchCount();

}  // namespace yox::kernel
