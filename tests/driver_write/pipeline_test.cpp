// Several bulk-out transfers in flight (YoxDriverOutTransfers): how many go at once, and that
// faults, cancels, timeouts and retries among them lose, double and reorder nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

constexpr int64_t kMs = kernel::kMillisecond;

// The most bulk-out transfers the device had submitted and not yet ended at one moment.
size_t MostAtOnce(const std::vector<devices::TransferEntry>& transfers) {
    size_t most = 0;
    for (const devices::TransferEntry& t : transfers) {
        const size_t open = static_cast<size_t>(
            std::count_if(transfers.begin(), transfers.end(), [&](const devices::TransferEntry& u) {
                return u.submitted <= t.submitted &&
                       (u.end == devices::TransferEnd::kPending || u.ended > t.submitted);
            }));
        most = std::max(most, open);
    }
    return most;
}

WriteWorldOptions InFlight(uint32_t transfers) {
    WriteWorldOptions o;
    o.timing = usb::Timing::kFrames;
    o.out_transfers = transfers;
    return o;
}

// One long write and a run of one-chunk writes: with K in flight the device sees K transfers at
// once, across records too, and the data arrives whole and in order; with one, never two.
TEST(WritePipeline, KeepsTheConfiguredNumberOfTransfersInFlight) {
    for (uint32_t k : {1u, 4u, 8u}) {
        SCOPED_TRACE(k);
        test::ForEachSeed([k](uint64_t seed) {
            WriteWorld w(seed, InFlight(k));
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            std::vector<uint8_t> expected = test::Pattern(16 * 2048);
            EXPECT_EQ(file.Write(expected).information, expected.size());
            EXPECT_EQ(MostAtOnce(w.BulkOutTransfers()), k);

            w.SetRoom(0);
            std::vector<std::shared_ptr<sim::Request>> writes;
            for (uint32_t i = 0; i < 12; ++i) {
                const std::vector<uint8_t> data = test::Pattern(2048, i + 1);
                expected.insert(expected.end(), data.begin(), data.end());
                writes.push_back(file.StartWrite(data));
            }
            test::Settle(kMs);
            // Held at the device: K transfers of K records wait there.
            EXPECT_EQ(w.BulkOutTransfers().size(), 16u + k);
            w.SetRoom(SIZE_MAX);
            for (auto& write : writes) {
                EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
            }
            EXPECT_EQ(w.Received(), expected);
        });
    }
}

devices::Fault FaultOf(devices::FaultKind kind) {
    devices::Fault f;
    f.kind = kind;
    f.bytes = 700;  // into the transfer, where the kind moves bytes before it strikes
    return f;
}

struct Written {
    std::vector<uint8_t> data;
    sim::IoResult result;
};

// What the device received is each write's first `information` bytes, in order.
void ExpectStreamOf(WriteWorld& w, const std::vector<Written>& writes) {
    std::vector<uint8_t> expected;
    for (const Written& s : writes) {
        EXPECT_LE(s.result.information, s.data.size());
        if (s.result.status == STATUS_SUCCESS) {
            EXPECT_EQ(s.result.information, s.data.size());
        }
        expected.insert(expected.end(), s.data.begin(),
                        s.data.begin() + static_cast<long>(s.result.information));
    }
    const std::vector<uint8_t> received = w.Received();
    EXPECT_EQ(received.size(), expected.size());
    if (received != expected) {
        // The transfers tell where the stream went wrong.
        std::string seen;
        for (const devices::TransferEntry& t : w.BulkOutTransfers()) {
            seen += " " + std::to_string(t.moved) + "/" + std::to_string(t.length);
        }
        ADD_FAILURE() << "the device's stream is not the writes' bytes in order; transfers:"
                      << seen;
    }
}

