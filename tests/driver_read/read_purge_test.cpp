// The read side of a purge and the stop of the read side, as the application sees them.
#include <gtest/gtest.h>

#include "../support/kernel_fixture.hpp"
#include "data/yoxrd.h"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

// One read is being filled while a second waits behind it. The abort must end both as cancelled
// and empty, even though 30 bytes had already arrived for the first, and must leave the read side
// running.
TEST(ReadPurge, RxAbortEndsTheWaitingReadsAndReceptionGoesOn) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        auto held = w.file.StartRead(100);
        auto queued = w.file.StartRead(100);
        // Both reads have to be waiting before the data is sent. Otherwise the 30 bytes could
        // reach the ring with no read there to take them.
        ReadWorld::Settle();
        w.Send(test::Counting(30));
        ReadWorld::Settle();
        EXPECT_EQ(w.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
        for (auto& read : {held, queued}) {
            test::ReadResult r = test::Finish(read);
            EXPECT_EQ(r.status, STATUS_CANCELLED);
            EXPECT_TRUE(r.bytes.empty());
        }
        EXPECT_EQ(ReadWorld::Port()->lPurgePending, 0);
        // An internal read was queued again: data keeps flowing into the ring.
        w.Send(test::Counting(10, 30));
        ReadWorld::Settle();
        // Exactly 10, not 40: the 30 bytes that came in for the cancelled read went with it and
        // were not put back into the ring.
        EXPECT_EQ(ReadWorld::RingBytes(), 10u);
        EXPECT_EQ(test::Read(w.file, 10).bytes, test::Counting(10, 30));
    });
}

// No read waits here, so the 50 bytes sit in the ring and the two purge flags can be told apart.
// The abort keeps all 50, a read then takes 20, and the clear drops the remaining 30, so the next
// byte read is number 50 of the stream.
TEST(ReadPurge, RxAbortLeavesTheRingItsDataAndRxClearEmptiesIt) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        w.Send(test::Counting(50));
        ReadWorld::Settle();
        EXPECT_EQ(w.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
        EXPECT_EQ(ReadWorld::RingBytes(), 50u);
        EXPECT_EQ(test::Read(w.file, 20).bytes, test::Counting(20));
        EXPECT_EQ(w.Purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
        EXPECT_EQ(ReadWorld::RingBytes(), 0u);
        // The count an application gets from the driver has to agree with the ring itself.
        EXPECT_EQ(w.CommStatus().AmountInInQueue, 0u);
        w.Send(test::Counting(5, 50));
        EXPECT_EQ(test::Read(w.file, 5).bytes, test::Counting(5, 50));
    });
}

// A purge waits on DispatchThread behind a slow request; a read issued meanwhile came after the
// purge and survives it, one issued before does not.
TEST(ReadPurge, AReadIssuedAfterThePurgeRequestSurvivesIt) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.modem = true;
        ReadWorld w(seed, o);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        auto before = w.file.StartRead(10);
        ReadWorld::Settle();
        // The 200 ms delay on this control request holds up the baud rate change below, and with
        // it DispatchThread, so the purge stays queued long enough for another read to be issued.
        w.Faults([](devices::FaultPlan& f) {
            f.OnRequest({.bmRequestType = 0xA1, .bRequest = 0x21},
                        {.kind = devices::FaultKind::kDelay, .delay = 200 * kernel::kMillisecond});
        });
        ULONG baud = 9600;
        auto slow = w.file.StartDeviceControl(
            IOCTL_SERIAL_SET_BAUD_RATE, {reinterpret_cast<const uint8_t*>(&baud), sizeof(baud)});
        ReadWorld::Settle();
        ULONG mask = SERIAL_PURGE_RXABORT;
        auto purge = w.file.StartDeviceControl(
            IOCTL_SERIAL_PURGE, {reinterpret_cast<const uint8_t*>(&mask), sizeof(mask)});
        ReadWorld::Settle();
        // The purge is counted from the time it is requested, not from when it runs. That is how a
        // read started now can be told from one that was there before.
        EXPECT_EQ(ReadWorld::Port()->lPurgePending, 1);
        auto after = w.file.StartRead(10);
        EXPECT_EQ(slow->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(purge->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(test::Finish(before).status, STATUS_CANCELLED);
        ReadWorld::Settle();
        // The purge has finished and this read is still waiting for its 10 bytes, so it was passed
        // over rather than ended.
        EXPECT_FALSE(after->Done());
        w.Send(test::Counting(10));
        test::ReadResult r = test::Finish(after);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, test::Counting(10));
        // Stamped after a purge, but an ordinary read for the next one.
        auto next = w.file.StartRead(10);
        ReadWorld::Settle();
        EXPECT_EQ(w.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
        EXPECT_EQ(test::Finish(next).status, STATUS_CANCELLED);
    });
}

