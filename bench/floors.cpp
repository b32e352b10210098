// The one-way handoff and CPU time measurements shared by the benchmarks.
#include "floors.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "yox/kernel/kernel.hpp"

namespace yox::bench {

std::vector<double> OneWayHandoffSamples(int rounds, int idle_us) {
    using Clock = std::chrono::steady_clock;
    KEVENT go, back;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&back, SynchronizationEvent, FALSE);
    std::atomic<int64_t> set_at{0};
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(rounds));
    PKTHREAD waiter = kernel::StartThread("waiter", [&] {
        for (int i = 0; i < rounds; ++i) {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            const int64_t now = Clock::now().time_since_epoch().count();
            samples.push_back(static_cast<double>(now - set_at.load()) / 1e9);
            KeSetEvent(&back, IO_NO_INCREMENT, FALSE);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        if (idle_us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
        }
        set_at = Clock::now().time_since_epoch().count();
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&back, Executive, KernelMode, FALSE, nullptr);
    }
    kernel::JoinThread(waiter);
    return samples;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace yox::bench
