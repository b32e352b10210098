// The read path: a device streams to an application reading the port of a bulk-only device on the
// simulated USB bus. Free mode against the instant bus: bytes per second and CPU per megabyte by
// read size, and the latency from the bus completing a bulk-in transfer to the application's read
// completing, next to the one-way handoff floor measured in the same run. Virtual time against
// the frame-accurate bus at full and high speed: the sustained rate as a share of the bus's bulk
// payload, with one and with several bulk-in transfers in flight. And the driver's pool over a
// long stream.
#include <atomic>
#include <memory>
#include <optional>

#include "bench.hpp"
#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "floors.hpp"
#include "pty_pair.hpp"
#include "sim/app/file.hpp"
#include "sim/devices/basic_side.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/frame_rules.hpp"
#include "sim/usb/usb_bus.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/pool.hpp"

namespace {

using namespace yox;
using Clock = std::chrono::steady_clock;

constexpr double kMB = 1e6;

int64_t NowNs() {
    return Clock::now().time_since_epoch().count();
}

// Gives the host a byte stream without keeping it: an endless counting pattern, or, when
// metered, only the bytes it was allowed, stamping the moment it gives them.
class StreamSide : public devices::BasicSide {
  public:
    explicit StreamSide(bool metered) : metered_(metered) {}

    void Allow(size_t bytes) { allowed_ += bytes; }
    int64_t GivenAtNs() const { return given_at_.load(); }
    uint64_t Given() const { return given_; }
    uint64_t Taken() const { return taken_.load(); }

    void OnHostData(std::span<const uint8_t> bytes, devices::Time) override {
        taken_ += bytes.size();
    }
    size_t TakeDeviceData(std::span<uint8_t> out, devices::Time) override {
        size_t n = out.size();
        if (metered_) {
            n = std::min(n, allowed_);
            allowed_ -= n;
        }
        for (size_t i = 0; i < n; ++i) {
            out[i] = static_cast<uint8_t>(given_ + i);
        }
        given_ += n;
        if (n > 0) {
            given_at_ = NowNs();
        }
        return n;
    }
    size_t DeviceDataAvailable(devices::Time) const override {
        return metered_ ? allowed_ : SIZE_MAX / 2;
    }

  private:
    bool metered_;
    size_t allowed_ = 0;
    uint64_t given_ = 0;
    std::atomic<int64_t> given_at_{0};
    std::atomic<uint64_t> taken_{0};
};

struct WorldOptions {
    kernel::Mode mode = kernel::Mode::kFree;
    usb::Timing timing = usb::Timing::kInstant;
    devices::Speed speed = devices::Speed::kFull;
    bool metered = false;
    bool open = true;
    std::optional<uint32_t> in_transfers;   // YoxDriverInTransfers
    std::optional<uint32_t> out_transfers;  // YoxDriverOutTransfers
    std::optional<uint32_t> max_pipe;       // YoxDriverMaxPipeXferSize
    std::optional<uint32_t> l2_buffers;     // YoxDriverL2Buffers
};

sim::DeviceSetup SetupFor(const WorldOptions& o) {
    sim::DeviceSetup setup;
    setup.max_pipe_xfer_size = o.max_pipe;
    setup.l2_buffers = o.l2_buffers;
    if (o.in_transfers) {
        setup.driver_values.push_back(
            sim::RegistryValue::Dword(u"YoxDriverInTransfers", *o.in_transfers));
    }
    if (o.out_transfers) {
        setup.driver_values.push_back(
            sim::RegistryValue::Dword(u"YoxDriverOutTransfers", *o.out_transfers));
    }
    return setup;
}

// The machine, the driver, the bus and one bulk-only device with its port open.
class World {
  public:
    explicit World(const WorldOptions& o) : machine_(KernelOptions(o)) {
        PDRIVER_OBJECT driver = machine_.LoadDriver(DriverEntry).driver;
        usb::BusOptions bus_options;
        bus_options.timing = o.timing;
        bus_ = std::make_unique<usb::UsbBus>(machine_, bus_options);
        side_ = std::make_shared<StreamSide>(o.metered);
        devices::BulkDiagOptions d;
        d.speed = o.speed;
        pdo_ = bus_->Plug(std::make_shared<devices::BulkDiagDevice>(d, side_));
        bus_->WithDevice(pdo_,
                         [](devices::UsbDevice& dev) { dev.Traffic().keep_payloads = false; });
        started_ = machine_.Pnp().Plug(driver, pdo_, SetupFor(o)).Started();
        if (started_ && o.open) {
            Open();
        }
    }

