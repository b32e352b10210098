// Read requests among themselves: order, zero-length reads, cancellation, and the end of the read
// side while reads wait.
#include <gtest/gtest.h>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

TEST(ReadRequests, AZeroLengthReadCompletesAtOnceUnlessAnEarlierReadWaits) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        auto alone = w.file.StartRead(0);
        // The start call itself must already give success: with no read ahead of it, a request for
        // no bytes does not go pending.
        EXPECT_EQ(alone->Returned(), STATUS_SUCCESS);
        EXPECT_EQ(test::Finish(alone).status, STATUS_SUCCESS);

        // The ring is empty, so this read has to wait for all ten bytes, and the zero-length read
        // behind it must wait too, although it needs no data itself.
        auto first = w.file.StartRead(10);
        auto empty = w.file.StartRead(0);
        ReadWorld::Settle();
        EXPECT_FALSE(empty->Done());
        // Exactly what the first read asks for, so not one byte is left over that could be what
        // ends the empty read.
        w.Send(test::Counting(10));
        test::ReadResult r = test::Finish(first);
        EXPECT_EQ(r.bytes, test::Counting(10));
        // Nothing more comes: the empty read needs nothing to end.
        r = test::Finish(empty);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_TRUE(r.bytes.empty());
    });
}

// The first 30 bytes give 20 to the first read and 10 to the second, which stays 10 short. The
// third wants only 5, so a driver that served whichever read could be filled would end it here; it
// must stay queued. The next 15 bytes then split as 10 for the second, making positions 20 to 39,
// and 5 for the third, 40 to 44.
TEST(ReadRequests, ReadsQueuedBehindEachOtherAreFilledInOrder) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        auto first = w.file.StartRead(20);
        auto second = w.file.StartRead(20);
        auto third = w.file.StartRead(5);
        ReadWorld::Settle();
        w.Send(test::Counting(30));
        test::ReadResult r = test::Finish(first);
        EXPECT_EQ(r.bytes, test::Counting(20));
        ReadWorld::Settle();
        EXPECT_FALSE(second->Done());
        EXPECT_FALSE(third->Done());
        w.Send(test::Counting(15, 30));
        EXPECT_EQ(test::Finish(second).bytes, test::Counting(20, 20));
        EXPECT_EQ(test::Finish(third).bytes, test::Counting(5, 40));
    });
}

// The bytes a cancelled read had been given go with it.
TEST(ReadRequests, ACancelledReadEndsWithNoBytesAndTheNextReadGoesOn) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        w.Send(test::Counting(30));
        ReadWorld::Settle();
        // This read takes the 30 bytes from the ring and then the 20 sent next, so it holds 50 of
        // its 100 when it is cancelled.
        auto read = w.file.StartRead(100);
        w.Send(test::Counting(20, 30));
        ReadWorld::Settle();
        EXPECT_FALSE(read->Done());
        EXPECT_TRUE(read->Cancel());
        test::ReadResult r = test::Finish(read);
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_TRUE(r.bytes.empty());
        w.Send(test::Counting(10, 50));
        // Starting at position 50 shows that the cancelled read's 50 bytes did not go back into
        // the ring; had they done so, this read would begin at 0.
        EXPECT_EQ(test::Read(w.file, 10).bytes, test::Counting(10, 50));
        EXPECT_EQ(ReadWorld::Port()->ulReadRefs, 0);
    });
}

// Reads waiting when the read side stops end cancelled: at cleanup, and when the device goes.
TEST(ReadRequests, ReadsWaitingWhenTheReadSideStopsEndCancelled) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        auto first = w.file.StartRead(100);
        auto second = w.file.StartRead(100);
        ReadWorld::Settle();
        w.file.Close();
        EXPECT_EQ(test::Finish(first).status, STATUS_CANCELLED);
        EXPECT_EQ(test::Finish(second).status, STATUS_CANCELLED);
        PPORT_EXTENSION port = ReadWorld::Port();
        EXPECT_EQ(port->pReadThread, nullptr);
        EXPECT_EQ(port->pL2Thread, nullptr);
        EXPECT_EQ(port->ulReadRecords, 0);

        // A new open must bring the read side up again after the cleanup stopped it, so that the
        // second half can stop it by removal, with the handle still open.
        w.Open();
        auto waiting = w.file.StartRead(100);
        ReadWorld::Settle();
        EXPECT_TRUE(w.machine.Pnp().SurpriseRemove(*w.plugged.node).succeeded);
        test::ReadResult r = test::Finish(waiting);
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(port->pReadThread, nullptr);
    });
}

// Reads keep coming while the device is pulled out and the read side stops under them: each one
// ends, with its bytes, a timeout or cancelled, and nothing is left behind.
TEST(ReadRequests, ReadsIssuedWhileTheReadSideStopsAllEnd) {
    test::ForEachSeed(
        [](uint64_t seed) {
            ReadWorld w(seed);
            ASSERT_TRUE(w.Started()) << "the device did not start";
            // A constant total of 10 ms bounds each read, so that the loop below cannot hang on
            // one that gets no data.
            ASSERT_EQ(w.SetTimeouts(0, 0, 10), STATUS_SUCCESS);
            bool removed = false;
            PKTHREAD pnp = kernel::StartThread("pnp", [&] {
                // The seed moves the removal between 0 and 6 ms after the start, so it meets the
                // reads at different points.
                kernel::Sleep(static_cast<int64_t>(seed % 7) * kernel::kMillisecond);
                EXPECT_TRUE(w.machine.Pnp().SurpriseRemove(*w.plugged.node).succeeded);
                removed = true;
            });
            int after = 0;
            size_t sent = 0;
            // The loop runs until three reads have ended with the removal seen as finished, so
            // reads are also issued after the read side is gone.
            while (after < 3) {
                // Without this sleep, reads that end at once would keep virtual time still and the
                // removal would never come due.
                kernel::Sleep(kernel::kMillisecond / 2);
                w.Send(test::Counting(7, sent));
                sent += 7;
                auto read = w.file.StartRead(5);
                sim::IoResult r = read->Wait();
                EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT ||
                            r.status == STATUS_CANCELLED)
                    << std::hex << r.status;
                if (r.status == STATUS_CANCELLED) {
                    EXPECT_EQ(r.information, 0u);
                }
                after += removed ? 1 : 0;
            }
            kernel::JoinThread(pnp);
            PPORT_EXTENSION port = ReadWorld::Port();
            // Checked before the close: the removal alone must have ended both threads.
            EXPECT_EQ(port->pReadThread, nullptr);
            EXPECT_EQ(port->pL2Thread, nullptr);
            w.file.Close();
            EXPECT_EQ(port->ulReadRecords, 0);
            EXPECT_EQ(port->ulReadRefs, 0);
        },
        10);
}

}  // namespace
}  // namespace yox
