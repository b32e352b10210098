// Failed transfers: the one retry, and the run of data errors that declares the device gone.
#include <gtest/gtest.h>

#include "tests/support/kernel_fixture.hpp"
#include "write_world.hpp"

namespace {

using namespace yox;
using test::WriteWorld;
using test::WriteWorldOptions;

devices::Fault DataError(size_t bytes = 0) {
    devices::Fault f;
    f.kind = devices::FaultKind::kDataError;
    f.bytes = bytes;
    return f;
}

std::vector<size_t> Lengths(const std::vector<devices::TransferEntry>& transfers) {
    std::vector<size_t> lengths;
    for (const auto& t : transfers) {
        lengths.push_back(t.length);
    }
    return lengths;
}

// A retry sends what the device has not taken, so nothing arrives twice; the count is always
// what the device received.
TEST(WriteErrors, AFailedTransferIsSentAgainOnceWhenTheRetryIsOn) {
    struct Case {
        const char* name;
        bool retry;
        uint32_t failures;
        size_t taken_before_failure;
        NTSTATUS status;
        size_t information;
        std::vector<size_t> transfers;
    };
    const Case cases[] = {
        {"retry, one failure", true, 1, 0, STATUS_SUCCESS, 100, {100, 100}},
        {"retry, two failures", true, 2, 0, STATUS_DEVICE_DATA_ERROR, 0, {100, 100}},
        {"no retry", false, 1, 0, STATUS_DEVICE_DATA_ERROR, 0, {100}},
        {"retry after a partial transfer", true, 1, 64, STATUS_SUCCESS, 100, {100, 36}},
        {"partial, no retry", false, 1, 64, STATUS_DEVICE_DATA_ERROR, 64, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed([&c](uint64_t seed) {
            WriteWorldOptions o;
            o.config = c.retry ? test::kConfigRetryOnTxError : 0;
            WriteWorld w(seed, o);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            w.EditFaults([&c](devices::FaultPlan& f) {
                f.OnPipe(test::kBulkOut, DataError(c.taken_before_failure), 1, c.failures);
            });
            const std::vector<uint8_t> data = test::Pattern(100);
            const sim::IoResult r = file.Write(data);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.information, c.information);
            EXPECT_EQ(Lengths(w.BulkOutTransfers()), c.transfers);
            EXPECT_EQ(w.Received(),
                      std::vector<uint8_t>(data.begin(), data.begin() + c.information));
            // A failed write never stops the thread: the next one goes through.
            w.EditFaults([](devices::FaultPlan& f) { f.Clear(); });
            EXPECT_EQ(file.Write(test::Pattern(5)).status, STATUS_SUCCESS);
        });
    }
}

// In the framed form a transfer that ends inside a group (the device took an odd part of it)
// loses and doubles nothing: after a cut, which makes the device drop the group it was in, the
// rest is framed afresh; after a short transfer the device goes on inside its group, and the
// transfers that follow end on group boundaries again.
TEST(WriteErrors, FramedDataSurvivesATransferEndingInsideAGroup) {
    struct Case {
        const char* name;
        devices::FaultKind kind;
        size_t raw_bytes;  // wire bytes the device takes before the transfer ends
    };
    const Case cases[] = {
        {"cut after the markers", devices::FaultKind::kDataError, 6},
        {"cut after a first data byte", devices::FaultKind::kDataError, 7},
        {"short after the markers", devices::FaultKind::kShort, 6},
        {"short after a first data byte", devices::FaultKind::kShort, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed([&c](uint64_t seed) {
            WriteWorldOptions o;
            o.framed = true;
            o.config = test::kConfigRetryOnTxError | test::kConfigWriteUnit64;
            WriteWorld w(seed, o);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            w.EditFaults([&c](devices::FaultPlan& f) {
                devices::Fault fault;
                fault.kind = c.kind;
                fault.bytes = c.raw_bytes;
                f.OnPipe(test::kBulkOut, fault);
            });
            const std::vector<uint8_t> data = test::Pattern(75);  // 150 wire bytes, 3 transfers
            const sim::IoResult r = file.Write(data);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, data.size());
            EXPECT_EQ(w.Received(), data);
            EXPECT_EQ(w.Traffic().framing_errors, 0u);
        });
    }
}

// Consecutive data errors beyond NumOfRetriesOnError (6 by default) declare the device gone,
// unless ContinueOnDataError is set; a success in between starts the count again.
TEST(WriteErrors, TheSeventhDataErrorInARowDeclaresTheDeviceGone) {
    struct Case {
        const char* name;
        uint32_t config;
        std::vector<bool> fails;  // per write, in order
        bool gone;
    };
    const std::vector<bool> seven(7, true);
    std::vector<bool> broken = std::vector<bool>(6, true);
    broken.push_back(false);
    broken.insert(broken.end(), 6, true);
    const Case cases[] = {
        {"seven in a row", 0, seven, true},
        {"six in a row", 0, std::vector<bool>(6, true), false},
        {"a success after six", 0, broken, false},
        {"continue on data error", test::kConfigContinueOnDataError, std::vector<bool>(10, true),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed([&c](uint64_t seed) {
            WriteWorldOptions o;
            o.config = c.config;
            WriteWorld w(seed, o);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            PPORT_EXTENSION port = w.Port();
            for (size_t i = 0; i < c.fails.size(); ++i) {
                EXPECT_FALSE(port->bDeviceRemoved) << "before write " << i;
                w.EditFaults([&](devices::FaultPlan& f) {
                    f.Clear();
                    if (c.fails[i]) {
                        f.OnPipe(test::kBulkOut, DataError());
                    }
                });
                const sim::IoResult r = file.Write(test::Pattern(10, i));
                EXPECT_EQ(r.status, c.fails[i] ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS);
            }
            test::Settle();
            EXPECT_EQ(port->bDeviceRemoved, c.gone);
            EXPECT_EQ(PORT_IS_READY(port), !c.gone);
            if (c.gone) {
                // Nothing more is sent to a device declared gone.
                w.EditFaults([](devices::FaultPlan& f) { f.Clear(); });
                const size_t transfers = w.BulkOutTransfers().size();
                file.Write(test::Pattern(10));
                EXPECT_EQ(w.BulkOutTransfers().size(), transfers);
            }
        });
    }
}

// The count is per port: errors of a flaky device on one port add nothing to another's.
TEST(WriteErrors, AnotherPortsDataErrorsDoNotCount) {
    test::ForEachSeed([](uint64_t seed) {
        WriteWorldOptions o;
        o.port_names = {u"COM5", u"COM6"};
        WriteWorld w(seed, o);
        ASSERT_TRUE(w.Started(0));
        ASSERT_TRUE(w.Started(1));
        sim::File a = w.Open(0);
        sim::File b = w.Open(1);
        for (size_t m : {0, 1}) {
            w.EditFaults([](devices::FaultPlan& f) { f.OnPipe(test::kBulkOut, DataError(), 1, 0); },
                         m);
        }
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(a.Write(test::Pattern(10)).status, STATUS_DEVICE_DATA_ERROR);
            EXPECT_EQ(b.Write(test::Pattern(10)).status, STATUS_DEVICE_DATA_ERROR);
        }
        test::Settle();
        EXPECT_FALSE(w.Port(0)->bDeviceRemoved);
        EXPECT_FALSE(w.Port(1)->bDeviceRemoved);
    });
}

// A device that acknowledges transfers without taking a byte: after three such transfers in a row
// the write ends with an I/O error and the bytes the device did take, and the write queued behind
// it still goes. Empty acknowledgements that a transfer moving data interrupts never add up.
TEST(WriteErrors, TransfersThatMoveNothingEndTheWriteAfterThreeInARow) {
    struct Case {
        const char* name;
        size_t taken_first;  // bytes of a short first transfer, 0: none
        uint32_t empty;      // empty acknowledgements after it
        NTSTATUS status;
        size_t information;
        size_t transfers;  // of the first write
    };
    const Case cases[] = {
        {"nothing ever taken", 0, 3, STATUS_IO_DEVICE_ERROR, 0, 3},
        {"part taken, then nothing", 30, 3, STATUS_IO_DEVICE_ERROR, 30, 4},
        {"two empty, then the rest", 30, 2, STATUS_SUCCESS, 100, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed([&c](uint64_t seed) {
            WriteWorld w(seed);
            ASSERT_TRUE(w.Started());
            sim::File file = w.Open();
            w.EditFaults([&c](devices::FaultPlan& f) {
                uint32_t next = 1;
                if (c.taken_first != 0) {
                    devices::Fault part;
                    part.kind = devices::FaultKind::kShort;
                    part.bytes = c.taken_first;
                    f.OnPipe(test::kBulkOut, part, next++);
                }
                devices::Fault empty;
                empty.kind = devices::FaultKind::kZeroLength;
                f.OnPipe(test::kBulkOut, empty, next, c.empty);
            });
            const std::vector<uint8_t> data = test::Pattern(100);
            const std::vector<uint8_t> later = test::Pattern(10, 1);
            auto first = file.StartWrite(data);
            auto second = file.StartWrite(later);
            const sim::IoResult r = first->Wait();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.information, c.information);
            EXPECT_EQ(second->Wait().status, STATUS_SUCCESS);
            EXPECT_EQ(w.BulkOutTransfers().size(), c.transfers + 1);
            std::vector<uint8_t> expected(data.begin(),
                                          data.begin() + static_cast<long>(c.information));
            expected.insert(expected.end(), later.begin(), later.end());
            EXPECT_EQ(w.Received(), expected);
        });
    }
}

}  // namespace
