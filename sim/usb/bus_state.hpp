// The bus's own records: the devices on it, their pipes, and every URB it holds from the
// dispatch that accepts it until its IRP is completed. Each device is guarded by its own lock
// (BusDevice::lock), and its model is only called under it, so that a submission on one device
// never waits for the host controller's work on another; Bus::lock guards only what the devices
// share (the list of devices, the reports to the PnP manager, the stop). A device's lock may be
// held when the bus lock is taken, never the reverse.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "platform/usb.h"
#include "sim/devices/usb_device.hpp"
#include "sim/pnp/pdo_answers.hpp"
#include "sim/pnp/pnp_manager.hpp"
#include "sim/usb/frame_rules.hpp"
#include "sim/usb/usb_bus.hpp"
#include "sim/usb/usbd_status.hpp"

namespace yox::usb::detail {

using devices::Time;

struct Bus;
struct BusDevice;
struct Pipe;

// A URB the bus holds. Once finished, its result is final and it waits in BusDevice::finishing
// until visible_at, when the host controller takes its cancel routine back and completes it.
struct HeldUrb {
    virtual ~HeldUrb() = default;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    BusDevice* device = nullptr;
    bool cancellable = false;       // it has our cancel routine while held
    bool cancel_requested = false;  // set by the cancel routine; the IRP is then ours to end
    UrbResult result;
    Time visible_at = 0;
};

struct DataTransfer final : HeldUrb {
    Pipe* pipe = nullptr;
    devices::TransferId id = 0;
    std::span<uint8_t> buffer;
    size_t moved = 0;
    bool short_ok = false;
    int64_t start_frame = 0;  // frames: the first frame it may use
    bool parked = false;      // the device said "not now": wait for a kick or its deadline
};

struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    uint8_t interface_number = 0;
    uint8_t endpoint = 0;  // bEndpointAddress; bit 7 is the direction, whatever the URB says
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t max_packet = 0;
    uint32_t period = 1;  // interrupt: (micro)frames between polls
    ULONG max_transfer = 0;
    std::deque<std::unique_ptr<DataTransfer>> queue;  // submission order; the head is served
    // Out pipes: a transfer that ended failed or short halts the pipe, as a host controller halts
    // at the failed descriptor, so that no later data reaches the device out of order: what is
    // queued behind it ends at once with USBD_STATUS_ENDPOINT_HALTED, and so does what is sent
    // with another request until the pipe is reset or aborted. The client sending that same
    // request again lifts it too, so a client with one transfer at a time goes on as before.
    bool halted = false;
    PIRP halted_by = nullptr;

    bool In() const { return (endpoint & 0x80) != 0; }
};

// A select-configuration or select-interface request, checked at dispatch and carried out when
// the device has accepted its standard requests.
struct PlannedPipe {
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t max_packet = 0;
    uint8_t interval = 0;
    uint32_t period = 1;
    ULONG max_transfer = 0;
};
struct PlannedInterface {
    PUSBD_INTERFACE_INFORMATION info = nullptr;  // inside the URB, written at completion
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interface_class = 0;
    uint8_t interface_subclass = 0;
    uint8_t interface_protocol = 0;
    std::vector<PlannedPipe> pipes;
};
struct ConfigurationPlan {
    uint8_t value = 0;  // 0: unconfigure
    std::vector<PlannedInterface> interfaces;
};

enum class ControlEffect : uint8_t { kNone, kConfigure, kSelectInterface };

// A request on the default pipe: one or more setup packets sent in turn (only the last has a
// data stage). Requests on one device's default pipe run one at a time, in order.
struct ControlJob final : HeldUrb {
    std::vector<devices::SetupPacket> stages;
    size_t stage = 0;
    std::span<uint8_t> data;      // the data stage of the last setup
    bool reports_length = false;  // TransferBufferLength becomes the bytes moved
    ControlEffect effect = ControlEffect::kNone;
    ConfigurationPlan plan;
    // The stage at the device.
    bool issued = false;
    devices::ControlResult answer;
    Time next_stage_at = 0;
    int64_t ready_frame = 0;    // frames: the first frame its answer may use
    uint32_t packets_left = 0;  // frames: setup, data and status packets still to go

    bool LastStage() const { return stage + 1 >= stages.size(); }
};

enum class HostWork : uint8_t { kAbortPipe, kResetHostPipe };

// Work done by the host controller alone, without the device.
struct HostJob final : HeldUrb {
    HostWork work = HostWork::kAbortPipe;
    USBD_PIPE_HANDLE pipe = nullptr;
};

