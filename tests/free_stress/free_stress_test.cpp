// The driver under real concurrency: several ports on looped-back modems, each streamed both ways
// by its own application threads that cancel, purge and time out requests while the data flows,
// and one port surprise-removed mid-stream. What is checked is what must hold however the
// threads interleave: every request ends, a port keeps answering, nothing leaks, and (in the
// ThreadSanitizer build) no data race. The run lasts YOXSIM_STRESS_MS of real time per case.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "platform/serial.h"
#include "sim/app/file.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/loopback_side.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/usb_bus.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;

int64_t StressDuration() {
    const char* ms = std::getenv("YOXSIM_STRESS_MS");
    const long value = ms != nullptr ? std::strtol(ms, nullptr, 10) : 0;
    return (value > 0 ? value : 1500) * kernel::kMillisecond;
}

struct StressCase {
    const char* name;
    size_t ports;
    bool unplug_one;  // the first port's modem leaves the bus halfway through
};

class FreeWorld {
  public:
    explicit FreeWorld(size_t ports) : machine_(Options()) {
        PDRIVER_OBJECT driver = machine_.LoadDriver(DriverEntry).driver;
        bus_ = std::make_unique<usb::UsbBus>(machine_, usb::BusOptions{});
        for (size_t i = 0; i < ports; ++i) {
            devices::CdcModemOptions m;
            m.detail_capabilities = 0;
            m.detail_control_capabilities = 0;
            auto modem = std::make_shared<devices::CdcModem>(
                m, std::make_shared<devices::LoopbackSide>(16 * 1024));
            PDEVICE_OBJECT pdo = bus_->Plug(modem);
            bus_->WithDevice(pdo, [](devices::UsbDevice& d) { d.Traffic().keep_payloads = false; });
            sim::DeviceSetup setup;
            setup.port_name = PortName(i);
            EXPECT_TRUE(machine_.Pnp().Plug(driver, pdo, setup).Started());
            pdos_.push_back(pdo);
        }
    }
    ~FreeWorld() {
        machine_.Teardown();
        bus_.reset();
    }
    FreeWorld(const FreeWorld&) = delete;
    FreeWorld& operator=(const FreeWorld&) = delete;

    static std::u16string PortName(size_t i) {
        return u"COM" + std::u16string(1, static_cast<char16_t>(u'5' + i));
    }
    void Unplug(size_t i) { bus_->Unplug(pdos_[i]); }
    // The model's record of the wire grows with every transfer; a long run keeps none of it.
    void ForgetTraffic() {
        for (PDEVICE_OBJECT pdo : pdos_) {
            bus_->WithDevice(pdo, [](devices::UsbDevice& d) { d.Traffic().Clear(); });
        }
    }

  private:
    static kernel::Options Options() {
        kernel::Options o;
        o.mode = kernel::Mode::kFree;
        return o;
    }

    sim::Machine machine_;
    std::unique_ptr<usb::UsbBus> bus_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

template <typename T>
std::span<const uint8_t> Bytes(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof(value)};
}

// Read timeouts that end most reads early, a write timeout that ends a stalled write.
NTSTATUS SetTimeouts(sim::File& file) {
    SERIAL_TIMEOUTS t{};
    t.ReadIntervalTimeout = 2;
    t.ReadTotalTimeoutConstant = 5;
    t.WriteTotalTimeoutConstant = 20;
    return file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t)).status;
}