// A purge cancelled while it waits behind a slow request never runs: reads issued meanwhile are
// ordinary reads, which the next purge ends.
TEST(ReadPurge, ACancelledPurgeMarksNoReadAsIssuedAfterIt) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.modem = true;
        ReadWorld w(seed, o);
        w.Faults([](devices::FaultPlan& f) {
            f.OnRequest({.bmRequestType = 0xA1, .bRequest = 0x21},
                        {.kind = devices::FaultKind::kDelay, .delay = 200 * kernel::kMillisecond});
        });
        ULONG baud = 9600;
        auto slow = w.file.StartDeviceControl(
            IOCTL_SERIAL_SET_BAUD_RATE, {reinterpret_cast<const uint8_t*>(&baud), sizeof(baud)});
        ReadWorld::Settle();
        ULONG mask = SERIAL_PURGE_RXABORT;
        auto purge = w.file.StartDeviceControl(
            IOCTL_SERIAL_PURGE, {reinterpret_cast<const uint8_t*>(&mask), sizeof(mask)});
        ReadWorld::Settle();
        // The slow request is still being held, so the purge is cancelled in the queue, before
        // DispatchThread gets to it.
        purge->Cancel();
        EXPECT_EQ(purge->Wait().status, STATUS_CANCELLED);
        // The cancel has to take the count back. Were it still 1, the read below would pass for
        // one issued after a waiting purge and could outlive the next one.
        EXPECT_EQ(ReadWorld::Port()->lPurgePending, 0);
        auto read = w.file.StartRead(10);
        EXPECT_EQ(slow->Wait().status, STATUS_SUCCESS);
        ReadWorld::Settle();
        // The slow request is done and DispatchThread has moved on, yet the read still waits: the
        // cancelled purge did not run late.
        EXPECT_FALSE(read->Done());
        EXPECT_EQ(w.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
        EXPECT_EQ(test::Finish(read).status, STATUS_CANCELLED);
    });
}

// Between a query-stop and the restart the port is open but not ready: a read queued then waits,
// through the restart, until reception starts again (here with the next read), and is served
// first.
TEST(ReadStop, AReadQueuedWhileThePortIsNotReadyWaitsForReceptionToStartAgain) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        sim::PnpManager& pnp = w.machine.Pnp();
        // The stop is sent one request at a time, so that the state between the query and the
        // restart can be looked at.
        ASSERT_TRUE(pnp.Send(*w.plugged.node, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE).Succeeded());
        EXPECT_FALSE(PORT_IS_READY(ReadWorld::Port()));
        auto first = w.file.StartRead(4);
        ReadWorld::Settle();
        EXPECT_FALSE(first->Done());
        ASSERT_TRUE(pnp.Send(*w.plugged.node, IRP_MJ_PNP, IRP_MN_STOP_DEVICE).Succeeded());
        ASSERT_TRUE(pnp.Send(*w.plugged.node, IRP_MJ_PNP, IRP_MN_START_DEVICE).Succeeded());
        EXPECT_TRUE(PORT_IS_READY(ReadWorld::Port()));
        ReadWorld::Settle();
        // The port is ready again, but the restart alone does not resume reception for the queued
        // read.
        EXPECT_FALSE(first->Done());
        auto second = w.file.StartRead(4);
        w.Send(test::Counting(8));
        // The 8 bytes are shared out in the order of the reads: 0 to 3 go to the one queued before
        // the restart, 4 to 7 to the one that started reception.
        EXPECT_EQ(test::Finish(first).bytes, test::Counting(4));
        EXPECT_EQ(test::Finish(second).bytes, test::Counting(4, 4));
    });
}

// Calls StopReadThread directly, from two threads at once and with the file still open. Whichever
// caller comes second must also return success, and only when the read side is down.
TEST(ReadStop, StopReadThreadLeavesTheRingEmptyAndNoThreadAndASecondStopWaitsForTheFirst) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        w.Send(test::Counting(100));
        ReadWorld::Settle();
        // Asks for more than the 100 bytes received, so it is still unfinished when the stop
        // comes.
        auto waiting = w.file.StartRead(200);
        ReadWorld::Settle();
        PPORT_EXTENSION port = ReadWorld::Port();
        // Starts as STATUS_PENDING so that a stop that never returned a status would show. The
        // other thread writes it by reference, so it is read only after the join.
        NTSTATUS second = STATUS_PENDING;
        PKTHREAD other = kernel::StartThread("second stop", [&] { second = StopReadThread(port); });
        EXPECT_EQ(StopReadThread(port), STATUS_SUCCESS);
        kernel::JoinThread(other);
        EXPECT_EQ(second, STATUS_SUCCESS);
        EXPECT_EQ(port->hReadThread, nullptr);
        EXPECT_EQ(port->pReadThread, nullptr);
        EXPECT_EQ(port->hL2Thread, nullptr);
        EXPECT_EQ(port->pL2Thread, nullptr);
        EXPECT_EQ(ReadWorld::RingBytes(), 0u);
        EXPECT_EQ(ReadWorld::BufferedBytes(), 0u);
        EXPECT_EQ(port->ulReadRecords, 0);
        test::ReadResult r = test::Finish(waiting);
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        // The next read starts the read side again.
        auto again = w.file.StartRead(5);
        w.Send(test::Counting(5, 100));
        // The stream goes on at 100: nothing received before the stop turns up in the new run.
        EXPECT_EQ(test::Finish(again).bytes, test::Counting(5, 100));
        EXPECT_NE(port->pReadThread, nullptr);
    });
}

}  // namespace
}  // namespace yox
