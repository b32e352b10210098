// The execution model: seeded interleavings, reproducible traces, virtual time, stuck detection,
// spin locks on the simulated multiprocessor, and free mode.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/kernel_fixture.hpp"

namespace {

using namespace yox;
using test::Relative;

// A small racy program: two threads append their names, with switch points between appends.
std::string RacyInterleaving(uint64_t seed, uint64_t* hash) {
    std::string order;
    test::WithKernel(seed, [&] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        auto appender = [&](char c) {
            return [&, c] {
                for (int i = 0; i < 8; ++i) {
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    order += c;
                    KeReleaseSpinLock(&lock, old);
                }
            };
        };
        PKTHREAD a = kernel::StartThread("a", appender('a'));
        PKTHREAD b = kernel::StartThread("b", appender('b'));
        kernel::JoinThread(a);
        kernel::JoinThread(b);
        *hash = kernel::TraceHash();
    });
    return order;
}

TEST(Scheduler, SameSeedSameTraceDifferentSeedsDifferentInterleavings) {
    uint64_t h1 = 0, h2 = 0;
    const std::string first = RacyInterleaving(7, &h1);
    EXPECT_EQ(RacyInterleaving(7, &h2), first);
    EXPECT_EQ(h1, h2);
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        uint64_t h = 0;
        seen.insert(RacyInterleaving(seed, &h));
    }
    EXPECT_GT(seen.size(), 2u);
}

TEST(Scheduler, SpinLockExcludesOnTheSimulatedMultiprocessor) {
    test::OnKernels(
        [] {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            LONG inside = 0;
            int counter = 0;
            auto worker = [&] {
                for (int i = 0; i < 50; ++i) {
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    EXPECT_EQ(InterlockedIncrement(&inside), 1);  // a switch point inside
                    const int seen = counter;
                    kernel::SwitchPoint();
                    counter = seen + 1;
                    InterlockedDecrement(&inside);
                    KeReleaseSpinLock(&lock, old);
                }
            };
            PKTHREAD threads[] = {kernel::StartThread("w1", worker),
                                  kernel::StartThread("w2", worker),
                                  kernel::StartThread("w3", worker)};
            for (PKTHREAD t : threads) {
                kernel::JoinThread(t);
            }
            EXPECT_EQ(counter, 150);
        },
        8);
}

TEST(Scheduler, DeadlockIsReportedWithEveryThreadNamed) {
    EXPECT_EXIT(test::WithKernel(1,
                                 [] {
                                     static KEVENT never;
                                     KeInitializeEvent(&never, NotificationEvent, FALSE);
                                     PKTHREAD t = kernel::StartThread("stuck-worker", [] {
                                         KeWaitForSingleObject(&never, Executive, KernelMode, FALSE,
                                                               nullptr);
                                     });
                                     kernel::JoinThread(t);
                                 }),
                ::testing::ExitedWithCode(3), "deadlock(.|\n)*main(.|\n)*stuck-worker");
}

TEST(Scheduler, LivelockRunsOutOfTheTimeBudget) {
    kernel::Options options;
    options.time_budget = 60 * kernel::kSecond;
    EXPECT_EXIT(test::WithKernel(
                    1,
                    [] {
                        kernel::JoinThread(kernel::StartThread("poller", [] {
                            for (;;) {
                                kernel::Sleep(10 * kernel::kMillisecond);
                            }
                        }));
                    },
                    options),
                ::testing::ExitedWithCode(3), "time budget(.|\n)*poller");
}

TEST(Scheduler, LockOrderInversionIsReported) {
    EXPECT_EXIT(test::WithKernel(1,
                                 [] {
                                     KSPIN_LOCK a, b;
                                     KeInitializeSpinLock(&a);
                                     KeInitializeSpinLock(&b);
                                     KIRQL old;
                                     KeAcquireSpinLock(&a, &old);
                                     KeAcquireSpinLockAtDpcLevel(&b);
                                     KeReleaseSpinLockFromDpcLevel(&b);
                                     KeReleaseSpinLock(&a, old);
                                     KeAcquireSpinLock(&b, &old);
                                     KeAcquireSpinLockAtDpcLevel(&a);
                                 }),
                ::testing::ExitedWithCode(3), "order inversion");
}

