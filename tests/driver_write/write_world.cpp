#include "write_world.hpp"

#include <algorithm>
#include <cstring>

#include "sim/app/open_files.hpp"

namespace yox::test {

namespace {

kernel::Options KernelOptions(uint64_t seed, const WriteWorldOptions& options) {
    kernel::Options o;
    o.seed = seed;
    o.time_budget = options.time_budget;
    return o;
}

devices::CdcModemOptions ModemOptions(const WriteWorldOptions& options) {
    devices::CdcModemOptions m;
    m.speed = options.speed;
    if (!options.framed) {
        m.detail_capabilities = 0;
        m.detail_control_capabilities = 0;
    }
    return m;
}

}  // namespace

WriteWorld::WriteWorld(uint64_t seed, WriteWorldOptions options)
    : machine_(KernelOptions(seed, options)) {
    PDRIVER_OBJECT driver = machine_.LoadDriver(DriverEntry).driver;
    bus_ = std::make_unique<usb::UsbBus>(machine_, usb::BusOptions{.timing = options.timing});
    modems_.resize(options.port_names.size());
    for (size_t m = 0; m < modems_.size(); ++m) {
        Modem& modem = modems_[m];
        modem.port_name = options.port_names[m];
        modem.sink = std::make_shared<devices::SinkSide>();
        modem.model = std::make_shared<devices::CdcModem>(ModemOptions(options), modem.sink);
        modem.pdo = bus_->Plug(modem.model);
        sim::DeviceSetup setup;
        setup.port_name = modem.port_name;
        if (options.config != 0) {
            setup.config = options.config;
        }
        setup.max_pipe_xfer_size = options.max_pipe_xfer_size;
        if (options.out_transfers != 0) {
            setup.driver_values.push_back(
                sim::RegistryValue::Dword(u"YoxDriverOutTransfers", options.out_transfers));
        }
        modem.setup = setup;
        modem.plugged = machine_.Pnp().Plug(driver, modem.pdo, setup);
    }
    driver_ = driver;
}

WriteWorld::~WriteWorld() {
    for (const Modem& modem : modems_) {
        if (!modem.plugged.Started()) {
            ReleaseKeptPorts(
                machine_, driver_,
                [this] { return bus_->Plug(std::make_shared<devices::CdcModem>()); }, modem.setup);
        }
    }
    // The bus's threads end with the machine's teardown, so it goes after.
    machine_.Teardown();
    bus_.reset();
}

sim::File WriteWorld::Open(size_t m) {
    sim::OpenResult open = sim::File::Open(u"\\\\.\\" + modems_[m].port_name);
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    return std::move(open.file);
}

PPORT_EXTENSION WriteWorld::Port(size_t m) const {
    const std::u16string& name = modems_[m].port_name;
    for (PDEVICE_LIST_NODE node = gDeviceList; node != nullptr; node = node->pNext) {
        PPORT_EXTENSION port = PortExtension(node->PortDeviceObject);
        if (std::equal(name.begin(), name.end(), port->szPortName,
                       port->szPortName + strlen(port->szPortName))) {
            return port;
        }
    }
    return nullptr;
}

devices::TrafficRecord WriteWorld::Traffic(size_t m) {
    return bus_->Traffic(modems_[m].pdo);
}

std::vector<uint8_t> WriteWorld::Received(size_t m) {
    std::vector<uint8_t> received;
    bus_->WithDevice(modems_[m].pdo,
                     [&](devices::UsbDevice&) { received = modems_[m].sink->received; });
    return received;
}

std::vector<devices::TransferEntry> WriteWorld::BulkOutTransfers(size_t m) {
    std::vector<devices::TransferEntry> out;
    for (const devices::TransferEntry& t : Traffic(m).transfers) {
        if (t.endpoint == kBulkOut) {
            out.push_back(t);
        }
    }
    return out;
}

void WriteWorld::SetRoom(size_t room, size_t m) {
    bus_->WithDevice(modems_[m].pdo, [&](devices::UsbDevice&) {
        modems_[m].sink->room = room;
        modems_[m].model->DataSideChanged(kernel::Now());
    });
}

void WriteWorld::EditFaults(const std::function<void(devices::FaultPlan&)>& edit, size_t m) {
    bus_->EditFaults(modems_[m].pdo, edit);
}

void WriteWorld::Unplug(size_t m) {
    bus_->Unplug(modems_[m].pdo);
}

std::vector<uint8_t> Pattern(size_t length, uint32_t stream, size_t offset) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        const size_t n = offset + i;
        bytes[i] = static_cast<uint8_t>((n * 7 + (n >> 8) + stream * 31) & 0xFF);
    }
    return bytes;
}

void SetWriteTimeouts(sim::File& file, ULONG multiplier, ULONG constant) {
    SERIAL_TIMEOUTS t{};
    t.WriteTotalTimeoutMultiplier = multiplier;
    t.WriteTotalTimeoutConstant = constant;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
    const sim::IoResult r =
        file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, std::span(bytes, sizeof(t)));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
}

ULONG AmountInOutQueue(sim::File& file) {
    SERIAL_STATUS status{};
    auto* bytes = reinterpret_cast<uint8_t*>(&status);
    const sim::IoResult r =
        file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, std::span(bytes, sizeof(status)));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return status.AmountInOutQueue;
}

}  // namespace yox::test
