// Long streams over many seeds: what an application reads is the device's stream byte-exact and
// in order; where the reader is too slow and the port is told to carry on, every gap coincides
// with a reported overrun; with cancels, purges and the device pulled out mixed in, what is read
// is still an in-order, duplicate-free part of what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"
#include "sim/devices/far_end_stream.hpp"

namespace yox {
namespace {

using test::ReadWorld;

constexpr ULONG M = 0xFFFFFFFF;
constexpr uint32_t kContinueOnOverflow = 0x1;

struct Setting {
    ULONG ri, rm, rc;
};

// Settings under which a read ends without being filled, so that the reader never waits for
// bytes that do not come.
const Setting kEnding[] = {
    {M, 0, 0},   // at once with what there is
    {5, 0, 0},   // the interval, once data came
    {M, M, 50},  // the first data
    {5, 1, 20},  // total, then the interval
    {0, 0, 30},  // total
};

std::vector<uint8_t> PatternStream(uint64_t seed, size_t length) {
    std::vector<uint8_t> bytes(length);
    devices::StreamPattern(seed).Fill(0, bytes);
    return bytes;
}

struct FastCase {
    const char* what;
    devices::SourcePacing pacing;
};

TEST(ReadStream, AFastReaderGetsTheStreamByteExact) {
    const FastCase cases[] = {
        {"all there at once", {}},
        {"a little every millisecond",
         {.start = 0, .period = kernel::kMillisecond, .per_period = 700}},
    };
    for (const FastCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&](uint64_t seed) {
            const size_t length = 300 * 1024;
            test::ReadWorldOptions o;
            o.stream = PatternStream(seed, length);
            o.pacing = c.pacing;
            ReadWorld w(seed, o);
            ASSERT_TRUE(w.Started()) << "the device did not start";
            devices::StreamChecker checker(seed, length);
            std::mt19937 random(static_cast<uint32_t>(seed));
            const ULONG sizes[] = {1, 7, 64, 500, 2048, 4096, 9000};
            while (checker.Received() < length && !checker.FirstMismatch()) {
                const Setting& s = kEnding[random() % std::size(kEnding)];
                ASSERT_EQ(w.SetTimeouts(s.ri, s.rm, s.rc), STATUS_SUCCESS);
                test::ReadResult r = test::Read(w.file, sizes[random() % std::size(sizes)]);
                ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT);
                checker.Feed(r.bytes);
            }
            EXPECT_TRUE(checker.Complete());
            EXPECT_FALSE(checker.FirstMismatch().has_value());
            EXPECT_EQ(w.CommStatus().Errors, 0u);
            EXPECT_EQ(w.Stats().ReceivedCount, length);
        });
    }
}

// Each 4-byte word of this stream is its own index, so a gap shows where it is. The device
// releases it in whole words, so the transfers, and the blocks the ring takes or loses, are
// whole words too.
std::vector<uint8_t> CounterStream(size_t words) {
    std::vector<uint8_t> bytes(words * 4);
    for (uint32_t i = 0; i < words; ++i) {
        std::memcpy(&bytes[i * 4], &i, 4);
    }
    return bytes;
}

struct SlowCase {
    const char* what;
    uint32_t config;
    bool gaps_allowed;
};

TEST(ReadStream, ASlowReaderSeesEveryGapReportedAsAnOverrun) {
    const SlowCase cases[] = {
        {"held back by the gate", 0, false},
        {"told to carry on", kContinueOnOverflow, true},
    };
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&](uint64_t seed) {
            const size_t words = 40000;
            const ULONG read_size = 1000;
            test::ReadWorldOptions o;
            o.stream = CounterStream(words);
            // Eight times what the reader takes.
            o.pacing = {.start = 0, .period = kernel::kMillisecond, .per_period = 4000};
            o.setup.config = c.config;
            ReadWorld w(seed, o);
            ASSERT_TRUE(w.Started()) << "the device did not start";
            ASSERT_EQ(w.SetTimeouts(M, 0, 0), STATUS_SUCCESS);
            std::vector<uint8_t> pending;  // bytes of a word not complete yet
            int64_t next_word = 0;
            std::vector<int> overrun_at;  // reads after which an overrun was reported
            int gaps = 0;
            int reads = 0;
            // Reading a full ring takes this many reads: a loss shows within as many.
            const int window = static_cast<int>(40960 / read_size) + 2;
            while (next_word < static_cast<int64_t>(words) && reads < 10000) {
                kernel::Sleep(2 * kernel::kMillisecond);
                test::ReadResult r = test::Read(w.file, read_size);
                ASSERT_EQ(r.status, STATUS_SUCCESS);
                ++reads;
                if ((w.CommStatus().Errors & SERIAL_ERROR_QUEUEOVERRUN) != 0) {
                    overrun_at.push_back(reads);
                }
                pending.insert(pending.end(), r.bytes.begin(), r.bytes.end());
                size_t i = 0;
                for (; i + 4 <= pending.size(); i += 4) {
                    uint32_t word;
                    std::memcpy(&word, &pending[i], 4);
                    ASSERT_GE(static_cast<int64_t>(word), next_word) << "out of order or twice";
                    if (word != next_word) {
                        ++gaps;
                        ASSERT_TRUE(c.gaps_allowed) << "gap at word " << next_word;
                        const bool reported =
                            std::any_of(overrun_at.begin(), overrun_at.end(),
                                        [&](int at) { return at <= reads && at > reads - window; });
                        EXPECT_TRUE(reported) << "unreported gap at word " << next_word;
                    }
                    next_word = static_cast<int64_t>(word) + 1;
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
                if (w.source->Delivered() == words * 4 && ReadWorld::BufferedBytes() == 0 &&
                    r.bytes.empty()) {
                    break;
                }
            }
            EXPECT_TRUE(pending.empty());
            if (c.gaps_allowed) {
                EXPECT_GT(gaps, 0);
            } else {
                EXPECT_EQ(next_word, static_cast<int64_t>(words));
                EXPECT_TRUE(overrun_at.empty());
            }
        });
    }
}

