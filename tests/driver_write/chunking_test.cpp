// How written data reaches the device: empty writes, a port without its device, chunks of the
// write unit sent back to back, the pipe's own limit, and the framed form.
#include <gtest/gtest.h>

#include "data/request_record.h"
#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/pool.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

std::vector<size_t> Lengths(const std::vector<devices::TransferEntry>& transfers) {
    std::vector<size_t> lengths;
    for (const auto& t : transfers) {
        lengths.push_back(t.length);
    }
    return lengths;
}

TEST(WriteChunks, AnEmptyWriteEndsAtOnceWithStatusOneAndStartsNothing) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        test::SetWriteTimeouts(file, 10, 100);
        sim::IoResult r = file.Write({});
        EXPECT_EQ(r.status, (NTSTATUS)1);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(w.Port()->pWriteThread, nullptr);
        EXPECT_EQ(w.Port()->ulWriteRecords, 0);
        EXPECT_EQ(w.Port()->ulWriteRefs, 0);
        EXPECT_TRUE(w.BulkOutTransfers().empty());
    });
}

// An open port whose device is away takes no data and says so: not ready after a query-stop
// that was cancelled (nothing restores the port), gone after the device was pulled out. Nothing
// reaches the device and nothing is held.
TEST(WriteChunks, APortThatIsOpenButNotReadyRefusesTheWrite) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "surprise removal" : "query-stop, cancel-stop");
        test::ForEachSeed([unplug](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            PPORT_EXTENSION port = w.Port();
            if (unplug) {
                w.Unplug();
                test::Settle();
            } else {
                w.Machine().Pnp().QueryStopThenCancel(*w.Node());
            }
            ASSERT_FALSE(PORT_IS_READY(port));
            sim::IoResult r = file.Write(test::Pattern(300));
            EXPECT_EQ(r.status, unplug ? STATUS_DELETE_PENDING : STATUS_DEVICE_NOT_READY);
            EXPECT_EQ(r.information, 0u);
            EXPECT_TRUE(w.Received().empty());
            EXPECT_EQ(port->ulWriteRecords, 0);
            EXPECT_EQ(port->ulWriteRefs, 0);
        });
    }
}

// 2·U + 100 bytes go out as U, U, 100, all of them before a write that came later.
TEST(WriteChunks, ChunksOfOneWriteGoBackToBackBeforeALaterWrite) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorldOptions o;
        o.config = test::kConfigWriteUnit256;
        WriteWorld w(seed, o);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        // Held at the device, so that the later write is queued while the first is sent.
        w.SetRoom(0);
        const std::vector<uint8_t> first = test::Pattern(2 * 256 + 100, 1);
        const std::vector<uint8_t> later = test::Pattern(10, 2);
        auto a = file.StartWrite(first);
        auto b = file.StartWrite(later);
        test::Settle();
        w.SetRoom(SIZE_MAX);
        EXPECT_EQ(a->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(a->Result().information, first.size());
        EXPECT_EQ(b->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(b->Result().information, later.size());
        EXPECT_EQ(Lengths(w.BulkOutTransfers()), (std::vector<size_t>{256, 256, 100, 10}));
        std::vector<uint8_t> expected = first;
        expected.insert(expected.end(), later.begin(), later.end());
        EXPECT_EQ(w.Received(), expected);
    });
}

// A write unit larger than the pipe's maximum transfer would be refused by the bus every time.
TEST(WriteChunks, NoTransferIsLongerThanThePipeTakes) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorldOptions o;
        o.max_pipe_xfer_size = 1024;  // the write unit stays at its default of 2048
        WriteWorld w(seed, o);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        const std::vector<uint8_t> data = test::Pattern(2500);
        sim::IoResult r = file.Write(data);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, data.size());
        EXPECT_EQ(Lengths(w.BulkOutTransfers()), (std::vector<size_t>{1024, 1024, 452}));
        EXPECT_EQ(w.Received(), data);
    });
}

