// Transfers that complete and are sent again at once for ever never let virtual time move, so
// no deadlock or time-budget report would come: the host controller reports them, with the seed
// that reproduces the run, as the scheduler reports a deadlock.
#include <gtest/gtest.h>

#include "bus_harness.hpp"
#include "pool_memory.hpp"

namespace {

using namespace yox;
using test::BusHarness;

TEST(UsbLivelock, TransfersCompletingForEverAtOneInstantAreReported) {
    EXPECT_EXIT(
        {
            BusHarness h(7);
            const test::Pipes pipes = h.Configure();
            test::PoolUrb urb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
            test::PoolBuffer data(8);
            for (;;) {
                test::BuildTransfer(urb.urb, pipes.bulk_out.PipeHandle, data.bytes, 8, 0);
                test::SubmitUrb(h.lower(), urb.urb);
            }
        },
        ::testing::ExitedWithCode(3), "livelock(.|\n)*YOXSIM_SEED=7 reproduces");
}

}  // namespace
