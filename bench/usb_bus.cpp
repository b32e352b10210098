// The USB bus: one bulk transfer's round trip through the instant bus in free mode (the floor
// under every USB transfer the driver makes), and the frame model's delivered rate for
// back-to-back transfers with one outstanding, in virtual time, next to the rate the frame rules
// give.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench.hpp"
#include "floors.hpp"
#include "platform/usb.h"
#include "port_scaling.hpp"
#include "sim/machine/machine.hpp"
#include "sim/usb/frame_rules.hpp"
#include "sim/usb/usb_bus.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;
using devices::Time;

// Bit 7 of a USB endpoint address is the direction, set for in, so 0x81 and 0x01 are the two
// directions of endpoint number 1.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x01;

// A device with one bulk pair that takes every byte sent and always has bytes to give.
class LoopDevice : public devices::UsbDevice {
  public:
    // The packet size goes into the endpoint descriptors low byte first: 0x00, 0x02 is 512 at high
    // speed, and 0x40, 0x00 is 64 otherwise. The bulk-in endpoint stands before the bulk-out one,
    // and Configure depends on that order when it picks pipes by index.
    explicit LoopDevice(devices::Speed speed) : speed_(speed) {
        const uint8_t packet_high = speed == devices::Speed::kHigh ? 0x02 : 0x00;
        const uint8_t packet_low = speed == devices::Speed::kHigh ? 0x00 : 0x40;
        device_ = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x34, 0x12, 0x01, 0x00, 0, 1, 0, 0, 0, 1};
        config_ = {9,  2, 32, 0,        1,       1,          0,           0x80,
                   50, 9, 4,  0,        0,       2,          0xFF,        0,
                   0,  0, 7,  5,        kBulkIn, 2,          packet_low,  packet_high,
                   0,  7, 5,  kBulkOut, 2,       packet_low, packet_high, 0};
        // A run can move 40 MB through the devices, so the record is told not to keep the
        // payloads.
        traffic_.keep_payloads = false;
    }
    devices::Speed BusSpeed() const override { return speed_; }
    std::span<const uint8_t> DeviceDescriptor() const override { return device_; }
    // There is one configuration, index 0; any other index gets an empty span.
    std::span<const uint8_t> ConfigurationDescriptor(uint8_t index) const override {
        return index == 0 ? std::span<const uint8_t>(config_) : std::span<const uint8_t>();
    }
    // Every request succeeds at once, at `now`. A descriptor request is answered by the type in
    // the high byte of wValue: 1 gives the device descriptor, anything else the configuration. The
    // copy is cut to the caller's buffer, so asking for 9 bytes of the configuration gives its
    // first 9. Other requests report 0 bytes.
    devices::ControlResult Control(const devices::SetupPacket& setup, std::span<uint8_t> data,
                                   Time now) override {
        devices::ControlResult r{next_++, devices::Outcome::kOk, 0, now, false};
        if (setup.bRequest == devices::usb::kGetDescriptor) {
            const auto& bytes = setup.wValue >> 8 == 1 ? device_ : config_;
            r.bytes = std::min(bytes.size(), data.size());
            std::memcpy(data.data(), bytes.data(), r.bytes);
        }
        return r;
    }
    // The endpoint is ignored: both directions only need the count of bytes still to move, kept
    // under the id that is returned. The id must be read for the map before it is incremented for
    // the result.
    devices::Submission Submit(uint8_t, size_t length, Time) override {
        lengths_[next_] = length;
        return {next_++, false, devices::Outcome::kOk};
    }
    // Nothing is written to `out`; the bytes only count as given. The device's side of a transfer
    // therefore costs bookkeeping and no copying, in either direction.
    devices::TransferResult Produce(devices::TransferId id, std::span<uint8_t> out, Time) override {
        return Move(id, out.size());
    }
    devices::TransferResult Accept(devices::TransferId id, std::span<const uint8_t> bytes,
                                   Time) override {
        return Move(id, bytes.size());
    }
    void Cancel(devices::TransferId id, Time) override { lengths_.erase(id); }
    // Data is ready whenever it is asked for, so the device has no deadline to report, nothing to
    // do in Advance and no use for the wake callback.
    std::optional<Time> NextDeadline() const override { return std::nullopt; }
    void Advance(Time) override {}
    bool Connected() const override { return true; }
    void Unplug(Time) override {}
    void SetWakeCallback(std::function<void()>) override {}
    devices::FaultPlan& Faults() override { return faults_; }
    const devices::TrafficRecord& Traffic() const override { return traffic_; }
    devices::TrafficRecord& Traffic() override { return traffic_; }

  private:
    // Takes `bytes` off what the transfer has left, stopping at 0 so that the unsigned count can't
    // wrap. For example, 4096 bytes moved 512 at a time are done on the eighth call. A zero-length
    // transfer is done on its first call.
    devices::TransferResult Move(devices::TransferId id, size_t bytes) {
        size_t& left = lengths_[id];
        left -= std::min(left, bytes);
        // Worked out before the erase, because `left` refers into the map entry that the erase
        // destroys.
        const bool done = left == 0;
        if (done) {
            lengths_.erase(id);
        }
        return {bytes, done, devices::Outcome::kOk};
    }

    devices::Speed speed_;
    std::vector<uint8_t> device_;
    std::vector<uint8_t> config_;
    std::map<devices::TransferId, size_t> lengths_;
    // Control requests and bulk transfers draw from this one counter, so no two of them share an
    // id.
    devices::TransferId next_ = 1;
    devices::FaultPlan faults_;
    devices::TrafficRecord traffic_;
};

