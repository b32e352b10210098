// One deterministic world per fuzz input: a machine booted with the input's seed, the driver
// loaded, the USB bus, one device model plugged through the PnP manager. Its end closes every
// handle, removes every device, unloads the driver and runs the verifier's end-of-life checks;
// any broken rule ends the process with the report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "sim/app/file.hpp"
#include "sim/machine/machine.hpp"
#include "sim/pnp/device_setup.hpp"
#include "sim/usb/usb_bus.hpp"

namespace yox::fuzz {

// What the first byte of every input chooses about its world.
struct WorldChoice {
    uint64_t seed = 1;
    devices::Speed speed = devices::Speed::kFull;
    usb::Timing timing = usb::Timing::kInstant;

    static WorldChoice From(uint8_t byte);
};

class FuzzWorld {
  public:
    // service_values go into the driver's service key before it is loaded.
    FuzzWorld(const WorldChoice& choice, std::shared_ptr<devices::UsbDevice> device,
              const sim::DeviceSetup& setup = {},
              const std::vector<sim::RegistryValue>& service_values = {});
    ~FuzzWorld();
    FuzzWorld(const FuzzWorld&) = delete;
    FuzzWorld& operator=(const FuzzWorld&) = delete;

    bool Started() const { return plugged_.Started(); }
    static sim::OpenResult Open();
    // Runs fn on the device model under the bus's lock.
    void WithDevice(const std::function<void(devices::UsbDevice&)>& fn);
    void EditFaults(const std::function<void(devices::FaultPlan&)>& edit);
    // The driver's service key, where its resident switch lives.
    std::u16string ServiceKey() { return machine_.ServiceKey(); }
    // The device pulled out; or removed the orderly way. Either once.
    void SurpriseRemove();
    void Remove();

  private:
    sim::Machine machine_;
    std::unique_ptr<usb::UsbBus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    sim::PlugOutcome plugged_;
    PDRIVER_OBJECT driver_ = nullptr;
    sim::DeviceSetup setup_;
    bool removed_ = false;
};

// A few bytes each way on an open port, with reads that return at once with what has come.
void ShortExchange(sim::File& file);

// Lets the world's threads run for a while of virtual time (in milliseconds).
void Settle(uint32_t milliseconds);

// Once per process: a report ends it through abort() so that libFuzzer keeps the input.
void PrepareProcess();

}  // namespace yox::fuzz
