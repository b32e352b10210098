// Reception as the application and the device see it: data flowing into the ring whether or not
// a read waits, the 90 % gate, the receive events and the bulk-in transfers asked for.
#include <gtest/gtest.h>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

constexpr ULONG kMark80 = 40960 * 4 / 5;
constexpr ULONG kMark90 = 40960 * 9 / 10;
constexpr uint32_t kContinueOnOverflow = 0x1;

TEST(Reception, DataWaitsInTheRingAndAReadThatItSatisfiesCompletesInTheCallersContext) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        w.Send(test::Counting(1000));
        ReadWorld::Settle();
        EXPECT_EQ(ReadWorld::RingBytes(), 1000u);
        const LONG records = ReadWorld::Port()->ulReadRecords;
        auto read = w.file.StartRead(600);
        // Done before the dispatch routine returned: no record, no thread, no waiting.
        EXPECT_EQ(read->Returned(), STATUS_SUCCESS);
        test::ReadResult r = test::Finish(read);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, test::Counting(600));
        EXPECT_EQ(ReadWorld::Port()->ulReadRecords, records);
        EXPECT_EQ(ReadWorld::RingBytes(), 400u);
        EXPECT_EQ(test::Read(w.file, 400).bytes, test::Counting(400, 600));
    });
}

// Nobody reads: the ring fills to the gate, the second-level buffers behind it, and then the bus
// holds the device back. Nothing is lost; the reader later gets every byte in order.
TEST(Reception, TheGateHoldsTheDeviceBackAndLosesNothing) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        const size_t sent = 60000;
        w.Send(test::Counting(sent));
        ReadWorld::Settle(100 * kernel::kMillisecond);
        EXPECT_GE(ReadWorld::BufferedBytes(), kMark90);
        EXPECT_LT(w.source->Delivered(), sent);
        EXPECT_EQ(w.source->Delivered(), ReadWorld::BufferedBytes());
        SERIAL_STATUS status = w.CommStatus();
        EXPECT_EQ(status.Errors, 0u);
        EXPECT_EQ(status.AmountInInQueue, w.source->Delivered());

        const std::vector<uint8_t> got = test::ReadExactly(w.file, sent, 4096);
        EXPECT_EQ(got, test::Counting(sent));
        EXPECT_EQ(w.CommStatus().Errors, 0u);
        EXPECT_EQ(w.Stats().BufferOverrunErrorCount, 0u);
    });
}

// Told to carry on over an overflow, the driver keeps taking blocks: one that arrives while the
// ring holds more than 90 % goes whole, reported as a queue overrun and counted nowhere.
TEST(Reception, AboveTheGateABlockGoesWholeWithTheQueueOverrunError) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.setup.config = kContinueOnOverflow;
        ReadWorld w(seed, o);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        const size_t sent = 45000;
        w.Send(test::Counting(sent));
        ReadWorld::Settle(100 * kernel::kMillisecond);
        EXPECT_EQ(w.source->Delivered(), sent);
        const ULONG kept = ReadWorld::RingBytes();
        EXPECT_GT(kept, kMark90);
        EXPECT_LE(kept, kMark90 + 2048);
        SERIALPERF_STATS stats = w.Stats();
        EXPECT_EQ(stats.ReceivedCount, kept);
        EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
        EXPECT_EQ(w.CommStatus().Errors, SERIAL_ERROR_QUEUEOVERRUN);
        EXPECT_EQ(w.CommStatus().Errors, 0u);  // reported once
        // What was kept is the stream's beginning, whole.
        test::ReadResult r = test::Read(w.file, kept);
        EXPECT_EQ(r.bytes, test::Counting(kept));
    });
}

// A block that takes the ring above 80 % raises SERIAL_EV_RX80FULL; from then on the driver asks
// the device for small transfers.
TEST(Reception, AboveEightyPercentTheRingRaisesRx80FullAndTransfersGetSmall) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        auto wait = w.WaitFor(SERIAL_EV_RX80FULL);
        ReadWorld::Settle();
        w.Send(test::Counting(kMark80));
        ReadWorld::Settle();
        EXPECT_FALSE(wait->Done());
        w.Send(test::Counting(1, kMark80));
        sim::IoResult r = wait->Wait();
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ULONG events = 0;
        std::memcpy(&events, wait->Output().data(), sizeof(events));
        EXPECT_EQ(events, SERIAL_EV_RX80FULL);

        ReadWorld::Settle();
        const devices::TrafficRecord traffic = w.Traffic();
        auto transfers = traffic.OnEndpoint(w.BulkIn());
        ASSERT_FALSE(transfers.empty());
        EXPECT_EQ(transfers.front()->length, 2048u);
        EXPECT_EQ(transfers.back()->end, devices::TransferEnd::kPending);
        EXPECT_EQ(transfers.back()->length, 64u);
    });
}

