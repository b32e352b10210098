// Failed bulk-in transfers: the waiting read gets the failure, the data errors of one port count
// against that port alone, and L2Thread stops submitting after too many failures.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/kernel_fixture.hpp"
#include "core/device_flags.h"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

constexpr uint32_t kContinueOnDataError = 0x2;

devices::Fault Failing(devices::FaultKind kind) {
    return {.kind = kind};
}

PPORT_EXTENSION PortNamed(const char* name) {
    for (PDEVICE_LIST_NODE n = gDeviceList; n != nullptr; n = n->pNext) {
        PPORT_EXTENSION port = PortExtension(n->PortDeviceObject);
        if (std::strcmp(port->szPortName, name) == 0) {
            return port;
        }
    }
    return nullptr;
}

// A read that holds no bytes ends with the failure; one that holds some ends with them, since a
// read ending in error would give its caller none. Reception goes on either way.
TEST(ReadErrors, AFailedTransferEndsTheWaitingReadAndLosesNothing) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.open = false;
        ReadWorld w(seed, o);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        const devices::Fault late = {.kind = devices::FaultKind::kDataError,
                                     .delay = 50 * kernel::kMillisecond};
        w.Faults([&](devices::FaultPlan& f) { f.OnPipe(w.BulkIn(), late); });
        w.Open();
        auto empty = w.file.StartRead(100);
        test::ReadResult r = test::Finish(empty);
        EXPECT_EQ(r.status, STATUS_DEVICE_DATA_ERROR);
        EXPECT_TRUE(r.bytes.empty());

        // The transfer outstanding now is not the new rule's; the next one is.
        ReadWorld::Settle();
        w.Faults([&](devices::FaultPlan& f) { f.OnPipe(w.BulkIn(), late); });
        auto holding = w.file.StartRead(100);
        w.Send(test::Counting(10));
        r = test::Finish(holding);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, test::Counting(10));

        w.Send(test::Counting(5, 10));
        EXPECT_EQ(test::Read(w.file, 5).bytes, test::Counting(5, 10));
        EXPECT_FALSE(ReadWorld::Port()->bDeviceRemoved);
        EXPECT_EQ(ReadWorld::Port()->lRxErrorCount, 0);
    });
}

// A second device on the same bus, COM6.
struct SecondPort {
    std::shared_ptr<devices::SourceSide> source = std::make_shared<devices::SourceSide>();
    PDEVICE_OBJECT pdo = nullptr;
    sim::File file;

    explicit SecondPort(ReadWorld& w) {
        pdo = w.bus->Plug(
            std::make_shared<devices::BulkDiagDevice>(devices::BulkDiagOptions{}, source));
        sim::DeviceSetup setup;
        setup.port_name = u"COM6";
        EXPECT_TRUE(w.machine.Pnp().Plug(w.driver, pdo, setup).Started());
    }
    void Open() {
        sim::OpenResult open = sim::File::Open(u"\\\\.\\COM6");
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        file = std::move(open.file);
    }
};

// Four data errors on each of two ports, one port's right after the other's: eight in a row
// for the driver, four for each port. Neither device is declared gone; seven in a row on one
// port declare that one gone and leave the other alone.
TEST(ReadErrors, DataErrorsCountPerPort) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.open = false;
        ReadWorld w(seed, o);
        ASSERT_TRUE(w.Started()) << "the device did not start";
        SecondPort other(w);
        PPORT_EXTENSION first = PortNamed("COM5");
        PPORT_EXTENSION second = PortNamed("COM6");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        const auto dataError = Failing(devices::FaultKind::kDataError);
        w.Faults([&](devices::FaultPlan& f) { f.OnPipe(w.BulkIn(), dataError, 1, 4); });
        w.bus->EditFaults(other.pdo, [&](devices::FaultPlan& f) {
            f.OnPipe(devices::BulkDiagDevice::kBulkInEndpoint, dataError, 1, 4);
        });
        w.Open();
        other.Open();
        ReadWorld::Settle();
        EXPECT_EQ(first->lRxErrorCount, 4);
        EXPECT_EQ(second->lRxErrorCount, 4);
        EXPECT_FALSE(first->bDeviceRemoved);
        EXPECT_FALSE(second->bDeviceRemoved);
        w.Send({1});
        EXPECT_EQ(test::Read(w.file, 1).bytes, std::vector<uint8_t>{1});
        EXPECT_EQ(first->lRxErrorCount, 0);

        // A fresh L2Thread, whose own count of failures starts again.
        w.file.Close();
        w.Faults([&](devices::FaultPlan& f) {
            f.Clear();
            f.OnPipe(w.BulkIn(), dataError, 1, 7);
        });
        w.Open();
        ReadWorld::Settle(100 * kernel::kMillisecond);
        EXPECT_TRUE(first->bDeviceRemoved);
        EXPECT_EQ(first->usDeviceFlags & DEVFLAG_CONFIGURED, 0);
        EXPECT_FALSE(second->bDeviceRemoved);
        EXPECT_TRUE(PORT_IS_READY(second));
        // A read on the port whose device failed waits for the cleanup and ends cancelled; the
        // other port still reads.
        auto stranded = w.file.StartRead(1);
        w.bus->WithDevice(other.pdo, [&](devices::UsbDevice& d) {
            other.source->Append(std::vector<uint8_t>{2});
            static_cast<devices::DataSideDevice&>(d).DataSideChanged(kernel::Now());
        });
        EXPECT_EQ(test::Read(other.file, 1).bytes, std::vector<uint8_t>{2});
        other.file.Close();
        ReadWorld::Settle();
        EXPECT_FALSE(stranded->Done());
        w.file.Close();
        EXPECT_EQ(test::Finish(stranded).status, STATUS_CANCELLED);
    });
}

