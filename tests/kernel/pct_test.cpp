// The PCT strategy: reproducible by seed, finds a bug of depth 2 within a bounded number of
// seeds, and never lets a polling thread starve the thread it polls for.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/kernel_fixture.hpp"

namespace {

using namespace yox;

kernel::Options Pct(unsigned depth) {
    kernel::Options o;
    o.strategy = kernel::Strategy::kPct;
    o.pct_depth = depth;
    return o;
}

// Two threads append their letter between switch points; the order and the trace are the run.
std::string Interleaving(uint64_t seed, const kernel::Options& options, uint64_t* hash) {
    std::string order;
    test::WithKernel(
        seed,
        [&] {
            EXPECT_EQ(kernel::CurrentStrategy(), kernel::Strategy::kPct);
            auto appender = [&](char c) {
                return [&, c] {
                    for (int i = 0; i < 20; ++i) {
                        order += c;
                        kernel::SwitchPoint();
                    }
                };
            };
            PKTHREAD a = kernel::StartThread("a", appender('a'));
            PKTHREAD b = kernel::StartThread("b", appender('b'));
            kernel::JoinThread(a);
            kernel::JoinThread(b);
            *hash = kernel::TraceHash();
        },
        options);
    return order;
}

TEST(Pct, SameSeedSameTrace) {
    for (uint64_t seed : {3u, 11u}) {
        uint64_t h1 = 0, h2 = 0;
        const std::string first = Interleaving(seed, Pct(3), &h1);
        EXPECT_EQ(Interleaving(seed, Pct(3), &h2), first);
        EXPECT_EQ(h1, h2);
    }
}

// A lost update: each thread reads the counter, reaches a switch point, writes it back plus one.
// The update is lost only if one thread is preempted between its read and its write and the
// other runs its whole update meanwhile: one priority change at the right step, depth 2. PCT
// finds it with a probability of about 1/(threads x steps) per seed.
bool LosesAnUpdate(uint64_t seed) {
    int counter = 0;
    test::WithKernel(
        seed,
        [&] {
            auto worker = [&] {
                for (int i = 0; i < 10; ++i) {
                    kernel::SwitchPoint();  // unrelated work before the update
                }
                const int seen = counter;
                kernel::SwitchPoint();
                counter = seen + 1;
            };
            PKTHREAD a = kernel::StartThread("a", worker);
            PKTHREAD b = kernel::StartThread("b", worker);
            kernel::JoinThread(a);
            kernel::JoinThread(b);
        },
        Pct(2));
    return counter != 2;
}

TEST(Pct, FindsABugOfDepthTwoWithinBoundedSeeds) {
    int found = 0;
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
        found += LosesAnUpdate(seed) ? 1 : 0;
    }
    EXPECT_GT(found, 0);
}

TEST(Pct, APollingThreadGivesWayToTheThreadItWaitsFor) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        test::WithKernel(
            seed,
            [] {
                LONG ready = 0;
                PKTHREAD poller = kernel::StartThread("poller", [&] {
                    while (InterlockedCompareExchange(&ready, 0, 0) == 0) {
                    }
                });
                PKTHREAD setter =
                    kernel::StartThread("setter", [&] { InterlockedExchange(&ready, 1); });
                kernel::JoinThread(poller);
                kernel::JoinThread(setter);
            },
            Pct(3));
    }
}

}  // namespace