    void Open() {
        sim::OpenResult open = sim::File::Open(u"\\\\.\\COM5");
        started_ = open.status == STATUS_SUCCESS;
        file_ = std::move(open.file);
    }

    ~World() { machine_.Teardown(); }

    bool Started() const { return started_; }
    sim::File& File() { return file_; }
    StreamSide& Side() { return *side_; }
    PPORT_EXTENSION Port() const { return PortExtension(gDeviceList->PortDeviceObject); }
    // The device may give `bytes` more; the bus looks again.
    void Allow(size_t bytes) {
        bus_->WithDevice(pdo_, [&](devices::UsbDevice& dev) {
            side_->Allow(bytes);
            static_cast<devices::DataSideDevice&>(dev).DataSideChanged(kernel::Now());
        });
    }
    void ClearTraffic() {
        bus_->WithDevice(pdo_, [](devices::UsbDevice& dev) {
            dev.Traffic().Clear();
            dev.Traffic().keep_payloads = false;
        });
    }

  private:
    static kernel::Options KernelOptions(const WorldOptions& o) {
        kernel::Options k;
        k.mode = o.mode;
        k.time_budget = 24 * 3600LL * kernel::kSecond;
        return k;
    }

    sim::Machine machine_;
    std::unique_ptr<usb::UsbBus> bus_;
    std::shared_ptr<StreamSide> side_;
    PDEVICE_OBJECT pdo_ = nullptr;
    sim::File file_;
    bool started_ = false;
};

// Reads `count` reads of `size` bytes one after the other; the bytes read.
uint64_t ReadStream(sim::File& file, size_t size, uint64_t count) {
    std::vector<uint8_t> buffer(size);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        bytes += file.Read(buffer).information;
    }
    return bytes;
}