TEST(Scheduler, SpinLockReleasedAtTheWrongIrqlIsReported) {
    EXPECT_EXIT(test::WithKernel(1,
                                 [] {
                                     KSPIN_LOCK a;
                                     KeInitializeSpinLock(&a);
                                     KIRQL old;
                                     KeAcquireSpinLock(&a, &old);
                                     KeLowerIrql(PASSIVE_LEVEL);
                                     KeReleaseSpinLock(&a, old);
                                 }),
                ::testing::ExitedWithCode(3), "released at an IRQL");
}

TEST(FreeMode, EventsAndTimersWorkWithRealConcurrency) {
    kernel::Options options;
    options.mode = kernel::Mode::kFree;
    test::WithKernel(
        1,
        [] {
            KEVENT ping, pong;
            KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
            KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
            PKTHREAD echo = kernel::StartThread("echo", [&] {
                for (int i = 0; i < 100; ++i) {
                    KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                    KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
                }
            });
            for (int i = 0; i < 100; ++i) {
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
            }
            kernel::JoinThread(echo);
            KTIMER timer;
            KeInitializeTimer(&timer);
            KeSetTimer(&timer, Relative(5 * kernel::kMillisecond), nullptr);
            EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
        },
        options);
}

// Far more threads than processors, so waiters spin out of their ration and sleep: the lock still
// excludes, and a token passed round a ring of events is never lost (a lost wake-up hangs).
TEST(FreeMode, ManyMoreThreadsThanProcessorsShareALockAndPassARing) {
    constexpr int kThreads = 48;
    constexpr int kAcquires = 2000;
    constexpr int kLaps = 100;
    kernel::Options options;
    options.mode = kernel::Mode::kFree;
    test::WithKernel(
        1,
        [] {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            int64_t counter = 0;  // plain: only the lock keeps the increments whole
            std::vector<KEVENT> ring(kThreads);
            for (KEVENT& e : ring) {
                KeInitializeEvent(&e, SynchronizationEvent, FALSE);
            }
            std::vector<PKTHREAD> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.push_back(kernel::StartThread("worker", [&, i] {
                    for (int n = 0; n < kAcquires; ++n) {
                        KIRQL old;
                        KeAcquireSpinLock(&lock, &old);
                        ++counter;
                        KeReleaseSpinLock(&lock, old);
                    }
                    LARGE_INTEGER patience = Relative(60 * 1000 * kernel::kMillisecond);
                    for (int lap = 0; lap < kLaps; ++lap) {
                        ASSERT_EQ(KeWaitForSingleObject(&ring[i], Executive, KernelMode, FALSE,
                                                        &patience),
                                  STATUS_SUCCESS);
                        KeSetEvent(&ring[(i + 1) % kThreads], IO_NO_INCREMENT, FALSE);
                    }
                }));
            }
            KeSetEvent(&ring[0], IO_NO_INCREMENT, FALSE);
            for (PKTHREAD t : threads) {
                kernel::JoinThread(t);
            }
            EXPECT_EQ(counter, int64_t{kThreads} * kAcquires);
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            LARGE_INTEGER brief = Relative(2 * kernel::kMillisecond);
            EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &brief),
                      STATUS_TIMEOUT);
            // A time-out past what the host clock counts in nanoseconds waits for the set.
            PKTHREAD setter = kernel::StartThread("setter", [&] {
                kernel::Sleep(2 * kernel::kMillisecond);
                KeSetEvent(&never, IO_NO_INCREMENT, FALSE);
            });
            LARGE_INTEGER ages;
            ages.QuadPart = -(INT64_MAX / 4);
            EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &ages),
                      STATUS_SUCCESS);
            kernel::JoinThread(setter);
        },
        options);
}

}  // namespace
