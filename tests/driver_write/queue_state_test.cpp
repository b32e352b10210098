// What the write queue tells the application: SERIAL_EV_TXEMPTY once the last queued write has
// finished, and the bytes still to send in the communication status.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

constexpr int64_t kMs = kernel::kMillisecond;

ULONG EventsOf(const std::shared_ptr<sim::Request>& wait) {
    ULONG events = 0;
    const std::span<const uint8_t> out = wait->Output();
    if (out.size() >= sizeof(events)) {
        std::memcpy(&events, out.data(), sizeof(events));
    }
    return events;
}

// A write that finishes while another is queued raises nothing; the last one does. The count of
// bytes still to send follows the queue: a started framed record counts its framed bytes (a
// 20-byte write in transmission is 40 on the wire), a queued one its data bytes; the second
// write, in transmission once the first is done, is then 60.
// With four transfers in flight the second write's transfer waits at the device beside the
// first's, and the counts are the same.
TEST(WriteQueueState, TxEmptyComesWithTheLastQueuedWriteAndPendingBytesFollowTheQueue) {
    for (uint32_t transfers : {1u, 4u}) {
        for (bool framed : {false, true}) {
            SCOPED_TRACE(std::string(framed ? "framed" : "plain") + ", " +
                         std::to_string(transfers));
            test::ForEachSeed([framed, transfers](uint64_t seed) {
                WriteWorldOptions o;
                o.framed = framed;
                o.out_transfers = transfers;
                WriteWorld w(seed, o);
                ASSERT_TRUE(w.Started());
                sim::File file = w.Open();
                const ULONG mask = SERIAL_EV_TXEMPTY;
                ASSERT_TRUE(file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK,
                                               std::span(reinterpret_cast<const uint8_t*>(&mask),
                                                         sizeof(mask)))
                                .Succeeded());
                auto wait = file.StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
                w.SetRoom(0);
                auto a = file.StartWrite(test::Pattern(20, 1));
                auto b = file.StartWrite(test::Pattern(30, 2));
                test::Settle(kMs);
                EXPECT_EQ(test::AmountInOutQueue(file), framed ? 70u : 50u);

                // The device takes all of the first write and none of the second.
                w.SetRoom(20);
                EXPECT_EQ(a->Wait().status, STATUS_SUCCESS);
                test::Settle(kMs);
                EXPECT_FALSE(b->Done());
                EXPECT_FALSE(wait->Done());
                EXPECT_EQ(test::AmountInOutQueue(file), framed ? 60u : 30u);

                w.SetRoom(SIZE_MAX);
                EXPECT_EQ(b->Wait().status, STATUS_SUCCESS);
                const sim::IoResult r = wait->Wait();
                EXPECT_EQ(r.status, STATUS_SUCCESS);
                EXPECT_EQ(EventsOf(wait), static_cast<ULONG>(SERIAL_EV_TXEMPTY));
                EXPECT_EQ(test::AmountInOutQueue(file), 0u);
            });
        }
    }
}

// An odd framed record ends in a group of three wire bytes: 33 data bytes are 67 on the wire, all
// of them pending while the first transfer is out and the device takes nothing.
TEST(WriteQueueState, AStartedFramedWriteCountsItsWireBytes) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorldOptions o;
        o.framed = true;
        WriteWorld w(seed, o);
        ASSERT_TRUE(w.Started());
        sim::File file = w.Open();
        w.SetRoom(0);
        auto write = file.StartWrite(test::Pattern(33));
        test::Settle(kMs);
        ASSERT_EQ(w.BulkOutTransfers().size(), 1u);
        EXPECT_EQ(test::AmountInOutQueue(file), 67u);
        w.SetRoom(SIZE_MAX);
        const sim::IoResult r = write->Wait();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 33u);
        EXPECT_EQ(test::AmountInOutQueue(file), 0u);
    });
}

}  // namespace