// The bench plays the function driver: one request and one URB of its own, reused.
struct Sender {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    KEVENT done;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the request any
// further. The IRP stays the bench's own, which is what lets Send reuse it and its owner release
// it with IoFreeIrp.
NTSTATUS NTAPI Done(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<Sender*>(context)->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Turns the asynchronous request into a blocking call. The caller must have initialized the event,
// allocated the IRP and filled in the URB.
void Send(Sender& s, PDEVICE_OBJECT pdo) {
    IoReuseIrp(s.irp, STATUS_SUCCESS);
    // The event is a notification event and stays set after a wait. Without clearing it before the
    // call, the wait below would return at once on the previous transfer's signal.
    KeClearEvent(&s.done);
    // IoReuseIrp has wiped the stack locations, so the next one, which the bus will see as its
    // current one, is filled in again for each send.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = s.urb;
    // The three TRUEs run Done on success, error and cancellation alike. The wait has no timeout,
    // so it relies on Done being called however the request ends.
    IoSetCompletionRoutine(s.irp, Done, &s, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, s.irp);
    KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr);
}

// Selects the device's configuration and returns its bulk-out pipe (and its bulk-in pipe).
USBD_PIPE_HANDLE Configure(PDEVICE_OBJECT pdo, LoopDevice& device, ULONG max_transfer,
                           USBD_PIPE_HANDLE* in = nullptr) {
    const std::span<const uint8_t> bytes = device.ConfigurationDescriptor(0);
    auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, bytes.size(), 'hcnB'));
    std::memcpy(config, bytes.data(), bytes.size());
    // The second entry stays zeroed: its null descriptor ends the list for
    // USBD_CreateConfigurationRequestEx.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    // Looks for interface number 0; each -1 leaves a criterion open.
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(config, config, 0, -1, -1, -1, -1);
    PURB select = USBD_CreateConfigurationRequestEx(config, list);
    // The limits travel inside the select request, so they have to be set before it is sent.
    for (ULONG j = 0; j < list[0].Interface->NumberOfPipes; ++j) {
        list[0].Interface->Pipes[j].MaximumTransferSize = max_transfer;
    }
    Sender s;
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    s.irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
    s.urb = select;
    Send(s, pdo);
    // The bus fills in the pipe handles while it handles the request, so they are read after Send.
    // They are also read before `select` is freed, because Interface points into that URB. Pipes
    // follow the descriptor's endpoint order: 0 is in, 1 is out.
    USBD_PIPE_HANDLE out = list[0].Interface->Pipes[1].PipeHandle;
    if (in != nullptr) {
        *in = list[0].Interface->Pipes[0].PipeHandle;
    }
    IoFreeIrp(s.irp);
    ExFreePool(select);
    ExFreePoolWithTag(config, 'hcnB');
    return out;
}

