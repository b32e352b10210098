// The simulated USB bus: a bus driver of the world whose children, one PDO per plugged device
// model, answer IOCTL_INTERNAL_USB_SUBMIT_URB, and the host controller that moves their
// transfers on a simulated thread of its own, either at once or frame by frame at the device's
// speed. It is loaded into a machine as the driver "yoxusb" and known to the machine's PnP
// manager, which plugs its PDOs, removes them and has them deleted; the bus tells the PnP
// manager when a device has gone. Its threads end when the machine unloads its driver, so the
// bus must outlive the machine's teardown: destroy it after Machine::Teardown.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "sim/devices/usb_device.hpp"
#include "sim/pnp/bus.hpp"
#include "sim/pnp/pnp_manager.hpp"

namespace yox::sim {
class Machine;
}

namespace yox::usb {

enum class Timing : uint8_t {
    kInstant,  // a transfer completes as soon as the device has moved it
    kFrames,   // (micro)frames of the device's speed: packet budget, interrupt polling
};

struct BusOptions {
    Timing timing = Timing::kInstant;
};

namespace detail {
struct Bus;
}

class UsbBus final : public sim::Bus {
  public:
    static constexpr std::u16string_view kService = u"yoxusb";

    explicit UsbBus(sim::Machine& machine, BusOptions options = {});
    ~UsbBus() override;
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // A child for the device model: its PDO, for the PnP manager to plug. The bus keeps the
    // model until it is destroyed. PASSIVE_LEVEL.
    PDEVICE_OBJECT Plug(std::shared_ptr<devices::UsbDevice> device);
    // Surprise removal: the device leaves the bus now. Its pending URBs end with the device-gone
    // status, later ones are refused, and the PnP manager is told (surprise removal, then remove
    // once no handle is open on the stack); returns what the PnP manager did. A device lost to a
    // fault is reported the same way, from the bus's own thread.
    sim::PnpOutcome Unplug(PDEVICE_OBJECT pdo);
    // Waits until the bus has told the PnP manager that the device is gone (after Unplug, or
    // a fault that took the device away); returns what the PnP manager did.
    sim::PnpOutcome WaitReported(PDEVICE_OBJECT pdo);

    // Runs fn on the device model under the device's lock (at DISPATCH_LEVEL), then lets the host
    // controller look again: the way to touch a model while the bus runs.
    void WithDevice(PDEVICE_OBJECT pdo, const std::function<void(devices::UsbDevice&)>& fn);
    devices::TrafficRecord Traffic(PDEVICE_OBJECT pdo);
    void EditFaults(PDEVICE_OBJECT pdo, const std::function<void(devices::FaultPlan&)>& edit);

    PDRIVER_OBJECT Driver() const;
    Timing timing() const;

    // What the PnP manager asks of a bus.
    bool IsPresent(PDEVICE_OBJECT pdo) const override;
    // At PASSIVE_LEVEL, after the last remove: waits for the bus's own completions to leave the
    // PDO. URBs still pending there are a verifier failure: the function driver left them.
    void DeletePdo(PDEVICE_OBJECT pdo) override;
    std::vector<PDEVICE_OBJECT> Children() const override;

  private:
    std::unique_ptr<detail::Bus> bus_;
};

}  // namespace yox::usb
