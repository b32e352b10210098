// A machine with this driver and the USB bus, one device model plugged through the PnP manager,
// and what the tests of the USB layer look at: the port's records, the device's traffic, the
// debugger output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "sim/devices/built_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/descriptor_builder.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/usb_bus.hpp"
#include "tests/driver_pnp/model_world.hpp"
#include "tests/support/kept_ports.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "usb/control_request.h"
#include "yox/kernel/kernel.hpp"

namespace yox::test {

struct UsbWorld {
    sim::Machine machine;
    std::unique_ptr<usb::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::PlugOutcome plugged;

    // before_plug runs once the bus is up, just before the device is plugged.
    UsbWorld(uint64_t seed, std::shared_ptr<devices::UsbDevice> device, sim::DeviceSetup setup = {},
             const std::function<void()>& before_plug = {})
        : machine(ModelWorld::Options(seed)) {
        driver = machine.LoadDriver(DriverEntry).driver;
        bus = std::make_unique<usb::UsbBus>(machine);
        pdo = bus->Plug(std::move(device));
        if (before_plug) {
            before_plug();
        }
        plugged = machine.Pnp().Plug(driver, pdo, setup);
    }

    ~UsbWorld() {
        ReleaseKeptPorts(machine, driver,
                         [this] { return bus->Plug(std::make_shared<devices::CdcModem>()); });
        machine.Teardown();
    }

    static PDEVICE_OBJECT PortDevice() {
        return gDeviceList != nullptr ? gDeviceList->PortDeviceObject : nullptr;
    }
    static PPORT_EXTENSION Port() { return PortExtension(PortDevice()); }

    std::vector<devices::ControlEntry> Controls() { return bus->Traffic(pdo).controls; }
    // The control requests the device saw after the first `from`.
    std::vector<devices::SetupPacket> SetupsFrom(size_t from) {
        std::vector<devices::SetupPacket> setups;
        const auto controls = Controls();
        for (size_t i = from; i < controls.size(); ++i) {
            setups.push_back(controls[i].setup);
        }
        return setups;
    }
    size_t ControlCount() { return Controls().size(); }
    // The control requests with this type and code, in order.
    std::vector<devices::ControlEntry> Requests(uint8_t bmRequestType, uint8_t bRequest) {
        std::vector<devices::ControlEntry> found;
        for (const devices::ControlEntry& c : Controls()) {
            if (c.setup.bmRequestType == bmRequestType && c.setup.bRequest == bRequest) {
                found.push_back(c);
            }
        }
        return found;
    }

    void EditFaults(const std::function<void(devices::FaultPlan&)>& edit) {
        bus->EditFaults(pdo, edit);
    }
    uint8_t ActiveConfiguration() {
        uint8_t value = 0;
        bus->WithDevice(pdo, [&](devices::UsbDevice& d) {
            value = static_cast<devices::DeviceBase&>(d).ActiveConfiguration();
        });
        return value;
    }
    bool RemoteWakeupEnabled() {
        bool enabled = false;
        bus->WithDevice(pdo, [&](devices::UsbDevice& d) {
            enabled = static_cast<devices::DeviceBase&>(d).RemoteWakeupEnabled();
        });
        return enabled;
    }
};

// Whether lines appear, one after the other, in the debugger output.
inline bool PrintedInOrder(const std::vector<std::string>& output,
                           const std::vector<std::string>& lines) {
    return std::search(output.begin(), output.end(), lines.begin(), lines.end()) != output.end();
}

// A class request to the port's communication interface.
inline CONTROL_REQUEST ClassRequest(UCHAR type, UCHAR request, USHORT value, USHORT length) {
    CONTROL_REQUEST r{};
    r.bmRequestType = type;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = UsbWorld::Port()->usCommInterface;
    r.wLength = length;
    return r;
}

// Interface 0 with a bulk pair: the smallest usable configuration.
inline devices::ConfigurationBuilder BulkPair(uint8_t value) {
    return devices::ConfigurationBuilder(value).Interface(0, 0xFF).BulkIn(1, 64).BulkOut(2, 64);
}

inline std::shared_ptr<devices::BuiltDevice> Built(devices::DescriptorSet set) {
    return std::make_shared<devices::BuiltDevice>(std::move(set));
}

}  // namespace yox::test
