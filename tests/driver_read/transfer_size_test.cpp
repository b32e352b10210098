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

        const std::vector<uint8_t> got = test::ReadExactly(w.file, sent);
        EXPECT_EQ(got, test::Counting(sent));
    });
}

// With four in flight the bytes held at a submission are those of the transfers before it that
// came back plus the lengths of those still in flight, which only the driver knows: at most the
// three before it are in flight. The length must follow whenever both counts agree.
TEST(TransferSize, WithSeveralInFlightTheyCountAsHeld) {
    test::ForEachSeed([](uint64_t seed) {
        constexpr size_t k = 4;
        test::ReadWorldOptions o;
        o.setup.driver_values.push_back(sim::RegistryValue::Dword(u"YoxDriverInTransfers", k));
        o.pacing = {.start = 0, .period = kernel::kMillisecond, .per_period = 700};
        const size_t sent = 40000;
        o.stream = test::Counting(sent);
        ReadWorld w(seed, o);
        ReadWorld::Settle(200 * kernel::kMillisecond);
        const devices::TrafficRecord traffic = w.Traffic();
        const auto transfers = traffic.OnEndpoint(w.BulkIn());
        size_t small = 0;
        size_t moved = 0;
        for (size_t i = 0; i < transfers.size(); ++i) {
            SCOPED_TRACE(i);
            size_t upper = 0;
            for (size_t j = 0; j < i; ++j) {
                upper += j + k > i ? transfers[j]->length : transfers[j]->moved;
            }
            const size_t lower = moved;
            if (upper < kMark80) {
                ASSERT_EQ(transfers[i]->length, kLarge) << lower << " to " << upper;
            } else if (lower >= kMark80) {
                ASSERT_EQ(transfers[i]->length, kSmall) << lower << " to " << upper;
            }
            small += transfers[i]->length == kSmall ? 1 : 0;
            moved += transfers[i]->moved;
        }
        EXPECT_GT(small, 0u);
        EXPECT_EQ(moved, ReadWorld::BufferedBytes());
        EXPECT_EQ(w.Stats().BufferOverrunErrorCount, 0u);
        EXPECT_EQ(w.CommStatus().Errors, 0u);
        const std::vector<uint8_t> got = test::ReadExactly(w.file, moved);
        EXPECT_EQ(got, test::Counting(moved));
    });
}

// The gate with several in flight: nobody reads, the ring and the buffers fill, and the device
// is held back with nothing lost.
TEST(TransferSize, WithSeveralInFlightTheGateHoldsTheDeviceBackAndLosesNothing) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.setup.driver_values.push_back(sim::RegistryValue::Dword(u"YoxDriverInTransfers", 4));
        ReadWorld w(seed, o);
        const size_t sent = 60000;
        w.Send(test::Counting(sent));
        ReadWorld::Settle(100 * kernel::kMillisecond);
        EXPECT_GE(ReadWorld::BufferedBytes(), 40960u * 9 / 10);
        EXPECT_LT(w.source->Delivered(), sent);
        EXPECT_EQ(w.source->Delivered(), ReadWorld::BufferedBytes());
        const std::vector<uint8_t> got = test::ReadExactly(w.file, sent, 4096);
        EXPECT_EQ(got, test::Counting(sent));
        EXPECT_EQ(w.CommStatus().Errors, 0u);
        EXPECT_EQ(w.Stats().BufferOverrunErrorCount, 0u);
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
