// Per-thread storage: in deterministic mode every simulated thread is a context on one host
// thread, so each must still see only its own values across switches.
#include <gtest/gtest.h>

#include "tests/support/kernel_fixture.hpp"

namespace {

using namespace yox;

TEST(ThreadLocal, EachSimulatedThreadKeepsItsOwnValueAcrossSwitches) {
    for (const kernel::Mode mode : {kernel::Mode::kDeterministic, kernel::Mode::kFree}) {
        kernel::Options options;
        options.mode = mode;
        test::OnKernels(
            [] {
                static kernel::ThreadLocal<int> value;
                LONG mismatches = 0;
                auto worker = [&](int mine) {
                    return [&, mine] {
                        EXPECT_EQ(value.Get(), 0);  // empty at first
                        for (int i = 0; i < 50; ++i) {
                            value.Get() = mine * 1000 + i;
                            kernel::SwitchPoint();
                            if (value.Get() != mine * 1000 + i) {
                                InterlockedIncrement(&mismatches);
                            }
                        }
                    };
                };
                PKTHREAD a = kernel::StartThread("a", worker(1));
                PKTHREAD b = kernel::StartThread("b", worker(2));
                kernel::JoinThread(a);
                kernel::JoinThread(b);
                EXPECT_EQ(mismatches, 0);
            },
            3, options);
    }
}

}  // namespace
