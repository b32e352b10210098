// The length of every bulk-in transfer against the bytes the driver held when it submitted it:
// large below 80 % of the ring, small from there on, on every seed.
#include <gtest/gtest.h>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

constexpr size_t kMark80 = 40960 * 4 / 5;
constexpr size_t kLarge = 2048;
constexpr size_t kSmall = 64;

// Nobody reads until the gate holds the device back: the bytes held at a submission are those
// of the transfers before it that came back (all of them, one transfer in flight at a time).
// The device has 700 bytes a millisecond, so that transfers come back short and the 80 % mark
// falls inside one.
TEST(TransferSize, EveryTransferIsSizedByTheBytesHeldAtItsSubmission) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.pacing = {.start = 0, .period = kernel::kMillisecond, .per_period = 700};
        const size_t sent = 40000;
        o.stream = test::Counting(sent);
        ReadWorld w(seed, o);
        ReadWorld::Settle(200 * kernel::kMillisecond);
        const devices::TrafficRecord traffic = w.Traffic();
        size_t held = 0;
        size_t small = 0;
        for (const devices::TransferEntry* t : traffic.OnEndpoint(w.BulkIn())) {
            SCOPED_TRACE(t->id);
            ASSERT_EQ(t->length, held < kMark80 ? kLarge : kSmall) << "held " << held;
            small += t->length == kSmall ? 1 : 0;
            held += t->moved;
        }
        EXPECT_GT(small, 0u);
        EXPECT_EQ(held, ReadWorld::BufferedBytes());

        std::vector<uint8_t> got;
        while (got.size() < sent) {
            test::ReadResult r = test::Read(w.file, static_cast<ULONG>(sent - got.size()));
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            got.insert(got.end(), r.bytes.begin(), r.bytes.end());
        }
        EXPECT_EQ(got, test::Counting(sent));
    });
}

// A slow reader takes what the ring holds every 3 ms, half a millisecond away from the moments
// the device has data, so that every read falls clearly before or after each submission. Small
// transfers of 1024 bytes (YoxDriverConfig bit 5).
TEST(TransferSize, WithASlowReaderEveryTransferIsSizedByTheBytesHeldAtItsSubmission) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.pacing = {.start = 0, .period = kernel::kMillisecond, .per_period = 700};
        o.setup.config = 0x20;
        const size_t sent = 60000;
        o.stream = test::Counting(sent);
        ReadWorld w(seed, o);
        ASSERT_EQ(w.SetTimeouts(0xFFFFFFFF, 0, 0), STATUS_SUCCESS);  // what the ring holds
        struct Taken {
            int64_t at;
            size_t bytes;
        };
        std::vector<Taken> taken;
        std::vector<uint8_t> got;
        kernel::Sleep(kernel::kMillisecond / 2);
        for (int i = 0; i < 60; ++i) {
            test::ReadResult r = test::Read(w.file, 300);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            taken.push_back({kernel::Now(), r.bytes.size()});
            got.insert(got.end(), r.bytes.begin(), r.bytes.end());
            kernel::Sleep(3 * kernel::kMillisecond);
        }
        const devices::TrafficRecord traffic = w.Traffic();
        size_t received = 0;
        size_t small = 0;
        for (const devices::TransferEntry* t : traffic.OnEndpoint(w.BulkIn())) {
            size_t read = 0;
            for (const Taken& k : taken) {
                read += k.at < t->submitted ? k.bytes : 0;
            }
            const size_t held = received - read;
            ASSERT_EQ(t->length, held < kMark80 ? kLarge : 1024u)
                << "transfer " << t->id << " held " << held;
            small += t->length == 1024u ? 1 : 0;
            received += t->moved;
        }
        EXPECT_GT(small, 0u);
        EXPECT_EQ(got, test::Counting(got.size()));
    });
}

}  // namespace
}  // namespace yox