// The limit at its boundary: NumOfRetriesOnError (6) data errors in a row leave the device
// alone, the seventh declares it failed.
TEST(ReadErrors, TheErrorThatPassesTheRetriesDeclaresTheDeviceFailed) {
    struct Case {
        uint32_t errors;
        bool failed;
    };
    const Case cases[] = {{6, false}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        test::ForEachSeed([&](uint64_t seed) {
            test::ReadWorldOptions o;
            o.open = false;
            ReadWorld w(seed, o);
            w.Faults([&](devices::FaultPlan& f) {
                f.OnPipe(w.BulkIn(), Failing(devices::FaultKind::kDataError), 1, c.errors);
            });
            w.Open();
            ReadWorld::Settle(100 * kernel::kMillisecond);
            PPORT_EXTENSION port = ReadWorld::Port();
            EXPECT_EQ(port->bDeviceRemoved != 0, c.failed);
            EXPECT_EQ(PORT_IS_READY(port), !c.failed);
            if (!c.failed) {
                w.Send({9});
                EXPECT_EQ(test::Read(w.file, 1).bytes, std::vector<uint8_t>{9});
            }
        });
    }
}

// Failures spread over a long stream, each followed by good transfers: L2Thread counts them in
// a row, so reception never stops and nothing the device sent is missing.
TEST(ReadErrors, ScatteredFailuresNeverStopReception) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.open = false;
        o.setup.config = kContinueOnDataError;
        ReadWorld w(seed, o);
        const size_t block = 100;
        const uint32_t failures = 12;  // above NumOfRetriesOnError + 2
        w.Faults([&](devices::FaultPlan& f) {
            for (uint32_t i = 0; i < failures; ++i) {
                f.OnPipe(w.BulkIn(), Failing(devices::FaultKind::kDataError), 5 + i * 6, 1);
            }
        });
        w.Open();
        std::vector<uint8_t> got;
        const size_t total = block * failures * 6;
        for (size_t sent = 0; sent < total; sent += block) {
            w.Send(test::Counting(block, sent));
            ReadWorld::Settle(2 * kernel::kMillisecond);
        }
        while (got.size() < total) {
            auto read = w.file.StartRead(static_cast<ULONG>(total - got.size()));
            test::ReadResult r = test::Finish(read);
            got.insert(got.end(), r.bytes.begin(), r.bytes.end());
            if (r.status == STATUS_PENDING || (r.bytes.empty() && r.status == STATUS_SUCCESS)) {
                break;
            }
        }
        EXPECT_EQ(got, test::Counting(total));
    });
}

// A transient stall on bulk-in: the endpoint stalls a few transfers and clears the halt itself.
// The port does not give the device up, and what the device sends afterwards is read whole.
TEST(ReadErrors, ATransientStallPassesAndReceptionGoesOn) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o;
        o.open = false;
        ReadWorld w(seed, o);
        w.Faults([&](devices::FaultPlan& f) {
            f.OnPipe(w.BulkIn(), {.kind = devices::FaultKind::kStall, .clears_after = 2});
        });
        w.Open();
        ReadWorld::Settle(100 * kernel::kMillisecond);
        EXPECT_FALSE(ReadWorld::Port()->bDeviceRemoved);
        size_t stalled = 0;
        const devices::TrafficRecord traffic = w.Traffic();
        for (const devices::TransferEntry* t : traffic.OnEndpoint(w.BulkIn())) {
            stalled += t->outcome == devices::Outcome::kStall ? 1 : 0;
        }
        EXPECT_GE(stalled, 1u);
        w.Send(test::Counting(5));
        EXPECT_EQ(test::Read(w.file, 5).bytes, test::Counting(5));
    });
}

struct GiveUpCase {
    const char* what;
    devices::Fault fault;
    size_t transfers;  // submitted before L2Thread stops
};

TEST(ReadErrors, L2ThreadStopsSubmittingAfterTooManyFailures) {
    const GiveUpCase cases[] = {
        // NumOfRetriesOnError (6) + 2 failed transfers.
        {"failed transfers", Failing(devices::FaultKind::kDataError), 8},
        // More than 3 submissions in a row refused with device-not-ready.
        {"refused submissions",
         {.kind = devices::FaultKind::kRefuse, .outcome = devices::Outcome::kNotReady},
         4},
    };
    for (const GiveUpCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&](uint64_t seed) {
            test::ReadWorldOptions o;
            o.open = false;
            o.setup.config = kContinueOnDataError;
            ReadWorld w(seed, o);
            ASSERT_TRUE(w.Started()) << "the device did not start";
            w.Faults([&](devices::FaultPlan& f) { f.OnPipe(w.BulkIn(), c.fault, 1, 0); });
            w.Open();
            ReadWorld::Settle(100 * kernel::kMillisecond);
            const devices::TrafficRecord traffic = w.Traffic();
            EXPECT_EQ(traffic.OnEndpoint(w.BulkIn()).size(), c.transfers);
            EXPECT_FALSE(ReadWorld::Port()->bDeviceRemoved);
            // Reception comes back with the next start of the read side.
            w.Faults([](devices::FaultPlan& f) { f.Clear(); });
            w.file.Close();
            w.Open();
            w.Send(test::Counting(3));
            EXPECT_EQ(test::Read(w.file, 3).bytes, test::Counting(3));
        });
    }
}

}  // namespace
}  // namespace yox
