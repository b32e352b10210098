// A machine with this driver loaded and a CDC modem on the simulated USB bus, its data side a
// sink that keeps every byte the host wrote; an application opens the port and writes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "sim/app/file.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/sink_side.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/usb_bus.hpp"
#include "tests/support/kept_ports.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::test {

// The modem's bulk-out endpoint, where the port's writes go.
inline constexpr uint8_t kBulkOut = devices::CdcModem::kBulkOutEndpoint;

// YoxDriverConfig bits that the write path acts on.
inline constexpr uint32_t kConfigContinueOnDataError = 0x2;
inline constexpr uint32_t kConfigWriteUnit64 = 0x80;
inline constexpr uint32_t kConfigWriteUnit256 = 0x100;
inline constexpr uint32_t kConfigRetryOnTxError = 0x2000;

struct WriteWorldOptions {
    usb::Timing timing = usb::Timing::kInstant;
    devices::Speed speed = devices::Speed::kFull;
    bool framed = false;  // the modem offers the framed-write mode, which the port then takes
    uint32_t config = 0;  // YoxDriverConfig; 0 leaves the value out
    std::optional<uint32_t> max_pipe_xfer_size;  // YoxDriverMaxPipeXferSize
    uint32_t out_transfers = 0;                  // YoxDriverOutTransfers; 0 leaves it out
    // One modem per name, plugged in this order.
    std::vector<std::u16string> port_names = {u"COM5"};
    int64_t time_budget = 3600LL * kernel::kSecond;
};

class WriteWorld {
  public:
    explicit WriteWorld(uint64_t seed, WriteWorldOptions options = {});
    ~WriteWorld();
    WriteWorld(const WriteWorld&) = delete;
    WriteWorld& operator=(const WriteWorld&) = delete;

    // Modem m (in the order of port_names) and its port.
    bool Started(size_t m = 0) const { return modems_[m].plugged.Started(); }
    sim::File Open(size_t m = 0);
    PPORT_EXTENSION Port(size_t m = 0) const;

    // The modem's record of the wire, and what its data side received (de-framed).
    devices::TrafficRecord Traffic(size_t m = 0);
    std::vector<uint8_t> Received(size_t m = 0);
    // Bulk-out transfers as the bus submitted them, in order.
    std::vector<devices::TransferEntry> BulkOutTransfers(size_t m = 0);

    // How many more bytes the data side takes; the modem NAKs beyond that.
    void SetRoom(size_t room, size_t m = 0);
    void EditFaults(const std::function<void(devices::FaultPlan&)>& edit, size_t m = 0);
    // Takes the modem off the bus; the PnP manager then removes its stack.
    void Unplug(size_t m = 0);

    sim::Machine& Machine() { return machine_; }
    sim::DeviceNode* Node(size_t m = 0) const { return modems_[m].plugged.node; }

  private:
    struct Modem {
        std::u16string port_name;
        std::shared_ptr<devices::SinkSide> sink;
        std::shared_ptr<devices::CdcModem> model;
        PDEVICE_OBJECT pdo = nullptr;
        sim::DeviceSetup setup;
        sim::PlugOutcome plugged;
    };

    sim::Machine machine_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<usb::UsbBus> bus_;
    std::vector<Modem> modems_;
};

// Application bytes of a recognisable pattern: byte i of stream `stream` is a function of both.
std::vector<uint8_t> Pattern(size_t length, uint32_t stream = 0, size_t offset = 0);

// The write total timeouts of the port, through IOCTL_SERIAL_SET_TIMEOUTS (read timeouts 0).
void SetWriteTimeouts(sim::File& file, ULONG multiplier, ULONG constant);
// AmountInOutQueue of IOCTL_SERIAL_GET_COMMSTATUS.
ULONG AmountInOutQueue(sim::File& file);

// Lets the driver's threads run for a while of virtual time.
inline void Settle(int64_t duration = 10 * kernel::kMillisecond) {
    kernel::Sleep(duration);
}

}  // namespace yox::test
