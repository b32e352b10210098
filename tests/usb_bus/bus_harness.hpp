// A test's world around the bus: a machine with the USB bus and the test function driver
// loaded, one device model plugged into the bus and, through the PnP manager, started under the
// function driver. Built on "main" for one seed; the machine's teardown ends it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "function_driver.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/usb_bus.hpp"
#include "test_device.hpp"
#include "tests/support/kernel_fixture.hpp"

namespace yox::test {

struct Pipes {
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    USBD_PIPE_INFORMATION interrupt_in{};
    USBD_PIPE_INFORMATION bulk_in{};
    USBD_PIPE_INFORMATION bulk_out{};
};

class BusHarness {
  public:
    explicit BusHarness(uint64_t seed, usb::Timing timing = usb::Timing::kInstant,
                        TestDevice::Options options = {});
    // Another device model than the test device.
    BusHarness(uint64_t seed, usb::Timing timing, std::shared_ptr<devices::UsbDevice> model);
    // Any kernel options (free mode among them).
    BusHarness(kernel::Options options, usb::Timing timing,
               std::shared_ptr<devices::UsbDevice> model);
    ~BusHarness();
    BusHarness(const BusHarness&) = delete;
    BusHarness& operator=(const BusHarness&) = delete;

    // The device below the FDO: where the function driver sends its URBs.
    PDEVICE_OBJECT lower() const { return pdo; }
    FunctionExtension& function() const {
        return *static_cast<FunctionExtension*>(fdo->DeviceExtension);
    }

    // Reads the configuration descriptor and selects every interface, every pipe with this
    // MaximumTransferSize; of the harness's device, or of another one's PDO.
    Pipes Configure(ULONG max_transfer = 64 * 1024, PDEVICE_OBJECT target = nullptr);

    // Another device on the same bus, started under the function driver: its PDO.
    PDEVICE_OBJECT PlugAnother(std::shared_ptr<devices::UsbDevice> another);

    // The model's state, under the device's lock.
    template <class Model = TestDevice, class F>
    auto Device(F f) {
        decltype(f(std::declval<Model&>())) result{};
        bus->WithDevice(pdo, [&](devices::UsbDevice& m) { result = f(static_cast<Model&>(m)); });
        return result;
    }
    devices::TrafficRecord Traffic() { return bus->Traffic(pdo); }
    // Bytes the test device has for the host on an IN endpoint (one chunk ends a transfer).
    void QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes) {
        Device([&](TestDevice& d) { return d.QueueIn(endpoint, std::move(bytes)), 0; });
    }

    sim::Machine machine;
    std::unique_ptr<usb::UsbBus> bus;
    std::shared_ptr<devices::UsbDevice> model;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    sim::DeviceNode* node = nullptr;
};

// A bulk or interrupt transfer URB, as a function driver builds one.
void BuildTransfer(PURB urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);

}  // namespace yox::test