// The application threads of one port, until `stop`. Request outcomes are not checked one by
// one (a purge or a cancel may end any of them); that each ends at all is.
void DrivePort(sim::File& file, const std::atomic<bool>& stop, uint32_t seed) {
    std::vector<PKTHREAD> threads;
    threads.push_back(kernel::StartThread("writer", [&file, &stop, seed] {
        std::minstd_rand rng(seed);
        std::deque<std::shared_ptr<sim::Request>> outstanding;
        std::vector<uint8_t> data(4096, 0x5A);
        while (!stop.load()) {
            const size_t size = 1 + rng() % data.size();
            outstanding.push_back(file.StartWrite(std::span(data.data(), size)));
            if (rng() % 16 == 0) {
                outstanding.back()->Cancel();
            }
            if (outstanding.size() > 4) {
                outstanding.front()->Wait();
                outstanding.pop_front();
            }
        }
        for (auto& r : outstanding) {
            r->Wait();
        }
    }));
    threads.push_back(kernel::StartThread("reader", [&file, &stop, seed] {
        std::minstd_rand rng(seed + 1);
        std::deque<std::shared_ptr<sim::Request>> outstanding;
        while (!stop.load()) {
            outstanding.push_back(file.StartRead(static_cast<ULONG>(1 + rng() % 8192)));
            if (rng() % 16 == 0) {
                outstanding.back()->Cancel();
            }
            if (outstanding.size() > 3) {
                outstanding.front()->Wait();
                outstanding.pop_front();
            }
        }
        for (auto& r : outstanding) {
            r->Wait();
        }
    }));
    threads.push_back(kernel::StartThread("controller", [&file, &stop, seed] {
        std::minstd_rand rng(seed + 2);
        const ULONG purges[] = {SERIAL_PURGE_RXCLEAR, SERIAL_PURGE_TXCLEAR,
                                SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT,
                                SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT |
                                    SERIAL_PURGE_TXCLEAR};
        const ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG | SERIAL_EV_TXEMPTY | SERIAL_EV_DSR;
        while (!stop.load()) {
            file.DeviceControl(IOCTL_SERIAL_PURGE, Bytes(purges[rng() % 4]));
            // Settings change while the data paths read them.
            SetTimeouts(file);
            SERIAL_CHARS chars{};
            chars.EventChar = static_cast<UCHAR>(rng() % 2 == 0 ? 0 : 0x5A);
            file.DeviceControl(IOCTL_SERIAL_SET_CHARS, Bytes(chars));
            file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask));
            auto wait = file.StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
            SERIAL_STATUS status{};
            file.DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {},
                               std::span(reinterpret_cast<uint8_t*>(&status), sizeof(status)));
            // A wait that nothing ends once the streams are quiet is cancelled.
            if (rng() % 4 == 0 || !wait->Wait(5 * kernel::kMillisecond)) {
                wait->Cancel();
            }
            wait->Wait();
            kernel::Sleep(static_cast<int64_t>(rng() % 3) * kernel::kMillisecond);
        }
    }));
    for (PKTHREAD t : threads) {
        kernel::JoinThread(t);
    }
}

class FreeStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(FreeStress, EveryRequestEndsAndThePortsStayWhole) {
    const StressCase& c = GetParam();
    FreeWorld world(c.ports);
    std::vector<sim::File> files;
    for (size_t i = 0; i < c.ports; ++i) {
        sim::OpenResult open = sim::File::Open(u"\\\\.\\" + FreeWorld::PortName(i));
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        files.push_back(std::move(open.file));
        EXPECT_EQ(SetTimeouts(files.back()), STATUS_SUCCESS);
    }
    std::atomic<bool> stop{false};
    std::vector<PKTHREAD> drivers;
    for (size_t i = 0; i < c.ports; ++i) {
        drivers.push_back(kernel::StartThread("port " + std::to_string(i), [&, i] {
            DrivePort(files[i], stop, static_cast<uint32_t>(i * 7 + 1));
        }));
    }
    const int64_t duration = StressDuration();
    const int64_t start = kernel::Now();
    bool unplugged = false;
    while (kernel::Now() - start < duration) {
        kernel::Sleep(50 * kernel::kMillisecond);
        world.ForgetTraffic();
        if (c.unplug_one && !unplugged && kernel::Now() - start >= duration / 2) {
            world.Unplug(0);
            unplugged = true;
        }
    }
    stop.store(true);
    for (PKTHREAD t : drivers) {
        kernel::JoinThread(t);
    }
    // A port still on the bus moves data after all that.
    const size_t healthy = c.unplug_one ? 1 : 0;
    if (healthy < c.ports) {
        sim::File& file = files[healthy];
        SERIAL_TIMEOUTS t{};
        t.ReadTotalTimeoutConstant = 5000;
        ASSERT_EQ(file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t)).status, STATUS_SUCCESS);
        const ULONG all = SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR;
        file.DeviceControl(IOCTL_SERIAL_PURGE, Bytes(all));
        const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
        EXPECT_EQ(file.Write(hello).information, sizeof(hello));
        std::vector<uint8_t> got(sizeof(hello));
        EXPECT_EQ(file.Read(got).information, sizeof(hello));
    }
    for (sim::File& f : files) {
        f.Close();
    }
}

const StressCase kCases[] = {
    {"ThreePorts", 3, false},
    {"TwoPortsOneSurpriseRemoved", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Driver, FreeStress, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
