// A machine with this driver loaded and one fake USB modem (or diagnostic device) plugged
// through the world's bus and PnP manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "fake_usb_device.hpp"
#include "sim/app/file.hpp"
#include "sim/machine/machine.hpp"
#include "sim/pnp/test_bus.hpp"
#include "tests/support/kept_ports.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/objects.hpp"

namespace yox::test {

struct PortWorld {
    std::unique_ptr<FakeUsbDevice> usb;  // outlives the machine, whose PDOs call it
    // Devices a kept port gets back at the end; they outlive the machine too.
    std::vector<std::unique_ptr<FakeUsbDevice>> returning;
    sim::Machine machine;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::DeviceNode* node = nullptr;
    sim::PlugOutcome plugged;
    sim::DeviceSetup setup_;

    explicit PortWorld(uint64_t seed, FakeUsbOptions usb_options = {}, bool plug = true,
                       sim::DeviceSetup setup = {})
        : machine(Options(seed)) {
        usb = std::make_unique<FakeUsbDevice>(usb_options);
        driver = machine.LoadDriver(DriverEntry).driver;
        sim::PdoOptions pdo_options;
        pdo_options.other_requests = usb->Handler();
        pdo = machine.Bus().CreatePdo(pdo_options);
        if (plug) {
            plugged = machine.Pnp().Plug(driver, pdo, setup);
            node = plugged.node;
        }
        setup_ = setup;
    }

    ~PortWorld() {
        ReleaseKeptPorts(
            machine, driver,
            [this] {
                returning.push_back(std::make_unique<FakeUsbDevice>());
                sim::PdoOptions options;
                options.other_requests = returning.back()->Handler();
                return machine.Bus().CreatePdo(options);
            },
            setup_);
        machine.Teardown();
    }
    PortWorld(const PortWorld&) = delete;
    PortWorld& operator=(const PortWorld&) = delete;

    static kernel::Options Options(uint64_t seed) {
        kernel::Options o;
        o.seed = seed;
        return o;
    }

    sim::PnpManager& Pnp() { return machine.Pnp(); }

    // The first port device of the driver, or null.
    static PPORT_EXTENSION FirstPort() {
        return gDeviceList != nullptr ? PortExtension(gDeviceList->PortDeviceObject) : nullptr;
    }

    static sim::OpenResult Open(std::u16string_view name = u"\\\\.\\COM5") {
        return sim::File::Open(name);
    }
};

}  // namespace yox::test

namespace yox::test {

// Lets the driver's threads run for a while of virtual time.
inline void Settle(int64_t duration = 10 * kernel::kMillisecond) {
    kernel::Sleep(duration);
}

inline bool LinkExists(std::u16string_view link = u"\\??\\COM5") {
    return kernel::LinkTarget(link).has_value();
}

inline std::optional<std::u16string> SerialCommEntry(std::u16string_view device) {
    return kernel::GetRegistryString(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM",
                                     device);
}

}  // namespace yox::test
