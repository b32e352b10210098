// The Plug and Play sequences Windows sends, as the port lives through them.
#include <gtest/gtest.h>

#include "port_world.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "yox/kernel/faults.hpp"

namespace {

using namespace yox;
using sim::DeviceState;
using test::PortWorld;

// Runs the whole life cycle once with a CDC modem and once with a device that has no interrupt
// pipe. The last removal must empty the device list and take both the link and the SERIALCOMM
// entry, so nothing of the port outlives its device.
TEST(PortPnp, BothDevicesStartOpenCloseStopRestartAndRemove) {
    for (bool cdc : {true, false}) {
        test::ForEachSeed([cdc](uint64_t seed) {
            test::FakeUsbOptions usb;
            usb.cdc = cdc;
            PortWorld w(seed, usb);
            ASSERT_TRUE(w.plugged.Started());
            PPORT_EXTENSION port = PortWorld::FirstPort();
            EXPECT_EQ(port->ucModemType, cdc ? MODEMTYPE_CDC : MODEMTYPE_SERIAL);
            EXPECT_TRUE(PORT_IS_READY(port));
            EXPECT_TRUE(test::LinkExists());
            EXPECT_EQ(test::SerialCommEntry(u"\\Device\\M417S1"), u"COM5");
            {
                // The braces end the handle's life before the stop and, in the second block,
                // before the removal. An open handle makes the driver refuse query-remove, so
                // without the inner scope the removal below would fail.
                auto open = PortWorld::Open();
                ASSERT_EQ(open.status, STATUS_SUCCESS);
            }
            // The query does the work; the stop only passes down.
            auto cycle = w.Pnp().StopAndRestart(*w.node);
            EXPECT_TRUE(cycle.succeeded);
            // One count over the whole cycle: the stop side unconfigures the device once, and the
            // restart adds no second one.
            EXPECT_EQ(w.usb->Unconfigures(), 1);
            EXPECT_TRUE(PORT_IS_READY(port));
            EXPECT_EQ(port->usDeviceFlags & DEVFLAG_STOPPED, 0);
            test::Settle();
            // The interrupt thread submits its transfer on its own time, hence the settling first.
            // With cdc true a transfer must be waiting again after the restart; with cdc false
            // there is no pipe, so none may be.
            EXPECT_EQ(w.usb->InterruptWaiting(), cdc);
            {
                auto open = PortWorld::Open();
                EXPECT_EQ(open.status, STATUS_SUCCESS);
            }
            auto removed = w.Pnp().QueryRemoveAndRemove(*w.node);
            EXPECT_TRUE(removed.succeeded);
            EXPECT_EQ(gDeviceList, nullptr);
            EXPECT_FALSE(test::LinkExists());
            EXPECT_FALSE(test::SerialCommEntry(u"\\Device\\M417S1"));
        });
    }
}

TEST(PortPnp, QueryRemoveOfAnOpenPortIsRefused) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        // The handle has to stay in scope until the end, since it is what makes the query fail.
        auto open = PortWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        auto outcome = w.Pnp().QueryRemoveAndRemove(*w.node);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_FALSE(outcome.steps.empty());
        // The first step is the query itself, so the refusal comes from the driver and no remove
        // was needed to produce it. The assertion before it keeps the index valid.
        EXPECT_EQ(outcome.steps[0].status, STATUS_UNSUCCESSFUL);
        PPORT_EXTENSION port = PortWorld::FirstPort();
        EXPECT_TRUE(PORT_IS_READY(port));
        // The refused query must not unbind anything: the port still names the same FDO that sits
        // directly on the PDO.
        EXPECT_EQ(port->FunctionDeviceObject, w.node->pdo->AttachedDevice);
    });
}

TEST(PortPnp, CancelledQueryRemoveLeavesOpensRefused) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        // The cancel does not undo what the query did. The query has already unbound the FDO and
        // set bRemovePending, and both stay that way afterwards, which is why the open gets
        // STATUS_DELETE_PENDING although the device is still there.
        w.Pnp().QueryRemoveThenCancel(*w.node);
        auto open = PortWorld::Open();
        EXPECT_EQ(open.status, STATUS_DELETE_PENDING);
        PPORT_EXTENSION port = PortWorld::FirstPort();
        EXPECT_TRUE(port->bRemovePending);
        EXPECT_EQ(port->FunctionDeviceObject, nullptr);
    });
}

