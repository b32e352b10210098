// The write path: an application streams writes to the port of a CDC modem on the simulated USB
// bus. Free mode against the instant bus (bytes per second and CPU per megabyte, next to the
// floors under them and a pseudo-terminal pair, measured in the same run); virtual time against
// the frame-accurate bus at full and high speed (the delivered rate as a share of the bus's bulk
// payload), with one and with several transfers in flight; and the driver's pool over a long
// stream.
#include <deque>
#include <memory>

#include "bench.hpp"
#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "floors.hpp"
#include "pty_pair.hpp"
#include "sim/app/file.hpp"
#include "sim/devices/basic_side.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/frame_rules.hpp"
#include "sim/usb/usb_bus.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/pool.hpp"

namespace {

using namespace yox;
using Clock = std::chrono::steady_clock;

constexpr double kMB = 1e6;

// Takes every byte and keeps none, so that a long stream costs the model no memory.
class DropSide : public devices::BasicSide {
  public:
    uint64_t taken = 0;
    void OnHostData(std::span<const uint8_t> bytes, devices::Time) override {
        taken += bytes.size();
    }
    size_t TakeDeviceData(std::span<uint8_t>, devices::Time) override { return 0; }
    size_t DeviceDataAvailable(devices::Time) const override { return 0; }
};

struct WorldOptions {
    kernel::Mode mode = kernel::Mode::kFree;
    usb::Timing timing = usb::Timing::kInstant;
    devices::Speed speed = devices::Speed::kFull;
    uint32_t out_transfers = 1;  // YoxDriverOutTransfers
};

// The machine, the driver, the bus and one plain (not framed) modem with its port open.
class World {
  public:
    explicit World(const WorldOptions& o) : machine_(KernelOptions(o)) {
        PDRIVER_OBJECT driver = machine_.LoadDriver(DriverEntry).driver;
        bus_ = std::make_unique<usb::UsbBus>(machine_, usb::BusOptions{.timing = o.timing});
        side_ = std::make_shared<DropSide>();
        devices::CdcModemOptions m;
        m.speed = o.speed;
        m.detail_capabilities = 0;
        m.detail_control_capabilities = 0;
        modem_ = std::make_shared<devices::CdcModem>(m, side_);
        pdo_ = bus_->Plug(modem_);
        bus_->WithDevice(pdo_, [](devices::UsbDevice& d) { d.Traffic().keep_payloads = false; });
        sim::DeviceSetup setup;
        if (o.out_transfers > 1) {
            setup.driver_values.push_back(
                sim::RegistryValue::Dword(u"YoxDriverOutTransfers", o.out_transfers));
        }
        started_ = machine_.Pnp().Plug(driver, pdo_, setup).Started();
        if (started_) {
            sim::OpenResult open = sim::File::Open(u"\\\\.\\COM5");
            started_ = open.status == STATUS_SUCCESS;
            file_ = std::move(open.file);
        }
    }

    ~World() {
        file_.Close();
        machine_.Teardown();
        bus_.reset();
    }

