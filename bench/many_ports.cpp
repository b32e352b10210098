// Many ports at once, the driver and the world together: 1, 8 and 64 bulk-only diagnostic
// devices on one instant bus in free mode, ports COM10 upwards, each port open and streamed by an
// application thread of its own with 4096-byte reads (the device a source that always has data)
// or 4096-byte writes (the device a sink that keeps nothing), one request outstanding, the same
// bytes per port at every port count. The driver's transfers are 4096 bytes too, so that a
// megabyte costs the bus as many transfers as in the bus-alone benchmark.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.hpp"
#include "core/driver_entry.h"
#include "port_scaling.hpp"
#include "sim/app/file.hpp"
#include "sim/devices/basic_side.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/usb_bus.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;

constexpr size_t kRequest = 4096;
constexpr int kFirstPort = 10;
// Per port, at every port count: 64 ports move 64 times as much as one.
constexpr uint64_t kRequestsPerPort = 1024;  // 4 MiB
constexpr double kMegabytesPerPort = double(kRequestsPerPort * kRequest) / 1e6;

// Always has bytes to give; takes every byte and keeps none, so a long stream costs no memory.
class EndlessSide : public devices::BasicSide {
  public:
    uint64_t Taken() const { return taken_.load(std::memory_order_relaxed); }

    void OnHostData(std::span<const uint8_t> bytes, devices::Time) override {
        taken_.fetch_add(bytes.size(), std::memory_order_relaxed);
    }
    size_t TakeDeviceData(std::span<uint8_t> out, devices::Time) override {
        std::memset(out.data(), 0x5A, out.size());
        return out.size();
    }
    size_t DeviceDataAvailable(devices::Time) const override { return SIZE_MAX / 2; }

  private:
    std::atomic<uint64_t> taken_{0};
};

std::u16string PortName(int index) {
    const std::string name = "COM" + std::to_string(kFirstPort + index);
    return {name.begin(), name.end()};
}

// The machine, the driver, the bus and `ports` devices, each with its port open.
class ManyPortsWorld {
  public:
    explicit ManyPortsWorld(int ports) : machine_(KernelOptions()) {
        PDRIVER_OBJECT driver = machine_.LoadDriver(DriverEntry).driver;
        bus_ = std::make_unique<usb::UsbBus>(machine_,
                                             usb::BusOptions{.timing = usb::Timing::kInstant});
        for (int i = 0; i < ports && started_; ++i) {
            auto side = std::make_shared<EndlessSide>();
            PDEVICE_OBJECT pdo = bus_->Plug(
                std::make_shared<devices::BulkDiagDevice>(devices::BulkDiagOptions{}, side));
            bus_->WithDevice(pdo, [](devices::UsbDevice& d) { d.Traffic().keep_payloads = false; });
            sim::DeviceSetup setup;
            setup.port_name = PortName(i);
            setup.max_pipe_xfer_size = kRequest;
            started_ = machine_.Pnp().Plug(driver, pdo, setup).Started();
            sim::OpenResult open = sim::File::Open(u"\\\\.\\" + *setup.port_name);
            started_ = started_ && open.status == STATUS_SUCCESS;
            sides_.push_back(side);
            files_.push_back(std::move(open.file));
        }
    }

    ~ManyPortsWorld() {
        files_.clear();  // closed while the kernel still runs
        machine_.Teardown();
        bus_.reset();  // its threads end with the machine's teardown
    }

    bool Started() const { return started_; }
    std::vector<sim::File>& Files() { return files_; }
    uint64_t Taken() const {
        uint64_t taken = 0;
        for (const auto& side : sides_) {
            taken += side->Taken();
        }
        return taken;
    }

  private:
    static kernel::Options KernelOptions() {
        kernel::Options k;
        k.mode = kernel::Mode::kFree;
        k.time_budget = 24 * 3600LL * kernel::kSecond;
        return k;
    }

    sim::Machine machine_;
    std::unique_ptr<usb::UsbBus> bus_;
    std::vector<std::shared_ptr<EndlessSide>> sides_;
    std::vector<sim::File> files_;
    bool started_ = true;
};

// Moves `bytes` through the port one request at a time; false if a request fails or stalls.
bool StreamPort(sim::File& file, bool in, uint64_t bytes) {
    std::vector<uint8_t> buffer(kRequest, 0x5A);
    for (uint64_t moved = 0; moved < bytes;) {
        const sim::IoResult r = in ? file.Read(buffer) : file.Write(buffer);
        if (!r.Succeeded() || r.information == 0) {
            return false;
        }
        moved += r.information;
    }
    return true;
}

// One round: every port's application thread moves its bytes, all at once.
bench::PortLoad StreamRound(ManyPortsWorld& w, int ports, bool in) {
    std::atomic<int> failed{0};
    const uint64_t taken_before = w.Taken();
    const bench::PortLoad load = bench::TimePortLoad(ports, kMegabytesPerPort, [&] {
        std::vector<PKTHREAD> threads;
        threads.reserve(w.Files().size());
        for (sim::File& f : w.Files()) {
            threads.push_back(kernel::StartThread("application", [&f, &failed, in] {
                if (!StreamPort(f, in, kRequestsPerPort * kRequest)) {
                    failed.fetch_add(1);
                }
            }));
        }
        for (PKTHREAD t : threads) {
            kernel::JoinThread(t);
        }
    });
    if (failed.load() > 0) {
        std::printf("  %d port(s) failed a request\n", failed.load());
    }
    if (!in && w.Taken() - taken_before != kRequestsPerPort * kRequest * uint64_t(ports)) {
        std::printf("  the devices did not receive every byte\n");
    }
    return load;
}

// A round with few ports lasts a fraction of a second, where a stray descheduling on a loaded
// machine shows: those are run five times in the same world and the round of median CPU per MB
// is kept. 64 ports stream for seconds in one round.
bench::PortLoad ManyPorts(int ports, bool in) {
    ManyPortsWorld w(ports);
    if (!w.Started()) {
        std::printf("  a port did not open\n");
        return {0, 0};
    }
    if (in) {
        // The clock starts on a running stream, not on what the driver read ahead at the open.
        for (sim::File& f : w.Files()) {
            StreamPort(f, true, 16 * kRequest);
        }
    }
    const int rounds = ports < 64 ? 5 : 1;
    std::vector<bench::PortLoad> loads;
    loads.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        loads.push_back(StreamRound(w, ports, in));
    }
    std::sort(loads.begin(), loads.end(), [](const bench::PortLoad& a, const bench::PortLoad& b) {
        return a.cpu_per_mb < b.cpu_per_mb;
    });
    return loads[loads.size() / 2];
}

void PortScaling() {
    bench::Figure("bytes streamed per port, at every port count", kMegabytesPerPort, "MB");
    bench::PrintPortScaling("reads", "writes", ManyPorts);
}

const bench::Register ports(
    "ports: 1, 8 and 64 ports open at once, driver and world (free mode, instant bus)",
    PortScaling);

}  // namespace
