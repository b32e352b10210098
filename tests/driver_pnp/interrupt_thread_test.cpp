// InterruptThread: SERIAL_STATE notifications, failures and the halt, suspend and resume, and the
// registry poll.
#include <gtest/gtest.h>

#include "port_world.hpp"
#include "serial/modem_status.h"
#include "tests/support/kernel_fixture.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/io.hpp"

namespace {

using namespace yox;
using test::PortWorld;

constexpr USHORT kLines = MODEM_STATUS_LINES;

TEST(InterruptThread, SerialStateReachesTheLineStatesAndTheRegisterImage) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        auto open = PortWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        PPORT_EXTENSION port = PortWorld::FirstPort();

        w.usb->NotifySerialState(0x0003);  // carrier and DSR
        test::Settle();
        EXPECT_EQ(port->usModemStatus & kLines, SERIAL_EV_RLSD | SERIAL_EV_DSR | SERIAL_EV_CTS);
        EXPECT_EQ(port->ucModemStatusReg, SERIAL_MSR_DCD | SERIAL_MSR_DSR | SERIAL_MSR_CTS |
                                              SERIAL_MSR_DDCD | SERIAL_MSR_DDSR | SERIAL_MSR_DCTS);
        EXPECT_EQ(port->usDeviceFlags & DEVFLAG_STATUS_RESET, 0);

        w.usb->NotifySerialState(0x0001);  // DSR (and CTS with it) drops
        test::Settle();
        EXPECT_EQ(port->usModemStatus & kLines, SERIAL_EV_RLSD);
        EXPECT_EQ(port->ucModemStatusReg, SERIAL_MSR_DCD | SERIAL_MSR_DDSR | SERIAL_MSR_DCTS);

        // Framing and parity are no line states: everything is off.
        w.usb->NotifySerialState(0x0030);
        test::Settle();
        EXPECT_EQ(port->usModemStatus & kLines, 0);
        EXPECT_EQ(port->ucModemStatusReg, SERIAL_MSR_DDCD);
        EXPECT_TRUE(w.usb->InterruptWaiting());
    });
}

TEST(InterruptThread, OnlyAWholeSerialStateIsDecoded) {
    struct Case {
        const char* name;
        uint16_t packet;
        std::vector<uint8_t> bytes;
        bool decoded;
    };
    const std::vector<uint8_t> whole = {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0};
    std::vector<uint8_t> oversized = whole;
    oversized.resize(16, 0xEE);
    const Case cases[] = {
        {"short: header only", 16, {0xA1, 0x20, 0, 0, 0, 0, 2, 0}, false},
        {"short: one bitmap byte", 16, {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02}, false},
        {"another notification", 16, {0xA1, 0x2A, 1, 0, 0, 0, 0, 0, 0x02, 0}, false},
        {"8-byte endpoint", 8, whole, true},
        {"oversized", 64, oversized, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed(
            [&c](uint64_t seed) {
                test::FakeUsbOptions usb;
                usb.interrupt_packet = c.packet;
                PortWorld w(seed, usb);
                ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
                PPORT_EXTENSION port = PortWorld::FirstPort();
                w.usb->Notify(c.bytes);
                test::Settle();
                EXPECT_EQ((port->usModemStatus & SERIAL_EV_DSR) != 0, c.decoded);
                EXPECT_EQ(port->ulIgnoredNotifications, c.decoded ? 0u : 1u);
                // Neither halts the pipe.
                EXPECT_TRUE(w.usb->InterruptWaiting());
                EXPECT_EQ(w.usb->InterruptSubmissions(), 2);
            },
            1);
    }
}

TEST(InterruptThread, ThreeFailedCompletionsHaltThePipeUntilTheNextStart) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        for (int i = 0; i < 3; ++i) {
            w.usb->FailInterrupt(STATUS_UNSUCCESSFUL);
            test::Settle();
        }
        // Each failure but the last was resubmitted at once.
        EXPECT_EQ(w.usb->InterruptSubmissions(), 3);
        EXPECT_FALSE(w.usb->InterruptWaiting());
        // The thread still serves the port: a modem status change elsewhere is not needed for
        // the registry poll, which goes on while only the pipe is halted.
        auto restart = w.Pnp().StopAndRestart(*w.node);
        EXPECT_TRUE(restart.succeeded);
        test::Settle();
        EXPECT_EQ(w.usb->InterruptSubmissions(), 4);
        EXPECT_TRUE(w.usb->InterruptWaiting());
    });
}

