// Timers, cancels, data and the end of reads meeting at the same instants, over many seeds: every
// read ends once, its record outlives a timer routine that was already on its way, and the
// verifier finds nothing.
#include <gtest/gtest.h>

#include <random>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

struct Setting {
    ULONG ri, rm, rc;
};

// Short timers on a millisecond grid, so that they fire in the same instant as data and cancels.
const Setting kSettings[] = {
    {0, 0, 1},                    // total 1 ms
    {0, 1, 1},                    // total by the length
    {1, 0, 0},                    // interval only
    {2, 1, 1},                    // total, then the interval
    {0xFFFFFFFF, 0xFFFFFFFF, 2},  // the first data, or 2 ms
};

TEST(ReadRaces, TimersCancelsAndDataMeetingLeaveEveryReadEndedOnce) {
    test::ForEachSeed(
        [](uint64_t seed) {
            ReadWorld w(seed);
            ASSERT_TRUE(w.file.IsOpen());
            std::mt19937 random(static_cast<uint32_t>(seed));
            std::vector<std::shared_ptr<sim::Request>> reads;
            size_t sent = 0;
            PKTHREAD device = kernel::StartThread("device", [&] {
                std::mt19937 r(static_cast<uint32_t>(seed * 7 + 1));
                for (int i = 0; i < 200; ++i) {
                    kernel::Sleep(static_cast<int64_t>(r() % 3) * kernel::kMillisecond);
                    const size_t n = 1 + r() % 40;
                    w.Send(test::Counting(n, sent));
                    sent += n;
                }
            });
            for (int i = 0; i < 150; ++i) {
                const Setting& s = kSettings[random() % std::size(kSettings)];
                // Not ASSERT: the device thread must be joined whatever happens.
                EXPECT_EQ(w.SetTimeouts(s.ri, s.rm, s.rc), STATUS_SUCCESS);
                reads.push_back(w.file.StartRead(1 + random() % 60));
                if (random() % 3 == 0) {
                    kernel::Sleep(static_cast<int64_t>(random() % 2) * kernel::kMillisecond);
                    reads[random() % reads.size()]->Cancel();
                }
                if (random() % 4 == 0) {
                    kernel::Sleep(kernel::kMillisecond);
                }
            }
            kernel::JoinThread(device);
            ReadWorld::Settle();
            // Whatever still waits ends with the cleanup.
            w.file.Close();
            size_t got = 0;
            for (auto& read : reads) {
                sim::IoResult r = read->Wait();
                EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT ||
                            r.status == STATUS_CANCELLED)
                    << std::hex << r.status;
                got += r.information;
            }
            EXPECT_LE(got, sent);
            PPORT_EXTENSION port = ReadWorld::Port();
            EXPECT_EQ(port->ulReadRecords, 0);
            EXPECT_EQ(port->ulReadRefs, 0);
        },
        20);
}

}  // namespace
}  // namespace yox
