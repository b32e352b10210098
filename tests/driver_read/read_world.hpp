// A machine with this driver, the world's USB bus and one device model whose bulk-in pipe gives
// what a test hands its source, plugged through the PnP manager, with the port opened by an
// application. The application side of reads and of the serial codes the read path uses.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "data/l2_descriptor.h"
#include "data/ring_buffer.h"
#include "sim/app/file.hpp"
#include "sim/app/request.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/source_side.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/usb_bus.hpp"
#include "tests/support/kept_ports.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::test {

struct ReadWorldOptions {
    bool modem = false;  // the CDC modem; else the bulk-only diagnostic device
    devices::Speed speed = devices::Speed::kFull;
    usb::Timing timing = usb::Timing::kInstant;
    devices::SourcePacing pacing;
    std::vector<uint8_t> stream;  // there from the start (paced as above)
    sim::DeviceSetup setup;
    bool open = true;
    kernel::Mode mode = kernel::Mode::kDeterministic;
};

// The bytes 0, 1, 2, ... of a counting pattern, from offset on.
inline std::vector<uint8_t> Counting(size_t length, size_t offset = 0) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i) {
        v[i] = static_cast<uint8_t>((offset + i) * 7 + (offset + i) / 251);
    }
    return v;
}

struct ReadWorld {
    sim::Machine machine;
    std::unique_ptr<usb::UsbBus> bus;
    std::shared_ptr<devices::SourceSide> source;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::PlugOutcome plugged;
    sim::DeviceSetup setup_;
    sim::File file;

    explicit ReadWorld(uint64_t seed, const ReadWorldOptions& options = {})
        : machine(Options(seed, options.mode)) {
        driver = machine.LoadDriver(DriverEntry).driver;
        usb::BusOptions bus_options;
        bus_options.timing = options.timing;
        bus = std::make_unique<usb::UsbBus>(machine, bus_options);
        source = std::make_shared<devices::SourceSide>(options.stream, options.pacing);
        std::shared_ptr<devices::UsbDevice> device;
        if (options.modem) {
            devices::CdcModemOptions o;
            o.speed = options.speed;
            device = std::make_shared<devices::CdcModem>(o, source);
        } else {
            devices::BulkDiagOptions o;
            o.speed = options.speed;
            device = std::make_shared<devices::BulkDiagDevice>(o, source);
        }
        for_modem = options.modem;
        pdo = bus->Plug(std::move(device));
        plugged = machine.Pnp().Plug(driver, pdo, options.setup);
        setup_ = options.setup;
        if (options.open) {
            Open();
        }
    }

    // The machine closes the handles, removes every stack and unloads the bus; the bus object
    // goes after.
    ~ReadWorld() {
        ReleaseKeptPorts(
            machine, driver, [this] { return bus->Plug(std::make_shared<devices::CdcModem>()); },
            setup_);
        machine.Teardown();
    }
    ReadWorld(const ReadWorld&) = delete;
    ReadWorld& operator=(const ReadWorld&) = delete;

    static kernel::Options Options(uint64_t seed, kernel::Mode mode) {
        kernel::Options o;
        o.seed = seed;
        o.mode = mode;
        return o;
    }

    void Open() {
        sim::OpenResult open = sim::File::Open(u"\\\\.\\COM5");
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        file = std::move(open.file);
    }

    // The device was added and started: its port exists.
    bool Started() const { return plugged.Started() && gDeviceList != nullptr; }

    static PPORT_EXTENSION Port() { return PortExtension(gDeviceList->PortDeviceObject); }

    // The device has these bytes for the host, after what it had.
    void Send(const std::vector<uint8_t>& bytes) {
        bus->WithDevice(pdo, [&](devices::UsbDevice& d) {
            source->Append(bytes);
            static_cast<devices::DataSideDevice&>(d).DataSideChanged(kernel::Now());
        });
    }
    void Faults(const std::function<void(devices::FaultPlan&)>& edit) {
        bus->EditFaults(pdo, edit);
    }
    devices::TrafficRecord Traffic() { return bus->Traffic(pdo); }
    uint8_t BulkIn() const {
        return for_modem ? devices::CdcModem::kBulkInEndpoint
                         : devices::BulkDiagDevice::kBulkInEndpoint;
    }
    bool for_modem = false;

