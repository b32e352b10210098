// Both device models of the world, on the USB bus, through every Plug and Play sequence.
#include <gtest/gtest.h>

#include "model_world.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "yox/kernel/objects.hpp"

namespace {

using namespace yox;
using test::ModelWorld;

std::shared_ptr<devices::UsbDevice> Model(bool cdc) {
    if (cdc) {
        return std::make_shared<devices::CdcModem>();
    }
    return std::make_shared<devices::BulkDiagDevice>();
}

void OpenAndClose(NTSTATUS expected = STATUS_SUCCESS) {
    auto open = sim::File::Open(u"\\\\.\\COM5");
    EXPECT_EQ(open.status, expected);
}

TEST(DeviceModels, LiveThroughEveryPnpSequenceAndLetTheDriverUnload) {
    for (bool cdc : {true, false}) {
        SCOPED_TRACE(cdc ? "modem" : "diagnostic device");
        for (int ending = 0; ending < 2; ++ending) {
            test::ForEachSeed([cdc, ending](uint64_t seed) {
                ModelWorld w(seed, Model(cdc));
                ASSERT_TRUE(w.plugged.Started());
                PPORT_EXTENSION port = PortExtension(gDeviceList->PortDeviceObject);
                EXPECT_EQ(port->ucModemType, cdc ? MODEMTYPE_CDC : MODEMTYPE_SERIAL);
                OpenAndClose();
                EXPECT_TRUE(w.machine.Pnp().StopAndRestart(*w.plugged.node).succeeded);
                OpenAndClose();
                if (ending == 0) {
                    w.SurpriseRemove();
                } else {
                    EXPECT_TRUE(w.machine.Pnp().QueryRemoveAndRemove(*w.plugged.node).succeeded);
                }
                EXPECT_EQ(gDeviceList, nullptr);
            });
        }
    }
}

TEST(DeviceModels, ModemLineStatesArriveThroughTheBus) {
    test::ForEachSeed([](uint64_t seed) {
        ModelWorld w(seed, Model(true));
        ASSERT_TRUE(w.plugged.Started());
        auto open = sim::File::Open(u"\\\\.\\COM5");
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        w.bus->WithDevice(w.pdo, [](devices::UsbDevice& d) {
            static_cast<devices::CdcModem&>(d).Notify(0x0003, kernel::Now());
        });
        kernel::Sleep(100 * kernel::kMillisecond);
        PPORT_EXTENSION port = PortExtension(gDeviceList->PortDeviceObject);
        EXPECT_EQ(port->usModemStatus & 0x01F8, SERIAL_EV_DSR | SERIAL_EV_CTS | SERIAL_EV_RLSD);
        // Pulled out while open: the port device stays until the handle goes.
        w.SurpriseRemove();
        EXPECT_NE(gDeviceList, nullptr);
        open.file.Close();
        EXPECT_EQ(gDeviceList, nullptr);
    });
}

}  // namespace

namespace {

// The PnP manager made concurrent: one device's removal (asked for, or the device pulled out)
// races another device's arrival, under a port name of its own or under the same one (the modem
// plugged in again before its old stack is gone). The new device starts and carries data, the
// old one goes, and the driver unloads cleanly at the end, whatever the interleaving.
TEST(DeviceModels, ARemovalRacesAnotherDevicesArrival) {
    for (const char16_t* name : {u"COM6", u"COM5"}) {
        for (bool pulled : {false, true}) {
            SCOPED_TRACE(std::string(pulled ? "pulled out, " : "query-remove and remove, ") +
                         kernel::Narrow(name));
            test::ForEachSeed([&](uint64_t seed) {
                ModelWorld w(seed, Model(true));
                ASSERT_TRUE(w.plugged.Started());
                w.machine.Pnp().SetConcurrent(true);
                PDEVICE_OBJECT second = w.Plug(Model(false));
                sim::PlugOutcome arrival;
                sim::DeviceSetup setup;
                setup.port_name = name;
                PKTHREAD thread = kernel::StartThread(
                    "arrival", [&] { arrival = w.machine.Pnp().Plug(w.driver, second, setup); });
                if (pulled) {
                    w.SurpriseRemove();
                } else {
                    EXPECT_TRUE(w.machine.Pnp().QueryRemoveAndRemove(*w.plugged.node).succeeded);
                }
                kernel::JoinThread(thread);
                ASSERT_TRUE(arrival.Started());
                // Pulled out, the first PDO is deleted; removed, it stays while its device is
                // there.
                sim::DeviceNode* first = w.machine.Pnp().NodeOf(w.pdo);
                if (pulled) {
                    EXPECT_EQ(first, nullptr);
                } else {
                    ASSERT_NE(first, nullptr);
                    EXPECT_EQ(first->state, sim::DeviceState::kRemoved);
                }

                auto open = sim::File::Open(u"\\\\.\\" + std::u16string(name));
                ASSERT_EQ(open.status, STATUS_SUCCESS);
                const std::vector<uint8_t> sent = {'a', 'f', 't', 'e', 'r'};
                EXPECT_EQ(open.file.Write(sent).information, sent.size());
                std::vector<uint8_t> got(sent.size());
                EXPECT_EQ(open.file.Read(got).information, got.size());
                EXPECT_EQ(got, sent);
            });
        }
    }
}

}  // namespace