// On a machine of its own: `rounds` back-to-back bulk-out transfers of `length` bytes; returns
// the time each took, by the kernel's clock.
std::vector<int64_t> BackToBack(kernel::Mode mode, usb::Timing timing, devices::Speed speed,
                                ULONG length, int rounds) {
    std::vector<int64_t> took;
    took.reserve(rounds);
    kernel::Options options;
    options.mode = mode;
    sim::Machine machine(options);
    // The bus is declared after the machine it is built on, so it is destroyed first.
    auto bus = std::make_unique<usb::UsbBus>(machine, usb::BusOptions{.timing = timing});
    auto device = std::make_shared<LoopDevice>(speed);
    PDEVICE_OBJECT pdo = bus->Plug(device);
    // The pipe's limit is never below the transfer length: 64 bytes gives 4096, 65536 gives 65536.
    USBD_PIPE_HANDLE pipe = Configure(pdo, *device, std::max<ULONG>(length, 4096));
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, 'hcnB'));
    // Two requests taken in turn, one outstanding: a request is reused only after the bus has
    // long left the completion of its previous transfer.
    Sender senders[2];
    for (Sender& s : senders) {
        KeInitializeEvent(&s.done, NotificationEvent, FALSE);
        s.irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
        s.urb = static_cast<PURB>(ExAllocatePoolWithTag(
            NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), 'hcnB'));
    }
    for (int i = 0; i < rounds; ++i) {
        Sender& s = senders[i % 2];
        // Built anew each round, since the bus writes its results, such as the length transferred,
        // into the URB. This happens before the clock is read, so the time covers only Send: from
        // preparing the IRP to the waiting thread running again.
        UsbBuildInterruptOrBulkTransferRequest(s.urb,
                                               sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               buffer, nullptr, length, 0, nullptr);
        const int64_t start = kernel::Now();
        Send(s, pdo);
        took.push_back(kernel::Now() - start);
    }
    for (Sender& s : senders) {
        IoFreeIrp(s.irp);
        ExFreePoolWithTag(s.urb, 'hcnB');
    }
    ExFreePoolWithTag(buffer, 'hcnB');
    // The requests, URBs and buffer go back to the kernel before the machine is torn down; only
    // plain numbers leave this function.
    machine.Teardown();
    return took;
}

void InstantRoundTrip() {
    std::vector<int64_t> took =
        BackToBack(kernel::Mode::kFree, usb::Timing::kInstant, devices::Speed::kFull, 64, 20000);
    // Converted to double before dividing, so 25 units become 2.5 us and not 2.
    std::vector<double> us(took.begin(), took.end());
    for (double& t : us) {
        t /= 10.0;  // 100 ns units to microseconds
    }
    bench::Figure("bulk-out 64 B round trip, instant bus, median", bench::Median(us), "us");
    bench::Figure("bulk-out 64 B round trip, instant bus, 99th percentile",
                  bench::Percentile(us, 0.99), "us");
}

void FrameRates() {
    struct Case {
        devices::Speed speed;
        const char* name;
    };
    for (const Case& c :
         {Case{devices::Speed::kFull, "full speed"}, Case{devices::Speed::kHigh, "high speed"}}) {
        const usb::FrameRules& rules = usb::RulesFor(c.speed);
        for (ULONG length : {65536u, 2048u, 64u}) {
            // The largest size needs fewer rounds to move plenty of data: 40 of 65536 bytes are
            // about 2.6 MB, 400 of 2048 about 0.8 MB.
            const int rounds = length == 65536 ? 40 : 400;
            const std::vector<int64_t> took = BackToBack(
                kernel::Mode::kDeterministic, usb::Timing::kFrames, c.speed, length, rounds);
            int64_t total = 0;
            for (int64_t t : took) {
                total += t;
            }
            // The sum holds only the time spent in Send, so plugging and configuring the device
            // don't lower the rate.
            const double measured = double(length) * rounds / (double(total) / kernel::kSecond);
            // The expected rate is one transfer's bytes over the whole frames it occupies. If the
            // rules gave 2 frames of 1 ms for 2048 bytes, that would be 1.024 MB/s.
            const double computed =
                double(length) / (double(usb::BulkRoundFrames(rules, length) * rules.frame_length) /
                                  kernel::kSecond);
            const std::string what = std::string(c.name) + ", " + std::to_string(length) + " B";
            bench::Figure(what + ", delivered", measured / 1e6, "MB/s");
            bench::Figure(what + ", from the frame rules", computed / 1e6, "MB/s");
        }
    }
}