// Every two data bytes travel as FF FF b0 b1; an odd last byte as FF FF b0. The count is in data
// bytes. A write longer than the staging buffer the port starts with makes it grow.
TEST(WriteChunks, FramedDataGoesOutInGroupsOfTwoBytes) {
    struct Case {
        std::vector<uint8_t> data;
        std::vector<uint8_t> wire;  // empty: only the length and the de-framed data are checked
    };
    const std::vector<Case> cases = {
        {{0x41, 0x42, 0x43}, {0xFF, 0xFF, 0x41, 0x42, 0xFF, 0xFF, 0x43}},
        {{0x41, 0x42, 0x43, 0x44}, {0xFF, 0xFF, 0x41, 0x42, 0xFF, 0xFF, 0x43, 0x44}},
        {{0xFF}, {0xFF, 0xFF, 0xFF}},
        {test::Pattern(5001), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        test::ForEachSeed([&c](uint64_t seed) {
            WriteWorldOptions o;
            o.framed = true;
            WriteWorld w(seed, o);
            ASSERT_TRUE(w.Started());
            ASSERT_TRUE(w.Port()->bVendorMode);
            sim::File file = w.Open();
            sim::IoResult r = file.Write(c.data);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, c.data.size());
            const devices::TrafficRecord traffic = w.Traffic();
            EXPECT_EQ(traffic.bulk_out.size(), 2 * c.data.size() + (c.data.size() & 1));
            if (!c.wire.empty()) {
                EXPECT_EQ(traffic.bulk_out, c.wire);
            }
            EXPECT_EQ(traffic.framing_errors, 0u);
            EXPECT_EQ(w.Received(), c.data);
        });
    }
}

// A framed write that needs a larger staging buffer than the pool gives ends with
// STATUS_INSUFFICIENT_RESOURCES having sent nothing; the next one tries again.
TEST(WriteChunks, AStagingBufferThatCannotGrowFailsOnlyThatWrite) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorldOptions o;
        o.framed = true;
        WriteWorld w(seed, o);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        PPORT_EXTENSION port = w.Port();
        ASSERT_TRUE(file.Write(test::Pattern(10)).Succeeded());  // WriteThread is up
        test::Settle();
        const std::vector<uint8_t> data = test::Pattern(5000);
        // The write's record first, then the staging buffer.
        kernel::FailNth(kernel::FaultSite::kPoolAllocation,
                        kernel::FaultSiteCount(kernel::FaultSite::kPoolAllocation) + 2);
        const sim::IoResult r = file.Write(data);
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(port->ulWriteStagingSize, 0u);
        EXPECT_EQ(w.Received(), test::Pattern(10));

        EXPECT_EQ(file.Write(data).information, data.size());
        EXPECT_GE(port->ulWriteStagingSize, 2 * data.size());
        std::vector<uint8_t> expected = test::Pattern(10);
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(w.Received(), expected);
    });
}

// The hot path allocates nothing per transfer: a write costs its one record, however many
// transfers it takes, and plain data is sent from the caller's buffer.
TEST(WriteChunks, AWriteAllocatesOnlyItsRecordWhateverItsLength) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorld w(seed);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        ASSERT_TRUE(file.Write(test::Pattern(10)).Succeeded());  // WriteThread is up
        test::Settle();  // and the read side's threads have what they allocate at their start
        const uint64_t before = kernel::GetPoolStats(YOX_POOL_TAG).allocations;
        const std::vector<uint8_t> data = test::Pattern(64 * 1024);
        EXPECT_EQ(file.Write(data).information, data.size());
        EXPECT_EQ(kernel::GetPoolStats(YOX_POOL_TAG).allocations - before, 1u);
        EXPECT_EQ(w.BulkOutTransfers().size(), 1 + 32u);
        for (const auto& t : w.BulkOutTransfers()) {
            EXPECT_EQ(t.end, devices::TransferEnd::kCompleted);
        }
    });
}

}  // namespace
