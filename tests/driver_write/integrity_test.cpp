// Many writes of varied sizes from several application threads on one port, some of them timed
// out or cancelled on the way: the device receives every request's bytes whole and in order,
// never two requests mixed, and each request's count is what the device got of it.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

constexpr int64_t kMs = kernel::kMillisecond;
constexpr int kWriters = 3;
constexpr int kWritesEach = 10;

// Every byte names its writer in its top three bits, so the device's stream can be taken apart.
std::vector<uint8_t> WriterBytes(int writer, size_t length, size_t offset) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>((writer << 5) | ((offset + i) & 31));
    }
    return bytes;
}

struct Sent {
    std::vector<uint8_t> data;
    sim::IoResult result;
};

// Walks the device's stream: each writer's bytes are its requests' first `information` bytes in
// order, and another writer's bytes only ever come between two requests.
void CheckStream(const std::vector<uint8_t>& stream, const std::vector<std::vector<Sent>>& sent) {
    std::vector<size_t> request(kWriters, 0);
    std::vector<size_t> within(kWriters, 0);
    auto skip_done = [&](int t) {
        while (request[t] < sent[t].size() && within[t] == sent[t][request[t]].result.information) {
            ++request[t];
            within[t] = 0;
        }
    };
    int previous = -1;
    for (size_t i = 0; i < stream.size(); ++i) {
        const int t = stream[i] >> 5;
        ASSERT_LT(t, kWriters) << "at " << i;
        if (previous >= 0 && previous != t) {
            skip_done(previous);
            ASSERT_EQ(within[previous], 0u) << "writer " << previous << " cut at " << i;
        }
        skip_done(t);
        ASSERT_LT(request[t], sent[t].size()) << "extra byte at " << i;
        ASSERT_EQ(stream[i], sent[t][request[t]].data[within[t]]) << "at " << i;
        ++within[t];
        previous = t;
    }
    for (int t = 0; t < kWriters; ++t) {
        skip_done(t);
        EXPECT_EQ(request[t], sent[t].size()) << "writer " << t << " lost bytes";
    }
}

// With one transfer in flight and with four.
TEST(WriteIntegrity, ConcurrentWritesWithCancelsAndTimeoutsArriveWholeAndInOrder) {
    for (uint32_t transfers : {1u, 4u}) {
        for (bool framed : {false, true}) {
            SCOPED_TRACE(std::string(framed ? "framed" : "plain") + ", " +
                         std::to_string(transfers) + " in flight");
            test::ForEachSeed(
                [framed, transfers](uint64_t seed) {
                    WriteWorldOptions o;
                    o.framed = framed;
                    o.out_transfers = transfers;
                    o.timing = usb::Timing::kFrames;
                    o.config = test::kConfigWriteUnit256;
                    WriteWorld w(seed, o);
                    ASSERT_TRUE(w.Started());
                    sim::File file = w.Open();
                    PPORT_EXTENSION port = w.Port();
                    std::vector<std::vector<Sent>> sent(kWriters);
                    std::vector<PKTHREAD> writers;
                    for (int t = 0; t < kWriters; ++t) {
                        writers.push_back(kernel::StartThread("writer", [&, t] {
                            std::mt19937 rng(static_cast<uint32_t>(seed * 131 + t));
                            size_t offset = 0;
                            for (int i = 0; i < kWritesEach; ++i) {
                                const size_t length = 1 + rng() % 1500;
                                Sent s{WriterBytes(t, length, offset), {}};
                                offset += length;
                                // A third of the writes have a timeout close to their sending time.
                                if (rng() % 3 == 0) {
                                    test::SetWriteTimeouts(file, 0, 1 + rng() % 8);
                                } else {
                                    test::SetWriteTimeouts(file, 0, 0);
                                }
                                auto write = file.StartWrite(s.data);
                                if (rng() % 4 == 0) {
                                    kernel::Sleep(static_cast<int64_t>(rng() % 6) * kMs / 2);
                                    write->Cancel();
                                }
                                s.result = write->Wait();
                                sent[t].push_back(std::move(s));
                            }
                        }));
                    }
                    for (PKTHREAD t : writers) {
                        kernel::JoinThread(t);
                    }
                    for (const auto& writer : sent) {
                        for (const Sent& s : writer) {
                            const NTSTATUS status = s.result.status;
                            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT ||
                                        status == STATUS_CANCELLED)
                                << std::hex << status;
                            EXPECT_LE(s.result.information, s.data.size());
                            if (status == STATUS_SUCCESS) {
                                EXPECT_EQ(s.result.information, s.data.size());
                            }
                        }
                    }
                    CheckStream(w.Received(), sent);
                    EXPECT_EQ(w.Traffic().framing_errors, 0u);
                    test::Settle();
                    EXPECT_EQ(port->ulWriteRecords, 0);
                    EXPECT_EQ(port->ulWriteRefs, 0);
                },
                12);
        }
    }
}

}  // namespace
