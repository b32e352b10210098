// The serial write total timeout: its length, no timer, a long one, and a timeout before and
// during the transfers of a write.
#include <gtest/gtest.h>

#include "data/request_record.h"
#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

constexpr int64_t kMs = kernel::kMillisecond;

// The record WriteThread has in transmission, as the driver holds it.
PREQUEST_RECORD Current(PPORT_EXTENSION port) {
    return port->pWriteCurrent;
}

TEST(WriteTimeouts, TheTimerRunsMultiplierTimesLengthPlusConstant) {
    struct Case {
        ULONG multiplier;
        ULONG constant;
        size_t length;
        ULONG expected_ms;  // 0: no timer
    };
    const Case cases[] = {
        {10, 100, 50, 600}, {0, 0, 50, 0}, {0, 300000, 1, 300000},  // five minutes, not at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_ms);
        test::ForEachSeed([&c](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            test::SetWriteTimeouts(file, c.multiplier, c.constant);
            w.SetRoom(0);
            const int64_t start = kernel::Now();
            auto write = file.StartWrite(test::Pattern(c.length));
            test::Settle(kMs);
            ASSERT_NE(Current(w.Port()), nullptr);
            EXPECT_EQ(Current(w.Port())->ulTimeoutMs, c.expected_ms);
            EXPECT_EQ(Current(w.Port())->bTimerArmed, c.expected_ms != 0);
            if (c.expected_ms == 0) {
                EXPECT_FALSE(write->Wait(10 * 60 * kernel::kSecond).has_value());
                w.SetRoom(SIZE_MAX);
                EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
                return;
            }
            const int64_t due = start + c.expected_ms * kMs;
            EXPECT_FALSE(write->Wait(due - kMs - kernel::Now()).has_value());
            const sim::IoResult r = write->Wait();
            EXPECT_EQ(r.status, STATUS_TIMEOUT);
            EXPECT_EQ(r.information, 0u);
            EXPECT_GE(kernel::Now(), due);
            EXPECT_LE(kernel::Now(), due + 10 * kMs);
        });
    }
}

// A product beyond 32 bits gives the longest timer, not a wrapped short one.
TEST(WriteTimeouts, ATimeoutBeyond32BitsIsTheLongestThereIs) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        test::SetWriteTimeouts(file, 0xFFFFFFFF, 5);
        w.SetRoom(0);
        auto write = file.StartWrite(test::Pattern(2));
        test::Settle(kMs);
        ASSERT_NE(Current(w.Port()), nullptr);
        EXPECT_EQ(Current(w.Port())->ulTimeoutMs, 0xFFFFFFFFu);
        EXPECT_TRUE(write->Cancel());
        EXPECT_EQ(write->Wait().status, STATUS_CANCELLED);
    });
}

// A timeout while a transfer is out cancels it; the write reports what went before.
TEST(WriteTimeouts, ATimeoutDuringATransferCountsTheBytesSentBefore) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorldOptions o;
        o.config = test::kConfigWriteUnit64;
        WriteWorld w(seed, o);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        test::SetWriteTimeouts(file, 0, 50);
        w.SetRoom(128);  // two transfers of 64 go through, the third waits
        const std::vector<uint8_t> data = test::Pattern(200);
        const sim::IoResult r = file.Write(data);
        EXPECT_EQ(r.status, STATUS_TIMEOUT);
        EXPECT_EQ(r.information, 128u);
        EXPECT_EQ(w.Received(), std::vector<uint8_t>(data.begin(), data.begin() + 128));
        ASSERT_FALSE(w.BulkOutTransfers().empty());
        EXPECT_EQ(w.BulkOutTransfers().back().end, devices::TransferEnd::kCancelled);
    });
}

// A write that times out behind another never reaches the device; the other goes on.
TEST(WriteTimeouts, ATimeoutBeforeAnyTransferCountsNothing) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        w.SetRoom(0);
        const std::vector<uint8_t> first = test::Pattern(20, 1);
        auto a = file.StartWrite(first);
        test::Settle(kMs);
        test::SetWriteTimeouts(file, 0, 50);
        auto b = file.StartWrite(test::Pattern(30, 2));
        const sim::IoResult rb = b->Wait();
        EXPECT_EQ(rb.status, STATUS_TIMEOUT);
        EXPECT_EQ(rb.information, 0u);
        EXPECT_FALSE(a->Done());
        w.SetRoom(SIZE_MAX);
        EXPECT_EQ(a->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(w.Received(), first);
        test::Settle();
        EXPECT_EQ(w.Port()->ulWriteRecords, 0);
    });
}

// The transfer ends at the very moment the timer fires: whichever the scheduler lets in first,
// the write ends once, its count is what the device took, and the timer's DPC always finds its
// record (the verifier's timer rule would name a record freed under a queued DPC).
TEST(WriteTimeouts, ATransferEndingAsTheTimerFiresEndsTheWriteOnce) {
    test::ForEachSeed(
        [](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            test::SetWriteTimeouts(file, 0, 20);
            w.EditFaults([](devices::FaultPlan& f) {
                devices::Fault delay;
                delay.kind = devices::FaultKind::kDelay;
                delay.delay = 20 * kMs;
                f.OnPipe(test::kBulkOut, delay, 1, 0);
            });
            size_t sent = 0;
            for (int i = 0; i < 4; ++i) {
                const sim::IoResult r = file.Write(test::Pattern(40, i));
                sent += r.information;
                EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT);
                EXPECT_EQ(r.status == STATUS_SUCCESS, r.information == 40u);
            }
            EXPECT_EQ(w.Received().size(), sent);
            test::Settle();  // WriteThread lets go of the record after its request ended
            EXPECT_EQ(w.Port()->ulWriteRecords, 0);
        },
        24);
}

}  // namespace