TEST(PortPnp, SurpriseRemovalOfAnOpenPortKeepsItUntilItsHandleCloses) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        auto open = PortWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        // Remembered before the removal, to show later that the very same device object survives.
        PDEVICE_OBJECT portDevice = gDeviceList->PortDeviceObject;

        w.usb->Gone();
        auto outcome = w.Pnp().SurpriseRemove(*w.node);
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_FALSE(test::LinkExists());
        EXPECT_FALSE(test::SerialCommEntry(u"\\Device\\M417S1"));
        // The remove arrives with the handle still open. The names went with the surprise removal
        // already, but the port device has to wait for the close.
        w.Pnp().Remove(*w.node);
        // Open: the port device stays, its device gone.
        ASSERT_NE(gDeviceList, nullptr);
        EXPECT_EQ(gDeviceList->PortDeviceObject, portDevice);
        // This pointer is good only until the close below, which deletes the port device; all
        // checks through it come first.
        PPORT_EXTENSION port = PortExtension(portDevice);
        EXPECT_TRUE(port->bDeviceRemoved);
        EXPECT_EQ(port->FdoChain, nullptr);

        // Its last handle takes it away, so the driver can unload.
        open.file.Close();
        EXPECT_EQ(gDeviceList, nullptr);
        EXPECT_EQ(kernel::FindDevice(u"\\Device\\M417S1"), nullptr);
    });
}

TEST(PortPnp, ResidentPortKeepsItsNamesAndTakesTheReturningDevice) {
    test::ForEachSeed([](uint64_t seed) {
        // The world is built without plugging, so w.node stays null and the test goes through
        // w.plugged.node. The switch is written after the driver was loaded, so the driver learns
        // of it from the poll.
        PortWorld w(seed, {}, false);
        kernel::SetRegistryDword(w.machine.ServiceKey(), u"YoxDriverResident", 1);
        w.plugged = w.Pnp().Plug(w.driver, w.pdo);
        ASSERT_TRUE(w.plugged.Started());
        // The interrupt thread rereads the switch within about five seconds.
        test::Settle(6 * kernel::kSecond);
        ASSERT_EQ(gDriverResident, 1u);
        PDEVICE_OBJECT portDevice = gDeviceList->PortDeviceObject;

        auto removed = w.Pnp().QueryRemoveAndRemove(*w.plugged.node);
        EXPECT_TRUE(removed.succeeded);
        ASSERT_NE(gDeviceList, nullptr);
        EXPECT_TRUE(test::LinkExists());
        PPORT_EXTENSION port = PortExtension(portDevice);
        // Kept but marked: the port stays in the list with its link, and DEVFLAG_REMOVED tells it
        // apart from one with a device.
        EXPECT_NE(port->usDeviceFlags & DEVFLAG_REMOVED, 0);

        // The same port name comes back: bound to the same port device.
        sim::PdoOptions options;
        options.other_requests = w.usb->Handler();
        PDEVICE_OBJECT pdo = w.machine.Bus().CreatePdo(options);
        auto again = w.Pnp().Plug(w.driver, pdo);
        EXPECT_TRUE(again.Started());
        EXPECT_EQ(gDeviceList->PortDeviceObject, portDevice);
        // A single entry in the list shows that the add reused the port and did not create a
        // second one beside it.
        EXPECT_EQ(gDeviceList->pNext, nullptr);
        EXPECT_TRUE(port->bPortReused);
        EXPECT_TRUE(PORT_IS_READY(port));
        auto open = PortWorld::Open();
        EXPECT_EQ(open.status, STATUS_SUCCESS);
        open.file.Close();
        // Switched off while the port is started, because a port with a suspended pipe does not
        // reread the switch. Six seconds cover one poll period of about five.
        kernel::SetRegistryDword(w.machine.ServiceKey(), u"YoxDriverResident", 0);
        test::Settle(6 * kernel::kSecond);
        EXPECT_EQ(gDriverResident, 0u);
    });
}

// The same query is sent with structure versions 0 and 1. The driver sets the bit only for version
// 1, so a version 0 caller gets its field back as 0.
TEST(PortPnp, CapabilitiesGainSurpriseRemovalOkFromVersionOne) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        auto v0 = w.Pnp().QueryCapabilities(*w.node, 0);
        EXPECT_EQ(v0.capabilities.SurpriseRemovalOK, 0u);
        auto v1 = w.Pnp().QueryCapabilities(*w.node, 1);
        EXPECT_EQ(v1.step.status, STATUS_SUCCESS);
        EXPECT_EQ(v1.capabilities.SurpriseRemovalOK, 1u);
    });
}

TEST(PortPnp, QueryPowerIsRefusedWhileOpenAndSetPowerPassesDown) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        EXPECT_EQ(w.Pnp().QueryPower(*w.node, PowerSystemSleeping1).status, STATUS_SUCCESS);
        auto open = PortWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        EXPECT_EQ(w.Pnp().QueryPower(*w.node, PowerSystemSleeping1).status,
                  STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(w.Pnp().SetPower(*w.node, PowerDeviceD0).status, STATUS_SUCCESS);
        // Only the open's own reference is left: neither the refused query nor the set-power
        // request may keep one.
        EXPECT_EQ(PortWorld::FirstPort()->ulDispatchRefs, 1);
    });
}