    bool Started() const { return started_; }
    sim::File& File() { return file_; }
    PPORT_EXTENSION Port() const { return PortExtension(gDeviceList->PortDeviceObject); }
    // Bytes the device took since the last call; the model's record of the wire is cleared.
    uint64_t Taken() {
        uint64_t taken = 0;
        bus_->WithDevice(pdo_, [&](devices::UsbDevice& d) {
            taken = side_->taken;
            side_->taken = 0;
            d.Traffic().Clear();
            d.Traffic().keep_payloads = false;
        });
        return taken;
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
    std::shared_ptr<DropSide> side_;
    std::shared_ptr<devices::CdcModem> modem_;
    PDEVICE_OBJECT pdo_ = nullptr;
    sim::File file_;
    bool started_ = false;
};

// Writes `count` writes of `size` bytes, `depth` of them outstanding at a time.
void Stream(sim::File& file, size_t size, uint64_t count, size_t depth) {
    const std::vector<uint8_t> data(size, 0x5A);
    std::deque<std::shared_ptr<sim::Request>> outstanding;
    for (uint64_t i = 0; i < count; ++i) {
        if (outstanding.size() == depth) {
            outstanding.front()->Wait();
            outstanding.pop_front();
        }
        outstanding.push_back(file.StartWrite(data));
    }
    while (!outstanding.empty()) {
        outstanding.front()->Wait();
        outstanding.pop_front();
    }
}

// One bulk-out transfer of `length` bytes sent straight to the bus below the port, waited for
// and sent again: what a transfer costs without the driver around it.
struct RawTransfer {
    static NTSTATUS NTAPI Done(PDEVICE_OBJECT, PIRP, PVOID event) {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // WriteThread's way when `four` is set: notification events, the wait on four of them.
    static double SecondsPerTransfer(PPORT_EXTENSION port, ULONG length, int rounds, bool four) {
        PUSBD_INTERFACE_INFORMATION data = port->pInterfaceInfo[port->ucDataInterface];
        USBD_PIPE_HANDLE pipe = data->Pipes[port->ucBulkOutPipe].PipeHandle;
        PDEVICE_OBJECT lower = port->LowerDeviceObject;
        std::vector<uint8_t> buffer(length, 0x33);
        URB urb{};
        KEVENT events[4];
        PVOID objects[4];
        for (int i = 0; i < 4; ++i) {
            KeInitializeEvent(&events[i], four ? NotificationEvent : SynchronizationEvent, FALSE);
            objects[i] = &events[i];
        }
        KWAIT_BLOCK blocks[4];
        PKEVENT done = &events[four ? 2 : 0];
        PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            RtlZeroMemory(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
            urb.UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
            urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            urb.UrbBulkOrInterruptTransfer.PipeHandle = pipe;
            urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer.data();
            urb.UrbBulkOrInterruptTransfer.TransferBufferLength = length;
            IoReuseIrp(irp, STATUS_SUCCESS);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = &urb;
            IoSetCompletionRoutine(irp, Done, done, TRUE, TRUE, TRUE);
            IoCallDriver(lower, irp);
            if (four) {
                KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         blocks);
                KeClearEvent(done);
            } else {
                KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
            }
        }
        const double seconds = bench::SecondsSince(start) / rounds;
        IoFreeIrp(irp);
        return seconds;
    }
};

NTSTATUS NTAPI CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

double IrpRoundTripSeconds() {
    constexpr int kRounds = 100000;
    PDRIVER_OBJECT driver = kernel::CreateDriverObject(u"\\Driver\\bench_floor");
    for (auto& f : driver->MajorFunction) {
        f = CompleteAtOnce;
    }
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
        IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(device, irp);
        IoFreeIrp(irp);
    }
    const double seconds = bench::SecondsSince(start) / kRounds;
    IoDeleteDevice(device);
    kernel::DeleteDriverObject(driver);
    return seconds;
}

void FreeModeThroughput() {
    World w({});
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    const double handoff = bench::Median(bench::OneWayHandoffSamples());
    const double irp = IrpRoundTripSeconds();
    const double transfer = RawTransfer::SecondsPerTransfer(w.Port(), 2048, 20000, false);
    const double transfer4 = RawTransfer::SecondsPerTransfer(w.Port(), 2048, 20000, true);
    bench::Figure("floor: one-way event handoff", handoff * 1e6, "us");
    bench::Figure("floor: IRP round trip, one device object", irp * 1e6, "us");
    bench::Figure("floor: one 2048-byte USB transfer, sent and waited for", transfer * 1e6, "us");
    bench::Figure("floor: the same, waited for among four events", transfer4 * 1e6, "us");
    bench::Figure("floor: 2048-byte transfers back to back", 2048 / transfer / kMB, "MB/s");
    w.Taken();
    const size_t unit = w.Port()->ulWriteUnit;

    struct Size {
        size_t bytes;
        uint64_t count;
    };
    for (const Size s : {Size{1, 100000}, Size{64, 100000}, Size{2048, 50000}, Size{65536, 2000}}) {
        const double cpu = bench::CpuSeconds();
        const auto start = Clock::now();
        Stream(w.File(), s.bytes, s.count, 4);
        const double seconds = bench::SecondsSince(start);
        const double cpu_seconds = bench::CpuSeconds() - cpu;
        const double bytes = static_cast<double>(s.bytes * s.count);
        const std::string what = std::to_string(s.bytes) + "-byte writes";
        bench::Figure(what + ": rate", bytes / seconds / kMB, "MB/s");
        bench::Figure(what + ": writes per second", static_cast<double>(s.count) / seconds, "/s");
        bench::Figure(what + ": CPU per MB (every thread)", cpu_seconds / (bytes / kMB) * 1e3,
                      "ms");
        const uint64_t transfers = s.count * ((s.bytes + unit - 1) / unit);
        bench::Figure(what + ": time per transfer", seconds / static_cast<double>(transfers) * 1e6,
                      "us");
        if (w.Taken() != s.bytes * s.count) {
            std::printf("  the device did not receive every byte\n");
        }
    }
    bench::Figure("target for 65536-byte writes: 4 x 53,248,000 B/s", 4 * 53.248, "MB/s");
}

// Four transfers in flight, next to a pseudo-terminal pair pumped with the same writes in the
// same run.
void FreeModeAgainstAPtyPair() {
    WorldOptions o;
    o.out_transfers = 4;
    World w(o);
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    struct Size {
        size_t bytes;
        uint64_t count;
    };
    for (const Size s : {Size{2048, 50000}, Size{65536, 2000}}) {
        const auto start = Clock::now();
        Stream(w.File(), s.bytes, s.count, 4);
        const double rate = static_cast<double>(s.bytes * s.count) / bench::SecondsSince(start);
        const double pty = bench::PtyPairRate(s.bytes, s.bytes * s.count);
        const std::string what = std::to_string(s.bytes) + "-byte writes, 4 in flight";
        bench::Figure(what + ": rate", rate / kMB, "MB/s");
        bench::Figure(what + ": a pty pair, same writes", pty / kMB, "MB/s");
        bench::Figure(what + ": port / pty pair", pty > 0 ? rate / pty : 0, "x");
        if (w.Taken() != s.bytes * s.count) {
            std::printf("  the device did not receive every byte\n");
        }
    }
}

// Delivered rates in virtual time as a share of the bus's bulk payload (the frame rules' own
// figure), with 1, 4 and, at high speed, 8 transfers in flight.
void VirtualTimeRate() {
    for (devices::Speed speed : {devices::Speed::kFull, devices::Speed::kHigh}) {
        const usb::FrameRules& rules = usb::RulesFor(speed);
        const char* name = speed == devices::Speed::kFull ? "full speed" : "high speed";
        const double payload = usb::BulkPayloadRate(rules);
        bench::Figure(std::string(name) + ": bulk payload of the bus (the anchor)", payload / kMB,
                      "MB/s");
        struct Size {
            size_t bytes;
            uint64_t count;
        };
        std::vector<uint32_t> depths = {1, 4};
        if (speed == devices::Speed::kHigh) {
            depths.push_back(8);
        }
        for (uint32_t k : depths) {
            for (const Size s : {Size{64, 400}, Size{2048, 200}, Size{65536, 16}}) {
                WorldOptions o;
                o.mode = kernel::Mode::kDeterministic;
                o.timing = usb::Timing::kFrames;
                o.speed = speed;
                o.out_transfers = k;
                World w(o);
                if (!w.Started()) {
                    std::printf("  the port did not open\n");
                    return;
                }
                const int64_t start = kernel::Now();
                Stream(w.File(), s.bytes, s.count, 4);
                const double seconds = static_cast<double>(kernel::Now() - start) /
                                       static_cast<double>(kernel::kSecond);
                const double rate = static_cast<double>(s.bytes * s.count) / seconds;
                const std::string what = std::string(name) + ", " + std::to_string(s.bytes) +
                                         "-byte writes, " + std::to_string(k) + " in flight";
                bench::Figure(what + ": delivered", rate / kMB, "MB/s");
                bench::Figure(what + ": of the bus payload", 100 * rate / payload, "%");
            }
        }
    }
}

void PoolOverALongStream() {
    WorldOptions o;
    o.mode = kernel::Mode::kDeterministic;
    World w(o);
    if (!w.Started()) {
        std::printf("  the port did not open\n");
        return;
    }
    Stream(w.File(), 1000, 100, 4);
    size_t low = SIZE_MAX;
    size_t high = 0;
    for (int round = 0; round < 50; ++round) {
        Stream(w.File(), 1000 + 97 * static_cast<size_t>(round), 200, 4);
        const size_t live = kernel::GetPoolStats(YOX_POOL_TAG).live_bytes;
        low = std::min(low, live);
        high = std::max(high, live);
    }
    bench::Figure("driver pool between rounds of a 10,000-write stream, lowest", low / 1e3, "kB");
    bench::Figure("driver pool between rounds of a 10,000-write stream, highest", high / 1e3, "kB");
}

const bench::Register r1("write: throughput (free mode, instant bus)", FreeModeThroughput);
const bench::Register r2("write: delivered rate (virtual time, frame-accurate bus)",
                         VirtualTimeRate);
const bench::Register r3("write: driver pool over a long stream", PoolOverALongStream);
const bench::Register r4("write: four transfers in flight next to a pty pair (free mode)",
                         FreeModeAgainstAPtyPair);

}  // namespace