// Bulk-in transfers of `length` bytes sent straight to the bus below the port, each waited for
// before the next: what one transfer outstanding costs without the driver around it.
double RawInTransferSeconds(PPORT_EXTENSION port, ULONG length, int rounds) {
    PUSBD_INTERFACE_INFORMATION data = port->pInterfaceInfo[port->ucDataInterface];
    USBD_PIPE_HANDLE pipe = data->Pipes[port->ucBulkInPipe].PipeHandle;
    PDEVICE_OBJECT lower = port->LowerDeviceObject;
    std::vector<uint8_t> buffer(length);
    URB urb{};
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    auto complete = [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    };
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        RtlZeroMemory(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        urb.UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb.UrbBulkOrInterruptTransfer.PipeHandle = pipe;
        urb.UrbBulkOrInterruptTransfer.TransferFlags =
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer.data();
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = length;
        IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        IoSetCompletionRoutine(irp, complete, &done, TRUE, TRUE, TRUE);
        IoCallDriver(lower, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const double seconds = bench::SecondsSince(start) / rounds;
    IoFreeIrp(irp);
    return seconds;
}

void FreeModeThroughput() {
    WorldOptions o;
    o.open = false;
    World w(o);
    if (!w.Started()) {
        std::printf("  the device did not start\n");
        return;
    }
    const ULONG transfer = w.Port()->MaxPipeXferSize;
    const double raw = RawInTransferSeconds(w.Port(), transfer, 20000);
    bench::Figure("floor: one " + std::to_string(transfer) + "-byte bulk-in transfer, waited for",
                  raw * 1e6, "us");
    bench::Figure("floor: such transfers back to back (one outstanding)", transfer / raw / kMB,
                  "MB/s");
    w.Open();
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    struct Size {
        size_t bytes;
        uint64_t count;
    };
    for (const Size s : {Size{1, 200000}, Size{64, 200000}, Size{2048, 50000}, Size{65536, 2000}}) {
        ReadStream(w.File(), s.bytes, s.count / 20);  // the same state for every size
        const double cpu = bench::CpuSeconds();
        const auto start = Clock::now();
        const uint64_t bytes = ReadStream(w.File(), s.bytes, s.count);
        const double seconds = bench::SecondsSince(start);
        const double cpu_seconds = bench::CpuSeconds() - cpu;
        const std::string what = std::to_string(s.bytes) + "-byte reads";
        bench::Figure(what + ": rate", static_cast<double>(bytes) / seconds / kMB, "MB/s");
        bench::Figure(what + ": reads per second", static_cast<double>(s.count) / seconds, "/s");
        bench::Figure(what + ": CPU per MB (every thread)",
                      cpu_seconds / (static_cast<double>(bytes) / kMB) * 1e3, "ms");
        w.ClearTraffic();
    }
    bench::Figure("target for 65536-byte reads: 4 x 53,248,000 B/s", 4 * 53.248, "MB/s");
}

// 65536-byte reads with four bulk-in transfers in flight, next to a pseudo-terminal pair
// pumped in the same run.
void FreeModeSeveralInFlight() {
    WorldOptions o;
    o.in_transfers = 4;
    World w(o);
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    constexpr uint64_t kReads = 2000;
    ReadStream(w.File(), 65536, kReads / 20);
    const auto start = Clock::now();
    const uint64_t bytes = ReadStream(w.File(), 65536, kReads);
    const double rate = static_cast<double>(bytes) / bench::SecondsSince(start);
    const double pty = bench::PtyPairRate(65536, bytes);
    bench::Figure("65536-byte reads, 4 transfers in flight: rate", rate / kMB, "MB/s");
    bench::Figure("anchor: pseudo-terminal pair, 65536-byte blocks, same run", pty / kMB, "MB/s");
    if (pty > 0) {
        bench::Figure("4 in flight / pseudo-terminal pair", rate / pty, "x");
    }
}

// A read waits; the device is then allowed 64 bytes, which the bus moves at once. From the
// moment the device gave them (the bus completes the transfer right after) to the moment the
// application's read is complete.
void FreeModeLatency() {
    WorldOptions o;
    o.metered = true;
    World w(o);
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    // The floor is bimodal: a hot ping-pong keeps both threads on their processors, an idle
    // waiter has to be woken. Both are printed, and the ratio to each.
    const double hot = bench::Median(bench::OneWayHandoffSamples());
    const double cold = bench::Median(bench::OneWayHandoffSamples(2000, 200));
    constexpr int kRounds = 5000;
    constexpr size_t kBytes = 64;
    // Back to back, as the floor is measured; and with the driver's threads gone idle first, as
    // a read that waits for the device finds them.
    for (const bool idle : {false, true}) {
        std::vector<double> samples;
        samples.reserve(kRounds);
        for (int i = 0; i < kRounds; ++i) {
            auto read = w.File().StartRead(kBytes);
            if (idle) {
                kernel::Sleep(200 * 10);  // 200 us
            }
            w.Allow(kBytes);
            read->Wait();
            const int64_t done = NowNs();
            samples.push_back(static_cast<double>(done - w.Side().GivenAtNs()));
        }
        const double median = bench::Median(samples) / 1e9;
        const std::string what =
            std::string("transfer complete to read complete") + (idle ? ", threads idle" : "");
        bench::Figure(what + ", median", median * 1e6, "us");
        bench::Figure(what + ", 99th percentile", bench::Percentile(samples, 0.99) / 1e3, "us");
        bench::Figure(what + ", median / hot floor (target at most 5)", median / hot, "x");
        bench::Figure(what + ", median / cold floor (target at most 5)", median / cold, "x");
        bench::Figure(what + ", median / four hot hand-offs (target at most 2)", median / (4 * hot),
                      "x");
    }
    bench::Figure("floor: one-way event handoff, hot ping-pong, median", hot * 1e6, "us");
    bench::Figure("floor: one-way event handoff, waiter idle first, median", cold * 1e6, "us");
}

struct RateCase {
    devices::Speed speed;
    uint32_t in_transfers;
    uint32_t transfer;  // YoxDriverMaxPipeXferSize
    const char* target;
};

// Virtual seconds of `count` 65536-byte reads after a warm-up: bytes per second.
double ReadRate(World& w, uint64_t count) {
    ReadStream(w.File(), 65536, 4);
    const int64_t start = kernel::Now();
    const uint64_t bytes = ReadStream(w.File(), 65536, count);
    return static_cast<double>(bytes) /
           (static_cast<double>(kernel::Now() - start) / static_cast<double>(kernel::kSecond));
}

void VirtualTimeRate() {
    const RateCase cases[] = {
        {devices::Speed::kFull, 1, 2048, "one in flight, as specified"},
        {devices::Speed::kFull, 4, 2048, "target at least 98"},
        {devices::Speed::kHigh, 1, 2048, "one in flight, as specified"},
        {devices::Speed::kHigh, 8, 4096, "target at least 90"},
    };
    for (const RateCase& c : cases) {
        const usb::FrameRules& rules = usb::RulesFor(c.speed);
        const char* name = c.speed == devices::Speed::kFull ? "full speed" : "high speed";
        WorldOptions o;
        o.mode = kernel::Mode::kDeterministic;
        o.timing = usb::Timing::kFrames;
        o.speed = c.speed;
        o.in_transfers = c.in_transfers;
        o.max_pipe = c.transfer;
        o.l2_buffers = 16;
        World w(o);
        if (!w.Started()) {
            std::printf("  the port did not open\n");
            return;
        }
        const double rate = ReadRate(w, c.speed == devices::Speed::kFull ? 40 : 400);
        const std::string what = std::string(name) + ", " + std::to_string(c.transfer) +
                                 "-byte transfers, " + std::to_string(c.in_transfers) +
                                 " in flight";
        bench::Figure(what + ": delivered", rate / kMB, "MB/s");
        bench::Figure(what + ": / bus payload (" + c.target + ")",
                      100 * rate / usb::BulkPayloadRate(rules), "%");
    }
    for (devices::Speed speed : {devices::Speed::kFull, devices::Speed::kHigh}) {
        bench::Figure(std::string("anchor: ") + (speed == devices::Speed::kFull ? "full" : "high") +
                          "-speed bulk payload of the bus",
                      usb::BulkPayloadRate(usb::RulesFor(speed)) / kMB, "MB/s");
    }
}

// Both directions at once on full speed, unframed: this thread reads while another writes
// 65536-byte blocks, four transfers in flight each way where the driver has them.
void VirtualTimeBothWays() {
    WorldOptions o;
    o.mode = kernel::Mode::kDeterministic;
    o.timing = usb::Timing::kFrames;
    o.in_transfers = 4;
    o.out_transfers = 4;
    World w(o);
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    ReadStream(w.File(), 65536, 2);
    std::atomic<bool> reading{true};
    const int64_t start = kernel::Now();
    PKTHREAD writer = kernel::StartThread("writer", [&] {
        std::vector<uint8_t> block(65536, 0x33);
        while (reading.load()) {
            w.File().Write(block);
        }
    });
    // Counted on the wire, by the device, over the same window: what the ring held before the
    // window and the write still running after it do not count.
    const uint64_t given = w.Side().Given();
    const uint64_t taken = w.Side().Taken();
    ReadStream(w.File(), 65536, 40);
    const double seconds =
        static_cast<double>(kernel::Now() - start) / static_cast<double>(kernel::kSecond);
    const double in = static_cast<double>(w.Side().Given() - given) / seconds;
    const double out = static_cast<double>(w.Side().Taken() - taken) / seconds;
    reading = false;
    kernel::JoinThread(writer);
    const double payload = usb::BulkPayloadRate(usb::RulesFor(devices::Speed::kFull));
    bench::Figure("full speed both ways, 4 in flight: read", in / kMB, "MB/s");
    bench::Figure("full speed both ways, 4 in flight: written", out / kMB, "MB/s");
    bench::Figure("full speed both ways: sum / bus payload (target at least 95)",
                  100 * (in + out) / payload, "%");
}

void PoolOverALongStream() {
    WorldOptions o;
    o.mode = kernel::Mode::kDeterministic;
    World w(o);
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    ReadStream(w.File(), 1000, 100);
    size_t low = SIZE_MAX;
    size_t high = 0;
    const uint64_t allocations = kernel::GetPoolStats(YOX_POOL_TAG).allocations;
    uint64_t moved = 0;
    for (int round = 0; round < 50; ++round) {
        moved += ReadStream(w.File(), 1000 + 97 * static_cast<size_t>(round), 200);
        w.ClearTraffic();
        const size_t live = kernel::GetPoolStats(YOX_POOL_TAG).live_bytes;
        low = std::min(low, live);
        high = std::max(high, live);
    }
    bench::Figure("driver pool between rounds of a 10,000-read stream, lowest", low / 1e3, "kB");
    bench::Figure("driver pool between rounds of a 10,000-read stream, highest", high / 1e3, "kB");
    const uint64_t made = kernel::GetPoolStats(YOX_POOL_TAG).allocations - allocations;
    bench::Figure("driver pool allocations per MB moved",
                  static_cast<double>(made) / (static_cast<double>(moved) / kMB), "/MB");
}

const bench::Register r1("read: throughput (free mode, instant bus)", FreeModeThroughput);
const bench::Register r2("read: latency (free mode, instant bus)", FreeModeLatency);
const bench::Register r3("read: delivered rate against the bus payload (virtual time, frames)",
                         VirtualTimeRate);
const bench::Register r4("read: driver pool over a long stream", PoolOverALongStream);
const bench::Register r5("read: 4 transfers in flight against a pseudo-terminal pair (free mode)",
                         FreeModeSeveralInFlight);
const bench::Register r6("read+write: both directions at once (virtual time, frame-accurate bus)",
                         VirtualTimeBothWays);

}  // namespace