// Where in the stream the bytes of a read are: each run found at or after expected, so that
// nothing comes twice or out of order.
class InOrderChecker {
  public:
    explicit InOrderChecker(std::vector<uint8_t> stream) : stream_(std::move(stream)) {}

    void Feed(const std::vector<uint8_t>& bytes) {
        size_t i = 0;
        while (i < bytes.size()) {
            if (next_ < stream_.size() && bytes[i] == stream_[next_]) {
                ++next_;
                ++i;
                continue;
            }
            // Sixteen bytes place a run for sure; the last few of a read are placed as they are.
            const size_t probe = std::min<size_t>(16, bytes.size() - i);
            auto from = stream_.begin() + static_cast<std::ptrdiff_t>(next_);
            auto found = std::search(from, stream_.end(), bytes.begin() + i,
                                     bytes.begin() + static_cast<std::ptrdiff_t>(i + probe));
            ASSERT_NE(found, stream_.end()) << "bytes not in the stream after " << next_;
            next_ = static_cast<size_t>(found - stream_.begin());
            ++jumps_;
        }
    }
    size_t Next() const { return next_; }
    int Jumps() const { return jumps_; }

  private:
    std::vector<uint8_t> stream_;
    size_t next_ = 0;
    int jumps_ = 0;
};

TEST(ReadStream, WithCancelsPurgesAndRemovalWhatIsReadIsAnInOrderPartOfTheStream) {
    test::ForEachSeed(
        [](uint64_t seed) {
            const size_t length = 200 * 1024;
            test::ReadWorldOptions o;
            o.stream = PatternStream(seed, length);
            o.pacing = {.start = 0, .period = kernel::kMillisecond, .per_period = 500};
            ReadWorld w(seed, o);
            ASSERT_TRUE(w.Started()) << "the device did not start";
            ASSERT_EQ(w.SetTimeouts(5, 1, 20), STATUS_SUCCESS);
            InOrderChecker checker(o.stream);
            std::shared_ptr<sim::Request> current;
            bool removed = false;
            PKTHREAD chaos = kernel::StartThread("chaos", [&] {
                std::mt19937 r(static_cast<uint32_t>(seed * 31 + 7));
                for (int i = 0; i < 60; ++i) {
                    kernel::Sleep(static_cast<int64_t>(1 + r() % 5) * kernel::kMillisecond);
                    switch (r() % 4) {
                        case 0:
                            if (auto read = current) {
                                read->Cancel();
                            }
                            break;
                        case 1:
                            w.Purge(SERIAL_PURGE_RXABORT);
                            break;
                        case 2:
                            w.Purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT);
                            break;
                        default:
                            break;
                    }
                }
                EXPECT_TRUE(w.machine.Pnp().SurpriseRemove(*w.plugged.node).succeeded);
                removed = true;
            });
            std::mt19937 random(static_cast<uint32_t>(seed));
            int after_removal = 0;
            while (after_removal < 5) {
                current = w.file.StartRead(1 + random() % 3000);
                test::ReadResult r = test::Finish(current);
                // A read ending in error gives its caller no data: it must not have taken any.
                if (NT_ERROR(r.status)) {
                    EXPECT_TRUE(r.bytes.empty()) << std::hex << r.status;
                    r.bytes.clear();
                    // As an application would before trying again: a loop of reads that fail
                    // at once would otherwise keep virtual time, and the chaos thread, still.
                    kernel::Sleep(kernel::kMillisecond);
                }
                checker.Feed(r.bytes);
                if (removed) {
                    ++after_removal;
                }
            }
            kernel::JoinThread(chaos);
            EXPECT_GT(checker.Next(), 0u);
        },
        8);
}

}  // namespace
}  // namespace yox
