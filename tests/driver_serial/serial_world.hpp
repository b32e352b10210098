// A machine with this driver, the world's USB bus and one device model (the CDC modem or the
// bulk-only diagnostic device) plugged through the PnP manager, and the application's side of
// the serial device-control codes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "sim/app/file.hpp"
#include "sim/app/request.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/machine/machine.hpp"
#include "sim/pnp/bus.hpp"
#include "sim/usb/usb_bus.hpp"
#include "tests/support/kept_ports.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::test {

enum class Model { kModem, kDiag };

inline const char* ModelName(Model m) {
    return m == Model::kModem ? "CDC modem" : "diagnostic device";
}

struct SerialWorld {
    sim::Machine machine;
    std::unique_ptr<usb::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::PlugOutcome plugged;

    SerialWorld(uint64_t seed, std::shared_ptr<devices::UsbDevice> device)
        : machine(Options(seed)) {
        driver = machine.LoadDriver(DriverEntry).driver;
        bus = std::make_unique<usb::UsbBus>(machine);
        pdo = bus->Plug(std::move(device));
        plugged = machine.Pnp().Plug(driver, pdo);
        // The modem reports its lines once configured; let that report arrive first.
        Settle();
    }
    SerialWorld(uint64_t seed, Model model) : SerialWorld(seed, Device(model)) {}

    // The machine removes every stack and unloads the bus; the bus object goes after.
    ~SerialWorld() {
        ReleaseKeptPorts(machine, driver,
                         [this] { return bus->Plug(std::make_shared<devices::CdcModem>()); });
        machine.Teardown();
    }

    static std::shared_ptr<devices::UsbDevice> Device(Model model) {
        if (model == Model::kModem) {
            return std::make_shared<devices::CdcModem>();
        }
        return std::make_shared<devices::BulkDiagDevice>();
    }

    static kernel::Options Options(uint64_t seed) {
        kernel::Options o;
        o.seed = seed;
        return o;
    }

    static PPORT_EXTENSION Port() { return PortExtension(gDeviceList->PortDeviceObject); }

    // Opens the port; the open is asserted by the caller.
    static sim::OpenResult Open() { return sim::File::Open(u"\\\\.\\COM5"); }

    // Runs fn on the CDC modem model under its device's lock.
    void WithModem(const std::function<void(devices::CdcModem&)>& fn) {
        bus->WithDevice(pdo,
                        [&](devices::UsbDevice& d) { fn(static_cast<devices::CdcModem&>(d)); });
    }
    // The device reports its lines (SERIAL_STATE bitmap), and the driver has time to see it.
    void DeviceLines(uint16_t bitmap) {
        WithModem([&](devices::CdcModem& m) { m.Notify(bitmap, kernel::Now()); });
        Settle();
    }
    devices::TrafficRecord Traffic() { return bus->Traffic(pdo); }
    void ClearTraffic() {
        bus->WithDevice(pdo, [](devices::UsbDevice& d) { d.Traffic().Clear(); });
    }
    void Faults(const std::function<void(devices::FaultPlan&)>& edit) {
        bus->EditFaults(pdo, edit);
    }

    // Class requests the device saw, in order.
    std::vector<devices::ControlEntry> ClassRequests() {
        std::vector<devices::ControlEntry> seen;
        for (const devices::ControlEntry& c : Traffic().controls) {
            if (c.setup.Type() == 0x20) {
                seen.push_back(c);
            }
        }
        return seen;
    }

    static void Settle(int64_t duration = 20 * kernel::kMillisecond) { kernel::Sleep(duration); }
};

// One device-control request as the application sees it end.
struct Answer {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> out;

    ULONG Ulong() const {
        ULONG v = 0;
        std::memcpy(&v, out.data(), std::min(out.size(), sizeof(v)));
        return v;
    }
};

// What the request carries. null_buffer: the lengths as given, but no system buffer, as a
// kernel-mode sender may build it.
struct Ask {
    ULONG code = 0;
    std::vector<uint8_t> in;
    ULONG out_length = 0;
    bool null_buffer = false;
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
};

inline std::shared_ptr<sim::Request> Start(const sim::File& file, const Ask& ask) {
    kernel::IoRequest r;
    r.major = ask.major;
    r.file = file.FileObject();
    r.code = ask.code;
    r.in = ask.in.empty() ? nullptr : ask.in.data();
    r.in_length = static_cast<ULONG>(ask.in.size());
    r.out_length = ask.out_length;
    std::function<void(PIRP)> prepare;
    if (ask.null_buffer) {
        prepare = [](PIRP irp) { irp->AssociatedIrp.SystemBuffer = nullptr; };
    }
    return std::make_shared<sim::Request>(file.Device(), r, prepare);
}

inline Answer Finish(const std::shared_ptr<sim::Request>& request) {
    sim::IoResult r = request->Wait();
    auto out = request->Output();
    return {r.status, r.information, std::vector<uint8_t>(out.begin(), out.end())};
}

inline Answer Send(const sim::File& file, const Ask& ask) {
    return Finish(Start(file, ask));
}

template <class T>
std::vector<uint8_t> Bytes(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

template <class T>
T As(const Answer& a) {
    T v{};
    std::memcpy(&v, a.out.data(), std::min(a.out.size(), sizeof(T)));
    return v;
}

inline Answer Query(const sim::File& file, ULONG code, ULONG out_length) {
    return Send(file, {code, {}, out_length});
}

template <class T>
Answer Set(const sim::File& file, ULONG code, const T& value) {
    return Send(file, {code, Bytes(value), 0});
}

inline Answer Plain(const sim::File& file, ULONG code) {
    return Send(file, {code, {}, 0});
}

}  // namespace yox::test