    static void Settle(int64_t duration = 20 * kernel::kMillisecond) { kernel::Sleep(duration); }

    // Under ReadLock, as the driver reads them.
    static ULONG RingBytes() {
        PPORT_EXTENSION port = Port();
        KIRQL old;
        KeAcquireSpinLock(&port->ReadLock, &old);
        ULONG n = GetRingDataLength(port);
        KeReleaseSpinLock(&port->ReadLock, old);
        return n;
    }
    static ULONG BufferedBytes() {
        PPORT_EXTENSION port = Port();
        KIRQL old;
        KeAcquireSpinLock(&port->ReadLock, &old);
        ULONG n = GetBufferedBytes(port);
        KeReleaseSpinLock(&port->ReadLock, old);
        return n;
    }

    NTSTATUS Control(ULONG code, std::span<const uint8_t> in = {}, std::span<uint8_t> out = {}) {
        return file.DeviceControl(code, in, out).status;
    }
    template <class T>
    NTSTATUS Set(ULONG code, const T& value) {
        return Control(code, {reinterpret_cast<const uint8_t*>(&value), sizeof(T)});
    }
    NTSTATUS SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant) {
        SERIAL_TIMEOUTS t{};
        t.ReadIntervalTimeout = interval;
        t.ReadTotalTimeoutMultiplier = multiplier;
        t.ReadTotalTimeoutConstant = constant;
        return Set(IOCTL_SERIAL_SET_TIMEOUTS, t);
    }
    NTSTATUS Purge(ULONG mask) { return Set(IOCTL_SERIAL_PURGE, mask); }
    SERIAL_STATUS CommStatus() {
        SERIAL_STATUS s{};
        EXPECT_EQ(
            Control(IOCTL_SERIAL_GET_COMMSTATUS, {}, {reinterpret_cast<uint8_t*>(&s), sizeof(s)}),
            STATUS_SUCCESS);
        return s;
    }
    SERIALPERF_STATS Stats() {
        SERIALPERF_STATS s{};
        EXPECT_EQ(Control(IOCTL_SERIAL_GET_STATS, {}, {reinterpret_cast<uint8_t*>(&s), sizeof(s)}),
                  STATUS_SUCCESS);
        return s;
    }
    // A pending IOCTL_SERIAL_WAIT_ON_MASK for mask.
    std::shared_ptr<sim::Request> WaitFor(ULONG mask) {
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, mask), STATUS_SUCCESS);
        return file.StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    }
};

// What a finished read gave.
struct ReadResult {
    NTSTATUS status = STATUS_PENDING;
    std::vector<uint8_t> bytes;
};

inline ReadResult Finish(const std::shared_ptr<sim::Request>& read) {
    sim::IoResult r = read->Wait();
    auto out = read->Output();
    return {r.status, std::vector<uint8_t>(out.begin(), out.end())};
}

inline ReadResult Read(sim::File& file, ULONG length) {
    return Finish(file.StartRead(length));
}

// Reads until `total` bytes have come, in reads of at most `chunk`, each of which must succeed;
// what came (less, after a failed read).
inline std::vector<uint8_t> ReadExactly(sim::File& file, size_t total, size_t chunk = SIZE_MAX) {
    std::vector<uint8_t> got;
    while (got.size() < total) {
        const ReadResult r = Read(file, static_cast<ULONG>(std::min(chunk, total - got.size())));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        if (r.status != STATUS_SUCCESS) {
            break;
        }
        got.insert(got.end(), r.bytes.begin(), r.bytes.end());
    }
    return got;
}

}  // namespace yox::test