struct EventCharCase {
    const char* what;
    UCHAR event_char;
    std::vector<uint8_t> block;
    bool raised;
};

TEST(Reception, TheEventCharacterRaisesRxFlag) {
    const EventCharCase cases[] = {
        {"inside a block", 0x7E, {0x41, 0x7E, 0x42}, true},
        {"a high byte", 0xC0, {0x41, 0xC0, 0x42}, true},
        {"last in a block", 0x7E, {0x41, 0x42, 0x7E}, true},
        {"alone in a block", 0x7E, {0x7E}, true},
        {"first in a block", 0x0D, {0x0D, 0x41}, true},
        {"not there", 0x7E, {0x41, 0x7D, 0x7F}, false},
        {"no event character", 0, {0x41, 0, 0x42}, false},
    };
    test::ForEachSeed([&](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        for (const EventCharCase& c : cases) {
            SCOPED_TRACE(c.what);
            SERIAL_CHARS chars{};
            chars.EventChar = c.event_char;
            ASSERT_EQ(w.Set(IOCTL_SERIAL_SET_CHARS, chars), STATUS_SUCCESS);
            auto wait = w.WaitFor(SERIAL_EV_RXFLAG);
            ReadWorld::Settle();
            w.Send(c.block);
            ReadWorld::Settle();
            EXPECT_EQ(wait->Done(), c.raised);
            if (!wait->Done()) {
                wait->Cancel();
            }
            sim::IoResult r = wait->Wait();
            EXPECT_EQ(r.status, c.raised ? STATUS_SUCCESS : STATUS_CANCELLED);
            EXPECT_EQ(test::Read(w.file, static_cast<ULONG>(c.block.size())).bytes, c.block);
        }
    });
}

// A bulk-in transfer that ends successfully with nothing delivers nothing and is submitted again
// into the same buffer.
TEST(Reception, AZeroLengthTransferIsSubmittedAgainIntoTheSameBuffer) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.open = false;
        ReadWorld w(seed, o);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        w.Faults([&](devices::FaultPlan& f) {
            f.OnPipe(w.BulkIn(), {.kind = devices::FaultKind::kZeroLength});
        });
        w.Open();
        ReadWorld::Settle();
        const devices::TrafficRecord traffic = w.Traffic();
        auto transfers = traffic.OnEndpoint(w.BulkIn());
        ASSERT_EQ(transfers.size(), 2u);
        EXPECT_EQ(transfers[0]->end, devices::TransferEnd::kCompleted);
        EXPECT_EQ(transfers[0]->moved, 0u);
        EXPECT_EQ(transfers[1]->end, devices::TransferEnd::kPending);
        PPORT_EXTENSION port = ReadWorld::Port();
        EXPECT_EQ(L2FillIndex(port), 0u);
        EXPECT_EQ(ReadWorld::BufferedBytes(), 0u);
        w.Send(test::Counting(10));
        EXPECT_EQ(test::Read(w.file, 10).bytes, test::Counting(10));
    });
}

// A device without an interrupt pipe reports no line states: once reception starts, the port has
// DSR and carrier on (CTS follows DSR), ring and break off, whatever came before.
TEST(Reception, ADeviceWithoutAnInterruptPipeHasItsLinesOnOnceReceptionStarts) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.open = false;
        ReadWorld w(seed, o);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        EXPECT_EQ(ReadWorld::Port()->ucModemType, MODEMTYPE_SERIAL);
        ReadWorld::Port()->usModemStatus |= SERIAL_EV_RING | SERIAL_EV_BREAK;
        w.Open();
        ULONG msr = 0;
        ASSERT_EQ(w.Control(IOCTL_SERIAL_GET_MODEMSTATUS, {},
                            {reinterpret_cast<uint8_t*>(&msr), sizeof(msr)}),
                  STATUS_SUCCESS);
        EXPECT_EQ(msr & (SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD),
                  SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD);
        EXPECT_EQ(ReadWorld::Port()->usModemStatus & (SERIAL_EV_RING | SERIAL_EV_BREAK), 0);
    });
}

}  // namespace
}  // namespace yox
