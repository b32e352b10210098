// Stopping the write side: queued writes end cancelled, the thread is gone when the stop
// returns, and a second stop of the same port waits for the first.
#include <gtest/gtest.h>

#include "data/yoxwt.h"
#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"
#include "yox/kernel/faults.hpp"

namespace {

using namespace yox;
using test::WriteWorld;

constexpr int64_t kMs = kernel::kMillisecond;

TEST(WriteStop, ClosingThePortEndsEveryWriteItHadCancelled) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        PPORT_EXTENSION port = w.Port();
        w.SetRoom(0);
        std::vector<std::shared_ptr<sim::Request>> writes;
        for (int i = 0; i < 3; ++i) {
            writes.push_back(file.StartWrite(test::Pattern(40, i)));
        }
        test::Settle(kMs);
        ASSERT_NE(port->pWriteThread, nullptr);
        file.Close();
        for (auto& write : writes) {
            const sim::IoResult r = write->Wait();
            EXPECT_EQ(r.status, STATUS_CANCELLED);
            EXPECT_EQ(r.information, 0u);
        }
        EXPECT_EQ(port->pWriteThread, nullptr);
        EXPECT_EQ(port->hWriteThread, nullptr);
        EXPECT_EQ(port->pWriteQueue, nullptr);
        EXPECT_EQ(port->ulWriteRecords, 0);
        EXPECT_EQ(port->ulWriteRefs, 0);
        EXPECT_TRUE(w.Received().empty());
    });
}

// Two stops of one port at once (the second polls until the first has forgotten the thread);
// the port stays open and the next write starts a new thread.
TEST(WriteStop, ASecondConcurrentStopReturnsOnceTheThreadIsGone) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        PPORT_EXTENSION port = w.Port();
        w.SetRoom(0);
        auto a = file.StartWrite(test::Pattern(40, 1));
        auto b = file.StartWrite(test::Pattern(40, 2));
        test::Settle(kMs);
        std::vector<PKTHREAD> stoppers;
        for (int i = 0; i < 2; ++i) {
            stoppers.push_back(kernel::StartThread("stop", [port] {
                EXPECT_EQ(StopWriteThread(port), STATUS_SUCCESS);
                EXPECT_EQ(port->pWriteThread, nullptr);
                EXPECT_EQ(port->hWriteThread, nullptr);
            }));
        }
        for (PKTHREAD t : stoppers) {
            kernel::JoinThread(t);
        }
        EXPECT_EQ(a->Wait().status, STATUS_CANCELLED);
        EXPECT_EQ(b->Wait().status, STATUS_CANCELLED);
        EXPECT_EQ(port->bWriteThreadStopping, 0);

        w.SetRoom(SIZE_MAX);
        const std::vector<uint8_t> data = test::Pattern(25, 3);
        EXPECT_EQ(file.Write(data).information, data.size());
        EXPECT_EQ(w.Received(), data);
    });
}

// The device is pulled out with a write in flight and another queued: both end, the open port
// then takes writes without sending them, and nothing is left behind at teardown.
TEST(WriteStop, PullingTheDeviceOutEndsTheWritesItHad) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        PPORT_EXTENSION port = w.Port();
        w.SetRoom(0);
        auto a = file.StartWrite(test::Pattern(40, 1));
        auto b = file.StartWrite(test::Pattern(40, 2));
        test::Settle(kMs);
        w.Unplug();
        for (auto& write : {a, b}) {
            const sim::IoResult r = write->Wait();
            EXPECT_FALSE(r.Succeeded()) << std::hex << r.status;
            EXPECT_EQ(r.information, 0u);
        }
        test::Settle();
        EXPECT_EQ(port->pWriteThread, nullptr);
        EXPECT_EQ(port->ulWriteRecords, 0);
        // The port stays open without its device: a later write is refused, not dropped.
        const sim::IoResult later = file.Write(test::Pattern(10));
        EXPECT_EQ(later.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(later.information, 0u);
        EXPECT_TRUE(w.Received().empty());
    });
}

// WriteThread cannot allocate its request: it ends at once and sends nothing. The write it was
// started for ends at once with the shortage, not at the close; the thread is forgotten, so the
// next write starts one that sends, and the port closes and opens again as usual.
TEST(WriteStop, AThreadThatCannotSetItselfUpEndsItsWriteAndTheNextOneStartsAgain) {
    for (uint32_t transfers : {1u, 4u}) {
        SCOPED_TRACE(transfers);
        test::ForEachSeed([transfers](uint64_t seed) {
            test::WriteWorldOptions o;
            o.out_transfers = transfers;
            WriteWorld w(seed, o);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            PPORT_EXTENSION port = w.Port();
            kernel::FailNthWithin(kernel::FaultSite::kIrpAllocation, "WriteThread");
            const sim::IoResult failed = file.Write(test::Pattern(40));
            EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(failed.information, 0u);
            EXPECT_EQ(port->ulWriteRecords, 0);
            EXPECT_EQ(port->pWriteThread, nullptr);

            const std::vector<uint8_t> data = test::Pattern(30, 1);
            EXPECT_EQ(file.Write(data).information, data.size());
            EXPECT_EQ(w.Received(), data);
            file.Close();
            sim::File again = w.Open();
            EXPECT_EQ(again.Write(data).information, data.size());
        });
    }
}

}  // namespace
