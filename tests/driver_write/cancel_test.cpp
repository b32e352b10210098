// Cancelling writes: one still queued, one in transmission, and cancels racing the end of the
// transfer.
#include <gtest/gtest.h>

#include "sim/app/request.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

constexpr int64_t kMs = kernel::kMillisecond;

TEST(WriteCancel, AQueuedWriteEndsCancelledWithNothingSent) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        w.SetRoom(0);
        const std::vector<uint8_t> first = test::Pattern(20, 1);
        auto a = file.StartWrite(first);
        auto b = file.StartWrite(test::Pattern(30, 2));
        test::Settle(kMs);
        EXPECT_TRUE(b->Cancel());
        const sim::IoResult rb = b->Wait();
        EXPECT_EQ(rb.status, STATUS_CANCELLED);
        EXPECT_EQ(rb.information, 0u);
        EXPECT_FALSE(a->Done());
        w.SetRoom(SIZE_MAX);
        EXPECT_EQ(a->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(w.Received(), first);
    });
}

// The request of the write in transmission ends only once its transfer is back from the bus;
// the count is what the device took before the cancel.
TEST(WriteCancel, TheWriteInTransmissionEndsAfterItsTransferCameBack) {
    for (size_t taken : {0, 10}) {
        SCOPED_TRACE(taken);
        test::ForEachSeed([taken](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            w.SetRoom(taken);
            const std::vector<uint8_t> data = test::Pattern(100);
            auto a = file.StartWrite(data);
            test::Settle(kMs);
            ASSERT_EQ(w.BulkOutTransfers().size(), 1u);
            EXPECT_EQ(w.BulkOutTransfers()[0].end, devices::TransferEnd::kPending);
            EXPECT_TRUE(a->Cancel());
            const sim::IoResult r = a->Wait();
            EXPECT_EQ(r.status, STATUS_CANCELLED);
            EXPECT_EQ(r.information, taken);
            EXPECT_EQ(w.BulkOutTransfers()[0].end, devices::TransferEnd::kCancelled);
            EXPECT_EQ(w.Received(), std::vector<uint8_t>(data.begin(), data.begin() + taken));
        });
    }
}

// Cancels that land while the write ends on its own: each request ends exactly once (the
// verifier catches a second completion, and the I/O manager a lost one at teardown), and its
// count is what reached the device.
TEST(WriteCancel, ACancelRacingTheEndOfAWriteEndsItOnce) {
    test::ForEachSeed(
        [](uint64_t seed) {
            WriteWorldOptions o;
            o.config = test::kConfigWriteUnit64;
            o.timing = usb::Timing::kFrames;  // a transfer of 64 bytes takes a frame
            WriteWorld w(seed, o);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            size_t sent = 0;
            for (int i = 0; i < 6; ++i) {
                auto write = file.StartWrite(test::Pattern(150, i, sent));
                test::Settle(static_cast<int64_t>((seed * 7 + i) % 8) * kMs / 2);
                write->Cancel();
                const sim::IoResult r = write->Wait();
                EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED);
                sent += r.information;
            }
            EXPECT_EQ(w.Received().size(), sent);
        },
        24);
}

// The device takes the data at the moment the application cancels: the cancel may find the
// record in transmission, find it ending, or come too late. The write ends once either way,
// with the count of what the device took.
TEST(WriteCancel, ACancelAsTheDeviceTakesTheDataEndsTheWriteOnce) {
    test::ForEachSeed(
        [](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            size_t sent = 0;
            for (int i = 0; i < 4; ++i) {
                w.SetRoom(0);
                auto write = file.StartWrite(test::Pattern(50, i));
                test::Settle(kMs);
                w.SetRoom(SIZE_MAX);
                write->Cancel();
                const sim::IoResult r = write->Wait();
                // A cancelled write may have gone through whole: its count says so.
                EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED);
                if (r.status == STATUS_SUCCESS) {
                    EXPECT_EQ(r.information, 50u);
                }
                sent += r.information;
                EXPECT_EQ(w.Received().size(), sent);
            }
        },
        32);
}

// References on the port's remove lock: one per request in the driver, one per armed timer.
LONG RemoveLockCount(PPORT_EXTENSION port) {
    return port->pRemoveLock->Common.IoCount;
}

// A queued write with a total timeout: the cancel stops its timer and gives the timer's reference
// back at once, not when the timer would have fired.
TEST(WriteCancel, CancellingAQueuedWriteStopsItsTimerAtOnce) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        PPORT_EXTENSION port = w.Port();
        w.SetRoom(0);
        auto a = file.StartWrite(test::Pattern(20, 1));
        test::Settle(kMs);
        const LONG before = RemoveLockCount(port);
        test::SetWriteTimeouts(file, 0, 300000);  // five minutes
        auto b = file.StartWrite(test::Pattern(30, 2));
        test::Settle(kMs);
        EXPECT_EQ(RemoveLockCount(port), before + 2);  // the request and its timer
        const int64_t cancelled_at = kernel::Now();
        EXPECT_TRUE(b->Cancel());
        EXPECT_EQ(b->Wait().status, STATUS_CANCELLED);
        test::Settle(kMs);
        EXPECT_EQ(RemoveLockCount(port), before);
        EXPECT_LT(kernel::Now() - cancelled_at, kernel::kSecond);
        EXPECT_EQ(port->ulWriteRecords, 1);
        w.SetRoom(SIZE_MAX);
        EXPECT_EQ(a->Wait().status, STATUS_SUCCESS);
    });
}

// A write whose cancel flag is set before it reaches the driver, and one that arrives while
// WriteThread is stopping: both end cancelled with nothing sent, no record, no reference held.
TEST(WriteCancel, AWriteCancelledOnArrivalOrMeetingAStopEndsCancelled) {
    for (bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "meets a stopping thread" : "cancelled on arrival");
        test::ForEachSeed([stopping](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            PPORT_EXTENSION port = w.Port();
            ASSERT_EQ(file.Write(test::Pattern(5)).status, STATUS_SUCCESS);
            test::SetWriteTimeouts(file, 10, 100);
            test::Settle(kMs);  // a request's reference goes just after its completion
            const LONG before = RemoveLockCount(port);
            const std::vector<uint8_t> data = test::Pattern(40);
            kernel::IoRequest r;
            r.major = IRP_MJ_WRITE;
            r.file = file.FileObject();
            r.in = data.data();
            r.in_length = static_cast<ULONG>(data.size());
            if (stopping) {
                // As StopWriteThread holds it while it waits for the thread.
                InterlockedExchange(&port->bWriteThreadStopping, 1);
            }
            sim::Request write(file.Device(), r, [stopping](PIRP irp) {
                if (!stopping) {
                    irp->Cancel = TRUE;
                }
            });
            const sim::IoResult result = write.Wait();
            InterlockedExchange(&port->bWriteThreadStopping, 0);
            EXPECT_EQ(result.status, STATUS_CANCELLED);
            EXPECT_EQ(result.information, 0u);
            EXPECT_EQ(RemoveLockCount(port), before);
            EXPECT_EQ(port->ulWriteRecords, 0);
            EXPECT_EQ(port->ulWriteRefs, 0);
            EXPECT_EQ(w.Received().size(), 5u);
            // Nothing of the write stays behind: the port writes on.
            EXPECT_EQ(file.Write(test::Pattern(5)).status, STATUS_SUCCESS);
        });
    }
}

}  // namespace
