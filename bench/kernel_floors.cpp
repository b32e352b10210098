// The floors every driver path is measured against: a one-way event handoff, a spin lock acquire
// and release, a timer's arm and fire (free mode, real concurrency and clock), and one scheduler
// switch (deterministic mode).
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench.hpp"
#include "floors.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;
using Clock = std::chrono::steady_clock;

void WithFreeKernel(const std::function<void()>& body) {
    kernel::Options o;
    o.mode = kernel::Mode::kFree;
    kernel::Boot(o);
    body();
    kernel::Shutdown();
}

// A sleeping thread woken through a condition variable, with nothing of ours around it.
std::vector<double> BareCondvarSamples(int rounds, int idle_us) {
    std::mutex mu;
    std::condition_variable cv;
    int64_t set_at = 0;
    int turn = 0;
    std::vector<double> samples;
    std::thread waiter([&] {
        std::unique_lock g(mu);
        for (int i = 1; i <= rounds; ++i) {
            cv.wait(g, [&] { return turn >= i; });
            samples.push_back(
                static_cast<double>(Clock::now().time_since_epoch().count() - set_at) / 1e9);
        }
    });
    for (int i = 1; i <= rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
        std::lock_guard g(mu);
        set_at = Clock::now().time_since_epoch().count();
        turn = i;
        cv.notify_one();
    }
    waiter.join();
    return samples;
}

// Time from KeSetEvent on one thread until the waiting thread runs.
void OneWayHandoff() {
    WithFreeKernel([] {
        const std::vector<double> samples = bench::OneWayHandoffSamples();
        bench::Figure("one-way event handoff, median", bench::Median(samples) * 1e6, "us");
        bench::Figure("one-way event handoff, 99th percentile",
                      bench::Percentile(samples, 0.99) * 1e6, "us");
        const std::vector<double> cold = bench::OneWayHandoffSamples(500, 2000);
        bench::Figure("one-way event handoff, waiter asleep (2 ms idle), median",
                      bench::Median(cold) * 1e6, "us");
        // The anchor outside the kernel: the same wake-up through a bare condition variable.
        bench::Figure("bare condition variable wake-up after 2 ms idle, median",
                      bench::Median(BareCondvarSamples(500, 2000)) * 1e6, "us");
    });
}

void SpinLockPair() {
    WithFreeKernel([] {
        constexpr int kRounds = 2'000'000;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeReleaseSpinLock(&lock, old);
        }
        bench::Figure("spin lock acquire + release (uncontended)",
                      bench::SecondsSince(start) / kRounds * 1e9, "ns");
    });
}

void TimerArmAndFire() {
    WithFreeKernel([] {
        constexpr int kRounds = 2000;
        KTIMER timer;
        KeInitializeTimer(&timer);
        std::vector<double> late;
        for (int i = 0; i < kRounds; ++i) {
            LARGE_INTEGER due;
            due.QuadPart = -1000;  // 100 us
            const auto armed = Clock::now();
            KeSetTimer(&timer, due, nullptr);
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            late.push_back(bench::SecondsSince(armed) * 1e6 - 100);
        }
        bench::Figure("timer arm + fire, lateness past a 100 us due time, median",
                      bench::Median(late), "us");
    });
}

void DeterministicSwitch() {
    kernel::Boot({});
    constexpr int kRounds = 20000;
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    const uint64_t switches_before = kernel::SwitchCount();
    const auto start = Clock::now();
    PKTHREAD peer = kernel::StartThread("peer", [&] {
        for (int i = 0; i < kRounds; ++i) {
            KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
    }
    kernel::JoinThread(peer);
    const double seconds = bench::SecondsSince(start);
    const auto switches = static_cast<double>(kernel::SwitchCount() - switches_before);
    kernel::Shutdown();
    bench::Figure("deterministic scheduler switch", seconds / switches * 1e6, "us");
}

const bench::Register r1("kernel: one-way event handoff (free mode)", OneWayHandoff);
const bench::Register r2("kernel: spin lock (free mode)", SpinLockPair);
const bench::Register r3("kernel: timer (free mode)", TimerArmAndFire);
const bench::Register r4("kernel: scheduler switch (deterministic mode)", DeterministicSwitch);

}  // namespace