TEST(InterruptThread, DeviceNotConnectedHaltsAtOnce) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        w.usb->FailInterrupt(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
        test::Settle();
        EXPECT_EQ(w.usb->InterruptSubmissions(), 1);
        EXPECT_FALSE(w.usb->InterruptWaiting());
    });
}

TEST(InterruptThread, StopWithATransferOutstandingResumesWithANewOneAtTheNextStart) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        test::Settle();
        ASSERT_TRUE(w.usb->InterruptWaiting());
        ASSERT_EQ(w.usb->InterruptSubmissions(), 1);
        auto outcome = w.Pnp().StopAndRestart(*w.node);
        EXPECT_TRUE(outcome.succeeded);
        test::Settle();
        // The cancelled transfer was not resubmitted before the start; the start sent one.
        EXPECT_EQ(w.usb->InterruptSubmissions(), 2);
        EXPECT_TRUE(w.usb->InterruptWaiting());
        w.usb->NotifySerialState(0x0002);
        test::Settle();
        EXPECT_NE(PortWorld::FirstPort()->usModemStatus & SERIAL_EV_DSR, 0);
    });
}

// Deleting another driver's device looks through the requests in flight; the port's interrupt
// request, reused and sent again and again, must not be read past its last stack location.
TEST(InterruptThread, AForeignDeviceDeletedWhileTheTransferWaitsLeavesItAlone) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        test::Settle();
        ASSERT_TRUE(w.usb->InterruptWaiting());
        for (int round = 0; round < 3; ++round) {
            PDRIVER_OBJECT foreign = kernel::CreateDriverObject(u"\\Driver\\foreign");
            PDEVICE_OBJECT device = nullptr;
            ASSERT_EQ(IoCreateDevice(foreign, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                      STATUS_SUCCESS);
            w.usb->NotifySerialState(round % 2 == 0 ? 0x0002 : 0x0000);
            IoDeleteDevice(device);
            kernel::DeleteDriverObject(foreign);
            test::Settle();
        }
        EXPECT_TRUE(w.usb->InterruptWaiting());
        EXPECT_EQ(w.usb->InterruptSubmissions(), 4);
        EXPECT_NE(PortWorld::FirstPort()->usModemStatus & SERIAL_EV_DSR, 0);
    });
}

// The registry poll, for a device with and without an interrupt pipe, with and without a
// stream of notifications keeping the thread busy.
TEST(InterruptThread, RegistryIsPolledAboutEveryFiveSeconds) {
    struct Case {
        const char* name;
        bool cdc;
        bool stream;
    };
    const Case cases[] = {
        {"modem, silence", true, false},
        {"modem, stream of notifications", true, true},
        {"diagnostic device", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed(
            [&c](uint64_t seed) {
                test::FakeUsbOptions usb;
                usb.cdc = c.cdc;
                PortWorld w(seed, usb);
                ASSERT_TRUE(w.plugged.Started());
                test::Settle(6 * kernel::kSecond);
                kernel::SetRegistryDword(w.node->driver_key, u"YoxDriverDebugMask", 0x35);
                const int64_t start = kernel::Now();
                while (gDebugMask != 0x35 && kernel::Now() - start < 20 * kernel::kSecond) {
                    if (c.stream) {
                        w.usb->NotifySerialState(0x0002);
                    }
                    test::Settle(100 * kernel::kMillisecond);
                }
                EXPECT_EQ(gDebugMask, 0x35u);
                EXPECT_EQ(gDebugLevel, 5u);
                EXPECT_LE(kernel::Now() - start, 6 * kernel::kSecond);
                // A device without an interrupt pipe never gets a transfer.
                if (!c.cdc) {
                    EXPECT_EQ(w.usb->InterruptSubmissions(), 0);
                }
            },
            2);
    }
}

TEST(InterruptThread, TheResidentSwitchIsNotRereadWhileThePipeIsHalted) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        // Query-stop, then cancel: the port stays stopped, its pipe suspended.
        w.Pnp().QueryStopThenCancel(*w.node);
        kernel::SetRegistryDword(w.machine.ServiceKey(), u"YoxDriverResident", 1);
        test::Settle(12 * kernel::kSecond);
        EXPECT_EQ(gDriverResident, 0u);
    });
}

}  // namespace