// Many devices at once, the bus alone (this bench plays every function driver): each port's own
// thread sends back-to-back 4096-byte bulk transfers, in or out, with one outstanding.
bench::PortLoad ManyPorts(int ports, bool in, double megabytes) {
    constexpr ULONG kLength = 4096;
    kernel::Options options;
    options.mode = kernel::Mode::kFree;
    sim::Machine machine(options);
    auto bus =
        std::make_unique<usb::UsbBus>(machine, usb::BusOptions{.timing = usb::Timing::kInstant});
    struct Port {
        std::shared_ptr<LoopDevice> device;
        PDEVICE_OBJECT pdo = nullptr;
        USBD_PIPE_HANDLE pipe = nullptr;
    };
    // Sized once and never grown, because the port threads hold references to its elements.
    std::vector<Port> all(static_cast<size_t>(ports));
    for (Port& p : all) {
        p.device = std::make_shared<LoopDevice>(devices::Speed::kFull);
        p.pdo = bus->Plug(p.device);
        USBD_PIPE_HANDLE in_pipe = nullptr;
        const USBD_PIPE_HANDLE out_pipe = Configure(p.pdo, *p.device, kLength, &in_pipe);
        // The direction is settled here by the choice of pipe; the sending loop is the same for
        // both.
        p.pipe = in ? in_pipe : out_pipe;
    }
    // Rounded down to whole transfers, with at least one per port. For 40 MB, 1 port makes 9765
    // rounds, 8 make 1220 each and 64 make 152 each.
    const int rounds = std::max(1, static_cast<int>(megabytes * 1e6 / kLength / ports));
    // The load per port is recomputed from the rounds, so it matches what is really sent: 152
    // rounds are 0.622592 MB, not the 0.625 MB asked for.
    const bench::PortLoad load =
        bench::TimePortLoad(ports, double(rounds) * kLength / 1e6, [&all, rounds] {
            std::vector<PKTHREAD> threads;
            threads.reserve(all.size());
            for (Port& p : all) {
                // `p` is captured by reference and names the vector's element, so it stays valid
                // after the loop moves on. Each thread allocates its own buffer, IRP, URB and
                // event, so the ports share none of these.
                threads.push_back(kernel::StartThread("port", [&p, rounds] {
                    auto* buffer =
                        static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kLength, 'hcnB'));
                    Sender s;
                    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
                    s.irp = IoAllocateIrp(static_cast<CCHAR>(p.pdo->StackSize + 1), FALSE);
                    s.urb = static_cast<PURB>(ExAllocatePoolWithTag(
                        NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), 'hcnB'));
                    for (int i = 0; i < rounds; ++i) {
                        UsbBuildInterruptOrBulkTransferRequest(
                            s.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), p.pipe, buffer,
                            nullptr, kLength, USBD_SHORT_TRANSFER_OK, nullptr);
                        Send(s, p.pdo);
                    }
                    IoFreeIrp(s.irp);
                    ExFreePoolWithTag(s.urb, 'hcnB');
                    ExFreePoolWithTag(buffer, 'hcnB');
                }));
            }
            // Joining every thread makes the measured work last until the slowest port is done,
            // and leaves none sending when the machine is torn down.
            for (PKTHREAD t : threads) {
                kernel::JoinThread(t);
            }
        });
    machine.Teardown();
    return load;
}

// 40 MB in all, shared among the ports.
void PortScaling() {
    // The 40 is the total for a run, not a port's share, so with 8 devices each port gets about 5
    // MB.
    bench::PrintPortScaling("bulk in", "bulk out",
                            [](int ports, bool in) { return ManyPorts(ports, in, 40); });
}

const bench::Register ports("usb: 1, 8 and 64 devices at once, the bus alone (free mode)",
                            PortScaling);
const bench::Register instant("usb: bulk round trip, instant bus (free mode)", InstantRoundTrip);
const bench::Register frames("usb: frame model rate, one transfer outstanding (virtual time)",
                             FrameRates);

}  // namespace