// A stream of writes with a fault of each kind on two transfers in its middle, with one or with
// four in flight, the retry on or off: every byte that arrives is the next one of the stream, and
// each write's count says how much of it arrived. A device that stalls is reset with four in
// flight, so the stream goes on; with one the endpoint stays halted.
void StreamWithFaults(uint32_t k) {
    const devices::FaultKind kinds[] = {
        devices::FaultKind::kStall,    devices::FaultKind::kDataError,
        devices::FaultKind::kShort,    devices::FaultKind::kZeroLength,
        devices::FaultKind::kNoAnswer, devices::FaultKind::kNotReady,
    };
    for (bool retry : {false, true}) {
        for (devices::FaultKind kind : kinds) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) +
                         (retry ? ", retry" : ""));
            test::ForEachSeed([&](uint64_t seed) {
                WriteWorldOptions o = InFlight(k);
                o.config = retry ? test::kConfigRetryOnTxError : 0;
                WriteWorld w(seed, o);
                ASSERT_TRUE(w.Started());
                sim::File file = w.Open();
                // Unanswered transfers end with their write's timeout.
                test::SetWriteTimeouts(file, 0, 200);
                w.EditFaults(
                    [&](devices::FaultPlan& f) { f.OnPipe(test::kBulkOut, FaultOf(kind), 6, 2); });
                std::mt19937 rng(static_cast<uint32_t>(seed));
                std::vector<Written> writes;
                std::vector<std::shared_ptr<sim::Request>> pending;
                for (uint32_t i = 0; i < 10; ++i) {
                    writes.push_back({test::Pattern(500 + rng() % 4000, i), {}});
                }
                for (const Written& s : writes) {
                    pending.push_back(file.StartWrite(s.data));
                }
                for (size_t i = 0; i < writes.size(); ++i) {
                    writes[i].result = pending[i]->Wait();
                }
                ExpectStreamOf(w, writes);
                test::Settle();
                EXPECT_EQ(w.Port()->ulWriteRecords, 0);
                EXPECT_EQ(w.Port()->pWriteCurrent, nullptr);
            });
        }
    }
}

TEST(WritePipeline, EveryBusFaultMidStreamKeepsTheStreamWholeWithOneInFlight) {
    StreamWithFaults(1);
}

TEST(WritePipeline, EveryBusFaultMidStreamKeepsTheStreamWholeWithFourInFlight) {
    StreamWithFaults(4);
}

// A cancel and a timeout of a write with transfers in flight: it ends with exactly the bytes the
// device took, and the write queued behind it goes out whole.
TEST(WritePipeline, ACancelOrTimeoutWithTransfersInFlightCountsWhatTheDeviceTook) {
    for (bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "timeout" : "cancel");
        test::ForEachSeed([timeout](uint64_t seed) {
            WriteWorld w(seed, InFlight(4));
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            const std::vector<uint8_t> first = test::Pattern(20000, 1);
            const std::vector<uint8_t> second = test::Pattern(3000, 2);
            // 5 ms of a 17 ms stream at full speed, less or more by seed.
            const auto cut = static_cast<ULONG>(3 + seed % 5);
            if (timeout) {
                test::SetWriteTimeouts(file, 0, cut);
            }
            auto a = file.StartWrite(first);
            if (timeout) {
                test::SetWriteTimeouts(file, 0, 0);
            }
            auto b = file.StartWrite(second);
            if (!timeout) {
                test::Settle(cut * kMs);
                a->Cancel();
            }
            const sim::IoResult ra = a->Wait();
            EXPECT_EQ(ra.status, timeout ? STATUS_TIMEOUT : STATUS_CANCELLED);
            EXPECT_GT(ra.information, 0u);
            EXPECT_LT(ra.information, first.size());
            const sim::IoResult rb = b->Wait();
            EXPECT_EQ(rb.status, STATUS_SUCCESS);
            std::vector<uint8_t> expected(first.begin(),
                                          first.begin() + static_cast<long>(ra.information));
            expected.insert(expected.end(), second.begin(), second.end());
            EXPECT_EQ(w.Received(), expected);
        });
    }
}

// Closing the port and pulling the device out with four transfers in flight and more queued:
// every write ends, none claims more than arrived, and nothing is left behind.
TEST(WritePipeline, CloseAndSurpriseRemovalWithTransfersInFlight) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "surprise removal" : "close");
        test::ForEachSeed([unplug](uint64_t seed) {
            WriteWorld w(seed, InFlight(4));
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            PPORT_EXTENSION port = w.Port();
            std::vector<Written> writes;
            std::vector<std::shared_ptr<sim::Request>> pending;
            for (uint32_t i = 0; i < 6; ++i) {
                writes.push_back({test::Pattern(3000, i), {}});
                pending.push_back(file.StartWrite(writes.back().data));
            }
            test::Settle(static_cast<int64_t>(2 + seed % 6) * kMs);
            if (unplug) {
                w.Unplug();
            } else {
                file.Close();
            }
            for (size_t i = 0; i < writes.size(); ++i) {
                writes[i].result = pending[i]->Wait();
            }
            ExpectStreamOf(w, writes);
            test::Settle();
            EXPECT_EQ(port->pWriteThread, nullptr);
            EXPECT_EQ(port->ulWriteRecords, 0);
            EXPECT_EQ(port->ulWriteRefs, 0);
        });
    }
}

}  // namespace
