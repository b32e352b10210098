// The serial read timeouts, every mode the classification gives, as an application sees them: a
// read started with some bytes in the ring, the device sending more at given times, and when and
// how the read ends.
#include <gtest/gtest.h>

#include <optional>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

constexpr ULONG M = 0xFFFFFFFF;

// Times count from the start of the read, not from the previous arrival, and must rise within a
// case because the test sleeps from one to the next.
struct Arrival {
    int64_t at_ms;  // after the read started
    size_t bytes;
};

struct TimeoutCase {
    const char* what;
    // Interval, total multiplier and total constant, in milliseconds. Where a total applies it is
    // rm times the missing bytes plus rc: with 2, 100 and 50 bytes missing, 200 ms.
    ULONG ri, rm, rc;
    size_t in_ring;  // before the read starts
    ULONG length;
    std::vector<Arrival> arrivals;
    NTSTATUS status;
    // What the read hands to its caller, which for a cancelled read is 0 even when it had taken
    // bytes.
    size_t got;
    std::optional<int64_t> ends_ms;  // none: still waiting after two seconds
};

// Expected ends must lie below the two seconds the test watches. In the last case the total would
// be 1 x 100 + 50 = 150 ms, but data comes every 15 ms, inside the 20 ms interval, so the read
// ends 20 ms after the last byte at 70, at 90.
const TimeoutCase kCases[] = {
    {"1: all zero waits for the rest", 0, 0, 0, 40, 100, {{50, 60}}, STATUS_SUCCESS, 100, 50},
    {"2: total MAX waits for the rest", 0, 0, M, 40, 100, {}, STATUS_CANCELLED, 0, {}},
    {"3: total timer", 0, 2, 100, 0, 50, {{50, 10}}, STATUS_TIMEOUT, 10, 200},
    // The multiplier counts only the bytes still missing when the read is queued: 2 x 60 + 100.
    {"3: total timer after bytes at once", 0, 2, 100, 40, 100, {}, STATUS_TIMEOUT, 40, 220},
    {"3: total timer after bytes at once, more later",
     0,
     2,
     100,
     40,
     100,
     {{100, 10}},
     STATUS_TIMEOUT,
     50,
     220},
    {"4: at once with what there is", M, 0, 0, 40, 100, {}, STATUS_SUCCESS, 40, 0},
    {"4: at once with nothing", M, 0, 0, 0, 100, {}, STATUS_SUCCESS, 0, 0},
    {"5: at once with the bytes there", M, M, 500, 3, 100, {}, STATUS_SUCCESS, 3, 0},
    {"5: the first data", M, M, 500, 0, 100, {{100, 5}}, STATUS_SUCCESS, 5, 100},
    {"5: nothing comes", M, M, 500, 0, 100, {}, STATUS_TIMEOUT, 0, 500},
    {"6: at once", M, M, 0, 7, 100, {}, STATUS_SUCCESS, 7, 0},
    {"7: waits for the rest", M, 5, M, 7, 100, {{300, 93}}, STATUS_SUCCESS, 100, 300},
    {"8: total timer", M, 5, 100, 0, 20, {}, STATUS_TIMEOUT, 0, 200},
    {"9: no timer before data", 20, 0, 0, 0, 100, {{1000, 10}}, STATUS_TIMEOUT, 10, 1020},
    {"9: the interval runs from the last data",
     20,
     0,
     0,
     0,
     100,
     {{100, 10}, {110, 10}, {125, 10}},
     STATUS_TIMEOUT,
     30,
     145},
    {"9: filled before the interval",
     20,
     0,
     0,
     0,
     100,
     {{100, 60}, {110, 40}},
     STATUS_SUCCESS,
     100,
     110},
    {"9: bytes at once start the interval", 20, 0, 0, 10, 100, {}, STATUS_TIMEOUT, 10, 20},
    {"16: interval only", 20, M, 0, 0, 100, {{300, 10}}, STATUS_TIMEOUT, 10, 320},
    {"17: total without data", 20, 10, 300, 0, 100, {}, STATUS_TIMEOUT, 0, 1300},
    {"17: the interval once data came", 20, 10, 300, 0, 100, {{500, 10}}, STATUS_TIMEOUT, 10, 520},
    {"17: the interval from the start with bytes at once",
     20,
     10,
     300,
     10,
     100,
     {},
     STATUS_TIMEOUT,
     10,
     20},
    {"17: the interval replaces the total for good",
     20,
     1,
     50,
     0,
     100,
     {{10, 1}, {25, 1}, {40, 1}, {55, 1}, {70, 1}},
     STATUS_TIMEOUT,
     5,
     90},
};

