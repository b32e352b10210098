#include "tools/yoxsim/world.hpp"

#include "core/driver_entry.h"
#include "sim/devices/at_modem.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/far_end_echo.hpp"
#include "sim/devices/far_end_stream.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/frame_rules.hpp"
#include "sim/usb/usb_bus.hpp"
#include "yox/kernel/debug.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/objects.hpp"
#include "yox/kernel/pool.hpp"

namespace yox::tool {
namespace {

kernel::Options KernelOptions(const Options& options, bool free_mode) {
    kernel::Options k;
    k.mode = free_mode ? kernel::Mode::kFree : kernel::Mode::kDeterministic;
    k.seed = options.seed;
    return k;
}

devices::Speed DeviceSpeed(BusSpeed speed) {
    return speed == BusSpeed::kHigh ? devices::Speed::kHigh : devices::Speed::kFull;
}

const char16_t kSerialCommKey[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

}  // namespace

struct World::State {
    Options options;
    sim::Machine machine;
    // The bus's threads end when the machine's teardown unloads its driver; Shutdown runs that
    // teardown before the bus object goes.
    std::unique_ptr<usb::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;                   // the modem on the bus, null when none
    std::shared_ptr<devices::StreamFarEnd> stream;  // touched only under the bus's lock
    size_t lines_shown = 0;
    bool shut_down = false;

    State(const Options& o, bool free_mode) : options(o), machine(KernelOptions(o, free_mode)) {
        driver = machine.LoadDriver(DriverEntry).driver;
        usb::BusOptions bus_options;
        bus_options.timing =
            o.speed == BusSpeed::kInstant ? usb::Timing::kInstant : usb::Timing::kFrames;
        bus = std::make_unique<usb::UsbBus>(machine, bus_options);
    }

    std::shared_ptr<devices::UsbDevice> MakeModel(const StreamPlan& plan) {
        std::shared_ptr<devices::FarEnd> far;
        stream.reset();
        if (plan.length != 0) {
            // The far end's two streams: what it sends, and what it expects to receive.
            stream = std::shared_ptr<devices::StreamFarEnd>(new devices::StreamFarEnd(
                {plan.to_host_seed, plan.length}, {plan.from_host_seed, plan.length}));
            far = stream;
        } else {
            far = std::make_shared<devices::EchoFarEnd>();
        }
        auto at = std::make_shared<devices::AtModem>(devices::AtModemOptions{}, far);
        if (options.model != Model::kCdc) {
            devices::BulkDiagOptions d;
            d.speed = DeviceSpeed(options.speed);
            // No data side given: the device loops back what it is sent.
            return std::make_shared<devices::BulkDiagDevice>(
                d, options.model == Model::kLoop ? nullptr : at);
        }
        devices::CdcModemOptions c;
        c.speed = DeviceSpeed(options.speed);
        return std::make_shared<devices::CdcModem>(c, at);
    }