namespace {

// InterruptThread is the only one to complete what the other paths leave on the completion
// lists: when it cannot be created, or cannot set itself up, the start fails with the shortage
// (with or without an interrupt pipe), nothing of the thread stays recorded, and the port kept
// for the returning device starts it anew.
TEST(InterruptThread, AThreadThatCannotStartFailsTheStartAndTheNextStartCreatesIt) {
    struct Case {
        const char* what;
        bool cdc;
        kernel::FaultSite site;
        const char* within;
    };
    const Case cases[] = {
        {"not created, no interrupt pipe", false, kernel::FaultSite::kThreadCreation,
         "StartInterruptThread"},
        {"not created", true, kernel::FaultSite::kThreadCreation, "StartInterruptThread"},
        {"cannot allocate", true, kernel::FaultSite::kPoolAllocation, "InterruptThread"},
        {"cannot allocate, no interrupt pipe", false, kernel::FaultSite::kPoolAllocation,
         "InterruptThread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&c](uint64_t seed) {
            test::FakeUsbOptions usb;
            usb.cdc = c.cdc;
            PortWorld w(seed, usb, false);
            kernel::FailNthWithin(c.site, c.within);
            w.plugged = w.Pnp().Plug(w.driver, w.pdo);
            EXPECT_FALSE(w.plugged.Started());
            ASSERT_FALSE(w.plugged.start.steps.empty());
            EXPECT_EQ(w.plugged.start.steps[0].status, STATUS_INSUFFICIENT_RESOURCES);
            PPORT_EXTENSION port = PortWorld::FirstPort();
            ASSERT_NE(port, nullptr);
            EXPECT_EQ(port->pInterruptThread, nullptr);
            EXPECT_EQ(port->hInterruptThread, nullptr);

            w.returning.push_back(std::make_unique<test::FakeUsbDevice>(usb));
            sim::PdoOptions back;
            back.other_requests = w.returning.back()->Handler();
            auto again = w.Pnp().Plug(w.driver, w.machine.Bus().CreatePdo(back));
            ASSERT_TRUE(again.Started());
            EXPECT_NE(port->pInterruptThread, nullptr);
            {
                auto open = PortWorld::Open();
                EXPECT_EQ(open.status, STATUS_SUCCESS);
            }
            EXPECT_TRUE(w.Pnp().QueryRemoveAndRemove(*again.node).succeeded);
        });
    }
}

// A port kept in resident mode and taken over by a device with a larger interrupt endpoint
// asks for, and has room for, that endpoint's packets.
TEST(InterruptThread, AReusedPortFitsItsTransferToTheNewEndpoint) {
    test::ForEachSeed([](uint64_t seed) {
        test::FakeUsbOptions small;
        small.interrupt_packet = 8;
        PortWorld w(seed, small, false);
        kernel::SetRegistryDword(w.machine.ServiceKey(), u"YoxDriverResident", 1);
        w.plugged = w.Pnp().Plug(w.driver, w.pdo);
        ASSERT_TRUE(w.plugged.Started());
        test::Settle(6 * kernel::kSecond);
        ASSERT_EQ(gDriverResident, 1u);
        PPORT_EXTENSION port = PortWorld::FirstPort();
        EXPECT_EQ(port->ulInterruptBufferSize, 10u);
        EXPECT_TRUE(w.Pnp().QueryRemoveAndRemove(*w.plugged.node).succeeded);

        test::FakeUsbOptions large;
        large.interrupt_packet = 64;
        test::FakeUsbDevice second(large);
        sim::PdoOptions options;
        options.other_requests = second.Handler();
        PDEVICE_OBJECT pdo = w.machine.Bus().CreatePdo(options);
        auto again = w.Pnp().Plug(w.driver, pdo);
        ASSERT_TRUE(again.Started());
        ASSERT_EQ(PortWorld::FirstPort(), port);
        test::Settle();
        EXPECT_EQ(port->ulInterruptBufferSize, 64u);
        std::vector<uint8_t> big = {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0};
        big.resize(64, 0xEE);
        second.Notify(big);
        test::Settle();
        EXPECT_NE(port->usModemStatus & SERIAL_EV_DSR, 0);
        // Resident mode ends while the pipe runs, so that the last removal takes the port.
        kernel::SetRegistryDword(w.machine.ServiceKey(), u"YoxDriverResident", 0);
        test::Settle(6 * kernel::kSecond);
        ASSERT_EQ(gDriverResident, 0u);
        EXPECT_TRUE(w.Pnp().QueryRemoveAndRemove(*again.node).succeeded);
        EXPECT_EQ(gDeviceList, nullptr);
    });
}

}  // namespace
