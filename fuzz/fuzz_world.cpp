#include "fuzz/fuzz_world.hpp"

#include <cstdlib>
#include <vector>

#include "core/driver_entry.h"
#include "platform/serial.h"
#include "sim/devices/cdc_modem.hpp"
#include "tests/support/kept_ports.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/objects.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::fuzz {
namespace {

kernel::Options KernelOptions(uint64_t seed) {
    kernel::Options o;
    o.seed = seed;
    // A stuck input is reported after minutes of virtual time, not the hour a test may use.
    o.time_budget = 10LL * 60 * kernel::kSecond;
    return o;
}

}  // namespace

WorldChoice WorldChoice::From(uint8_t byte) {
    WorldChoice c;
    c.seed = 1 + (byte >> 2);
    c.speed = (byte & 1) != 0 ? devices::Speed::kHigh : devices::Speed::kFull;
    c.timing = (byte & 2) != 0 ? usb::Timing::kFrames : usb::Timing::kInstant;
    return c;
}

FuzzWorld::FuzzWorld(const WorldChoice& choice, std::shared_ptr<devices::UsbDevice> device,
                     const sim::DeviceSetup& setup,
                     const std::vector<sim::RegistryValue>& service_values)
    : machine_(KernelOptions(choice.seed)) {
    for (const sim::RegistryValue& v : service_values) {
        kernel::SetRegistryValue(machine_.ServiceKey(), v.name, v.type, v.data);
    }
    const sim::LoadedDriver loaded = machine_.LoadDriver(DriverEntry);
    bus_ = std::make_unique<usb::UsbBus>(machine_, usb::BusOptions{.timing = choice.timing});
    pdo_ = bus_->Plug(std::move(device));
    driver_ = loaded.driver;
    setup_ = setup;
    if (loaded.driver != nullptr) {
        plugged_ = machine_.Pnp().Plug(loaded.driver, pdo_, setup);
    }
}

FuzzWorld::~FuzzWorld() {
    // A port kept for its device (after a failed start, or in resident mode) goes the only way
    // the driver lets it: a good modem comes back under its name and is removed in order.
    test::ReleaseKeptPorts(
        machine_, driver_, [this] { return bus_->Plug(std::make_shared<devices::CdcModem>()); },
        setup_);
    machine_.Teardown();
}

sim::OpenResult FuzzWorld::Open() {
    return sim::File::Open(u"\\\\.\\COM5");
}

void FuzzWorld::WithDevice(const std::function<void(devices::UsbDevice&)>& fn) {
    bus_->WithDevice(pdo_, fn);
}

void FuzzWorld::EditFaults(const std::function<void(devices::FaultPlan&)>& edit) {
    bus_->EditFaults(pdo_, edit);
}

void FuzzWorld::SurpriseRemove() {
    if (!removed_ && Started()) {
        removed_ = true;
        bus_->Unplug(pdo_);
    }
}

void FuzzWorld::Remove() {
    if (!removed_ && Started()) {
        removed_ = true;
        machine_.Pnp().QueryRemoveAndRemove(*plugged_.node);
    }
}

void ShortExchange(sim::File& file) {
    SERIAL_TIMEOUTS immediate{};
    immediate.ReadIntervalTimeout = 0xFFFFFFFF;  // MAXDWORD: take what is there
    file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS,
                       {reinterpret_cast<const uint8_t*>(&immediate), sizeof(immediate)});
    const uint8_t at[] = {'A', 'T', '\r'};
    file.Write(at);
    std::vector<uint8_t> buffer(64);
    file.Read(buffer);
}

void Settle(uint32_t milliseconds) {
    kernel::Sleep(static_cast<int64_t>(milliseconds) * kernel::kMillisecond);
}

void PrepareProcess() {
    static const bool prepared = [] {
        kernel::SetReportEnd([] { std::abort(); });
        return true;
    }();
    (void)prepared;
}

}  // namespace yox::fuzz
