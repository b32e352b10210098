// Measurements every benchmark compares against, taken on the kernel it runs on (booted by the
// caller).
#pragma once

#include <vector>

namespace yox::bench {

// Seconds from KeSetEvent on one thread until the waiting thread runs, one sample per round. Hot:
// each round follows the last at once, the waiter still spinning; with idle_us the setter waits
// that long first (outside the kernel), so the waiter has gone to sleep: cold.
std::vector<double> OneWayHandoffSamples(int rounds = 20000, int idle_us = 0);
// CPU time this process has used, every thread, in seconds.
double CpuSeconds();

}  // namespace yox::bench