struct BusDevice {
    Bus* bus = nullptr;
    KSPIN_LOCK lock = 0;
    std::shared_ptr<devices::UsbDevice> model;
    PDEVICE_OBJECT pdo = nullptr;
    uint32_t port = 0;
    const FrameRules* rules = &kFullSpeed;
    uint16_t ep0_max_packet = 8;
    sim::PdoAnswers answers;    // start, stops, removals, capabilities
    bool gone = false;          // the host saw it leave: URBs are refused
    bool removed = false;       // a remove-device was answered while it was still there
    bool deleted = false;       // the PDO is deleted
    uint32_t outstanding = 0;   // URBs held, until their completion has returned
    KEVENT idle;                // synchronization event: outstanding fell to 0 with a waiter
    uint32_t idle_waiters = 0;  // threads about to wait for idle
    KEVENT reported;            // notification event: the PnP manager was told it is gone
    sim::PnpOutcome report;
    bool kicked = false;  // the model said something changed
    Time kicked_at = 0;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    uint8_t configuration_value = 0;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::deque<std::unique_ptr<ControlJob>> control;
    std::deque<std::unique_ptr<HostJob>> host_jobs;
    Time control_free_at = 0;  // the default pipe is free again (the last request's end)
    std::unordered_map<PIRP, HeldUrb*> held;  // every URB held for the device, by IRP
    std::deque<std::unique_ptr<HeldUrb>> finishing;
    // Set by whoever changes what the host controller must look at (a submission, a cancel, a
    // kick, a removal), after the change: the host controller passes over a device that has
    // nothing new and nothing due.
    std::atomic<bool> pending{true};
    // The host controller's own, written in its turn under the lock: the device's next
    // deadline, and with frame timing the first frame in which it has something to send.
    Time next_event = 0;
    int64_t frame_due = INT64_MAX;  // none
    bool in_turn = false;           // frame timing: served, or sent in a frame, in this turn

    Pipe* FindPipe(USBD_PIPE_HANDLE handle) const;
};

// The frames of one speed: all devices of that speed share its packet budget.
struct FrameClock {
    const FrameRules* rules = &kFullSpeed;
    int64_t last_run = -1;  // the last frame scheduled
    uint32_t rotation = 0;  // round-robin start among bulk pipes
};

struct Bus {
    BusOptions options;
    sim::Machine* machine = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    KSPIN_LOCK lock = 0;
    KEVENT wake;     // synchronization event: something for the host controller
    KEVENT reports;  // synchronization event: something for the reporting thread
    bool stopping = false;
    // The host controller is about to wait for `wake`, or waits: only then does a device with
    // something new set the event, so that a busy host controller costs a submission nothing.
    std::atomic<bool> host_asleep{false};
    std::vector<std::unique_ptr<BusDevice>> devices;  // only ever grows
    std::atomic<size_t> plugged{0};                   // devices.size(), for the host controller
    // The host controller's own.
    FrameClock full{&kFullSpeed};
    FrameClock high{&kHighSpeed};
    std::atomic<uintptr_t> next_handle{0};
    uint32_t next_port = 1;
    std::deque<BusDevice*> gone_reports;
    PKTHREAD host_thread = nullptr;
    PKTHREAD report_thread = nullptr;

    // Handles are opaque to drivers: numbers that look like pointers and are never reused.
    PVOID NewHandle() { return reinterpret_cast<PVOID>((next_handle.fetch_add(1) + 1) << 4); }
    FrameClock& ClockOf(const BusDevice& device) {
        return device.rules == full.rules ? full : high;
    }
};

// A spin lock of the bus, held for a scope.
class ScopedSpinLock {
  public:
    explicit ScopedSpinLock(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &old_); }
    ~ScopedSpinLock() { KeReleaseSpinLock(&lock_, old_); }
    ScopedSpinLock(const ScopedSpinLock&) = delete;
    ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

  private:
    KSPIN_LOCK& lock_;
    KIRQL old_ = PASSIVE_LEVEL;
};

// The bus lock, or one device's.
class BusLock : public ScopedSpinLock {
  public:
    explicit BusLock(Bus& bus) : ScopedSpinLock(bus.lock) {}
};
class DeviceLock : public ScopedSpinLock {
  public:
    explicit DeviceLock(BusDevice& device) : ScopedSpinLock(device.lock) {}
};

struct PdoExtension {
    BusDevice* device;
};

inline BusDevice& DeviceOf(PDEVICE_OBJECT pdo) {
    return *static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
}

// The device has something new for the host controller. Paired with the host controller's
// look at every device's `pending` after it has set `host_asleep` (both sequentially
// consistent): either it sees this device pending and does not wait, or this sees it asleep.
inline void WakeHostController(BusDevice& device) {
    device.pending.store(true);
    if (device.bus->host_asleep.exchange(false)) {
        KeSetEvent(&device.bus->wake, IO_NO_INCREMENT, FALSE);
    }
}

// Dispatch routines of the PDOs.
NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT pdo, PIRP irp);

// Under the device's lock: the URB now belongs to the bus until the host controller completes
// it.
void Hold(HeldUrb& held, bool cancellable);
// Under the device's lock: the held URB ends with result, completed at visible_at.
void Finish(std::unique_ptr<HeldUrb> held, UrbResult result, Time visible_at);
// Completes a URB the dispatch refuses, at once, without the lock.
NTSTATUS Refuse(PIRP irp, PURB urb, UrbResult result);

// The host controller's thread, and the thread that tells the PnP manager a device has gone.
void RunHostController(Bus& bus);
void RunReports(Bus& bus);
void ReportGone(Bus& bus, BusDevice& device);  // under the device's lock

}  // namespace yox::usb::detail