TEST(ReadTimeouts, EveryModeEndsAReadWhenItShould) {
    test::ForEachSeed([](uint64_t seed) {
        ReadWorld w(seed);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        // Position in the byte pattern, carried across the cases because they share one open port;
        // a byte left from an earlier case would show as a mismatch.
        size_t offset = 0;
        for (const TimeoutCase& c : kCases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(w.SetTimeouts(c.ri, c.rm, c.rc), STATUS_SUCCESS);
            if (c.in_ring > 0) {
                w.Send(test::Counting(c.in_ring, offset));
                // The bytes must be in the ring before the read starts. Otherwise they would count
                // as missing, and a total of 2 x 60 + 100 = 220 ms would become 2 x 100 + 100 =
                // 300.
                ReadWorld::Settle();
            }
            const int64_t start = kernel::Now();
            auto read = w.file.StartRead(c.length);
            test::ReadResult result;
            std::optional<int64_t> ended;
            // Waiting in a thread of its own lets this one go on sending, and takes the end time
            // when the read ends, not when the test gets round to looking.
            PKTHREAD waiter = kernel::StartThread("reader", [&] {
                result = test::Finish(read);
                ended = kernel::Now() - start;
            });
            size_t sent = c.in_ring;
            for (const Arrival& a : c.arrivals) {
                // Sleeping to an instant reckoned from the start keeps time spent on earlier sends
                // from adding up.
                kernel::Sleep(start + a.at_ms * kernel::kMillisecond - kernel::Now());
                w.Send(test::Counting(a.bytes, offset + sent));
                sent += a.bytes;
            }
            // Even a read that ended early is watched to the full two seconds, so each case takes
            // the same span and a read without an end has time to show it.
            kernel::Sleep(start + 2000 * kernel::kMillisecond - kernel::Now());
            if (!c.ends_ms) {
                EXPECT_FALSE(ended.has_value());
                // Nothing else would end this read, and the join below would wait for ever.
                read->Cancel();
            }
            kernel::JoinThread(waiter);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.bytes.size(), c.got);
            if (c.ends_ms && ended) {
                // The division drops parts of a millisecond, so an end at 145.3 ms still counts as
                // 145.
                EXPECT_EQ(*ended / kernel::kMillisecond, *c.ends_ms);
            }
            // A cancelled read gives up what it had taken; what a read did not take stays for
            // the next one.
            const bool cancelled = c.status == STATUS_CANCELLED;
            if (!cancelled) {
                EXPECT_EQ(result.bytes, test::Counting(c.got, offset));
            }
            // With 40 bytes sent and the read cancelled, taken is 40 and nothing is looked for in
            // the ring, though the caller got 0. Had 120 been sent and 100 returned, the remaining
            // 20 would be expected from offset + 100.
            const size_t taken = cancelled ? sent : c.got;
            if (sent > taken) {
                // These settings make a read return at once with what is there, so missing
                // leftovers fail the comparison instead of blocking the test.
                ASSERT_EQ(w.SetTimeouts(M, 0, 0), STATUS_SUCCESS);
                EXPECT_EQ(test::Read(w.file, static_cast<ULONG>(sent - taken)).bytes,
                          test::Counting(sent - taken, offset + taken));
            }
            // Moves past everything sent, not just what was returned, so the pattern stays in step
            // after a cancelled read.
            offset += sent;
            // Each case must leave the ring empty, because the next one counts on in_ring being
            // all there is.
            EXPECT_EQ(ReadWorld::BufferedBytes(), 0u);
        }
    });
}

}  // namespace
}  // namespace yox