    sim::DeviceSetup Setup() const {
        sim::DeviceSetup setup;
        const bool diag = options.model != Model::kCdc;
        setup.hardware_id = diag ? u"USB\\VID_F0E1&PID_0D01" : u"USB\\VID_F0E1&PID_0C01";
        // A device with a serial number keeps its instance, and so its keys, across plugs.
        setup.instance = diag ? u"0000000002" : u"0000000001";
        setup.port_name = kernel::U16(options.port);
        setup.config = options.config;
        setup.debug_mask = options.debug_mask;
        if (options.in_transfers) {
            setup.driver_values.push_back(
                sim::RegistryValue::Dword(u"YoxDriverInTransfers", *options.in_transfers));
        }
        if (options.out_transfers) {
            setup.driver_values.push_back(
                sim::RegistryValue::Dword(u"YoxDriverOutTransfers", *options.out_transfers));
        }
        return setup;
    }
};

World::World(const Options& options, bool free_mode)
    : s_(std::make_unique<State>(options, free_mode)) {}

World::~World() {
    if (!s_->shut_down) {
        Shutdown();
    }
}

bool World::Plug(const StreamPlan& plan) {
    s_->pdo = s_->bus->Plug(s_->MakeModel(plan));
    return s_->machine.Pnp().Plug(s_->driver, s_->pdo, s_->Setup()).Started();
}

void World::Unplug() {
    if (s_->pdo == nullptr) {
        return;
    }
    s_->bus->Unplug(s_->pdo);
    s_->pdo = nullptr;
}

bool World::Plugged() const {
    return s_->pdo != nullptr;
}

std::optional<std::string> World::PortLink() const {
    auto target = kernel::LinkTarget(u"\\??\\" + kernel::U16(s_->options.port));
    if (!target) {
        return std::nullopt;
    }
    return kernel::Narrow(*target);
}

bool World::InSerialCommMap() const {
    for (const std::u16string& name : kernel::RegistryValueNames(kSerialCommKey)) {
        if (kernel::GetRegistryString(kSerialCommKey, name) == kernel::U16(s_->options.port)) {
            return true;
        }
    }
    return false;
}

ModemView World::Modem() const {
    ModemView view;
    if (s_->pdo == nullptr) {
        return view;
    }
    s_->bus->WithDevice(s_->pdo, [&view](devices::UsbDevice& d) {
        auto* cdc = dynamic_cast<devices::CdcModem*>(&d);
        if (cdc == nullptr) {
            return;
        }
        const YOX_CDC_LINE_CODING& c = cdc->LineCoding();
        view.has_line_coding = true;
        view.baud = c.dwDTERate;
        view.data_bits = c.bDataBits;
        view.parity = c.bParityType;
        view.stop_bits = c.bCharFormat;
        view.dtr = cdc->Dtr();
        view.rts = cdc->Rts();
    });
    return view;
}

FarEndView World::FarEnd() const {
    FarEndView view;
    if (s_->pdo == nullptr || !s_->stream) {
        return view;
    }
    s_->bus->WithDevice(s_->pdo, [this, &view](devices::UsbDevice&) {
        const devices::StreamChecker& sink = s_->stream->Sink();
        view.received = sink.Received();
        view.received_intact = !sink.FirstMismatch().has_value();
        view.complete = sink.Complete();
        view.checksum = sink.Checksum();
        view.sent = s_->stream->Sent();
    });
    return view;
}

std::optional<double> World::BusRate() const {
    if (s_->options.speed == BusSpeed::kInstant) {
        return std::nullopt;
    }
    const usb::FrameRules& rules = usb::RulesFor(DeviceSpeed(s_->options.speed));
    return static_cast<double>(rules.bulk_packets) * rules.bulk_packet_size * kernel::kSecond /
           static_cast<double>(rules.frame_length);
}

std::vector<std::string> World::NewDriverLines() {
    std::vector<std::string> lines = kernel::DebugLines();
    std::vector<std::string> fresh(lines.begin() + static_cast<ptrdiff_t>(s_->lines_shown),
                                   lines.end());
    s_->lines_shown = lines.size();
    return fresh;
}

int64_t World::Now() const {
    return kernel::Now();
}

void World::Sleep(int64_t milliseconds) const {
    kernel::Sleep(milliseconds * kernel::kMillisecond);
}

VerifierSummary World::Shutdown() {
    s_->shut_down = true;
    VerifierSummary summary;
    summary.pool_allocations = kernel::GetPoolStats().allocations;
    summary.scheduler_switches = kernel::SwitchCount();
    summary.virtual_ms = kernel::Now() / kernel::kMillisecond;
    summary.trace_hash = kernel::TraceHash();
    s_->machine.Teardown();
    return summary;
}

std::string LineCodingText(const ModemView& modem) {
    static constexpr char kParity[] = "NOEMS";
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    std::string text = std::to_string(modem.baud) + " " + std::to_string(modem.data_bits);
    text += modem.parity < 5 ? kParity[modem.parity] : '?';
    text += modem.stop_bits < 3 ? kStop[modem.stop_bits] : "?";
    return text;
}

}  // namespace yox::tool