// After a failed start the remove comes unannounced: the port forgets the deleted FDO but stays,
// names and all, until a device is added again. Opens meanwhile are told the port is going; the
// returning device is bound to the same port, which then works, and an ordered removal takes it.
TEST(PortPnp, AFailedStartKeepsThePortForTheReturningDevice) {
    struct Case {
        const char* name;
        // Status the bus gives the start request when the driver forwards it.
        NTSTATUS pdo_start;
        // Status the fake device gives a pipe reset, which fails the configuration after a good
        // forward.
        NTSTATUS reset_pipe;
        NTSTATUS expected;
    };
    // The start must end with the status of whichever stage failed. In the second case the bus
    // succeeds, so STATUS_DEVICE_DATA_ERROR can only come from the pipe reset.
    const Case cases[] = {
        {"forward fails", STATUS_UNSUCCESSFUL, STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
        {"configuration fails", STATUS_SUCCESS, STATUS_DEVICE_DATA_ERROR, STATUS_DEVICE_DATA_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed([&c](uint64_t seed) {
            test::FakeUsbOptions usb;
            usb.reset_pipe_status = c.reset_pipe;
            PortWorld w(seed, usb, false);
            sim::PdoOptions options;
            options.start_status = c.pdo_start;
            options.other_requests = w.usb->Handler();
            PDEVICE_OBJECT pdo = w.machine.Bus().CreatePdo(options);
            auto plugged = w.Pnp().Plug(w.driver, pdo);
            EXPECT_FALSE(plugged.Started());
            ASSERT_FALSE(plugged.start.steps.empty());
            EXPECT_EQ(plugged.start.steps[0].status, c.expected);
            PPORT_EXTENSION kept = PortWorld::FirstPort();
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(kept->FunctionDeviceObject, nullptr);
            EXPECT_TRUE(test::LinkExists());
            EXPECT_EQ(PortWorld::Open().status, STATUS_DELETE_PENDING);

            // Held by the world, not by a local, because the PDO calls this fake until the machine
            // is torn down. It has default options, so the pipe reset failure of the case does not
            // follow the returning device.
            w.returning.push_back(std::make_unique<test::FakeUsbDevice>());
            sim::PdoOptions back;
            back.other_requests = w.returning.back()->Handler();
            auto again = w.Pnp().Plug(w.driver, w.machine.Bus().CreatePdo(back));
            ASSERT_TRUE(again.Started());
            EXPECT_EQ(PortWorld::FirstPort(), kept);
            {
                auto open = PortWorld::Open();
                EXPECT_EQ(open.status, STATUS_SUCCESS);
            }
            EXPECT_TRUE(w.Pnp().QueryRemoveAndRemove(*again.node).succeeded);
            EXPECT_EQ(gDeviceList, nullptr);
            EXPECT_FALSE(test::LinkExists());
        });
    }
}

}  // namespace

namespace {

// The FDO is bound even when its chain node cannot be had. A device that returns to the port
// meanwhile and is removed must not take the port from under the first FDO, which still names
// it; the first FDO's own removal then takes it.
TEST(PortPnp, AnFdoBoundWithoutItsChainNodeKeepsItsPort) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed, {}, false);
        // Armed after the driver is loaded and before the plug, so that the allocation inside
        // AddFdoToPort is the one that fails.
        kernel::FailNthWithin(kernel::FaultSite::kPoolAllocation, "AddFdoToPort");
        w.plugged = w.Pnp().Plug(w.driver, w.pdo);
        ASSERT_TRUE(w.plugged.Started());
        PPORT_EXTENSION port = PortWorld::FirstPort();
        // Confirms that the fault struck; with a chain node present the rest would test the
        // ordinary path.
        EXPECT_EQ(port->FdoChain, nullptr);
        // Unbinds the first FDO from the port but leaves it alive, which frees the port for a
        // second device while the first FDO still refers to it.
        w.Pnp().QueryRemoveThenCancel(*w.plugged.node);

        w.returning.push_back(std::make_unique<test::FakeUsbDevice>());
        sim::PdoOptions back;
        back.other_requests = w.returning.back()->Handler();
        auto again = w.Pnp().Plug(w.driver, w.machine.Bus().CreatePdo(back));
        ASSERT_TRUE(again.Started());
        ASSERT_EQ(PortWorld::FirstPort(), port);
        // At this point the chain holds no trace of the first FDO, so an empty chain alone must
        // not be taken as leave to delete the port.
        EXPECT_TRUE(w.Pnp().QueryRemoveAndRemove(*again.node).succeeded);
        EXPECT_EQ(PortWorld::FirstPort(), port);

        EXPECT_TRUE(w.Pnp().QueryRemoveAndRemove(*w.plugged.node).succeeded);
        EXPECT_EQ(gDeviceList, nullptr);
    });
}

}  // namespace
