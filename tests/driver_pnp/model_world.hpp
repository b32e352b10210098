// A machine with this driver and the world's USB bus, one device model plugged into it through
// the PnP manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "sim/app/file.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/machine/machine.hpp"
#include "sim/pnp/bus.hpp"
#include "sim/usb/usb_bus.hpp"
#include "tests/support/kept_ports.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::test {

struct ModelWorld {
    sim::Machine machine;
    std::unique_ptr<usb::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::PlugOutcome plugged;

    ModelWorld(uint64_t seed, std::shared_ptr<devices::UsbDevice> device) : machine(Options(seed)) {
        driver = machine.LoadDriver(DriverEntry).driver;
        bus = std::make_unique<usb::UsbBus>(machine);
        pdo = Plug(std::move(device));
        plugged = machine.Pnp().Plug(driver, pdo);
    }

    // The machine removes every stack and unloads the bus; the bus object goes after.
    ~ModelWorld() {
        ReleaseKeptPorts(machine, driver,
                         [this] { return bus->Plug(std::make_shared<devices::CdcModem>()); });
        machine.Teardown();
    }

    PDEVICE_OBJECT Plug(std::shared_ptr<devices::UsbDevice> device) {
        return bus->Plug(std::move(device));
    }

    // The device pulled out: the bus reports it, the PnP manager sends surprise removal, then
    // remove once nothing holds the stack.
    void SurpriseRemove() { EXPECT_TRUE(bus->Unplug(pdo).succeeded); }

    static kernel::Options Options(uint64_t seed) {
        kernel::Options o;
        o.seed = seed;
        return o;
    }
};

}  // namespace yox::test
