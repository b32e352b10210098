// The part every device model shares: standard requests answered from its descriptors,
// configuration and interface state, endpoint halts, remote wake-up, transfer bookkeeping in
// submission order per endpoint, the fault plan applied to every submission, and the traffic
// record. A model adds its class and vendor requests and what its endpoints carry.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "sim/devices/descriptor_set.hpp"
#include "sim/devices/descriptor_view.hpp"
#include "sim/devices/usb_device.hpp"

namespace yox::devices {

// A model's answer to a class or vendor request.
struct RequestAnswer {
    Outcome outcome = Outcome::kOk;
    size_t bytes = 0;  // data stage bytes moved

    static RequestAnswer Stall() { return {Outcome::kStall, 0}; }
};

class DeviceBase : public UsbDevice {
  public:
    Speed BusSpeed() const override { return speed_; }
    std::span<const uint8_t> DeviceDescriptor() const override { return descriptors_.device; }
    std::span<const uint8_t> ConfigurationDescriptor(uint8_t index) const override;

    ControlResult Control(const SetupPacket& setup, std::span<uint8_t> data, Time now) override;
    Submission Submit(uint8_t endpoint, size_t length, Time now) override;
    TransferResult Produce(TransferId id, std::span<uint8_t> out, Time now) override;
    TransferResult Accept(TransferId id, std::span<const uint8_t> bytes, Time now) override;
    void Cancel(TransferId id, Time now) override;

    std::optional<Time> NextDeadline() const override;
    void Advance(Time now) override;

    bool Connected() const override { return connected_; }
    void Unplug(Time now) override;
    void SetWakeCallback(std::function<void()> wake) override { wake_ = std::move(wake); }

    FaultPlan& Faults() override { return faults_; }
    const TrafficRecord& Traffic() const override { return traffic_; }
    TrafficRecord& Traffic() override { return traffic_; }

    uint8_t ActiveConfiguration() const { return configuration_value_; }  // 0: unconfigured
    bool RemoteWakeupEnabled() const { return remote_wakeup_; }
    bool Halted(uint8_t endpoint) const { return halted_.contains(endpoint); }
    // Transfers submitted and not yet ended.
    size_t PendingTransfers() const { return transfers_.size(); }

  protected:
    DeviceBase(Speed speed, DescriptorSet descriptors);

    // Class and vendor requests (standard ones are answered here). data is the data stage as the
    // faults leave it: the room for the answer (IN) or the bytes sent (OUT).
    virtual RequestAnswer ClassOrVendorRequest(const SetupPacket& setup, std::span<uint8_t> data,
                                               Time now);
    // SET_CONFIGURATION went through; value 0 unconfigured the device.
    virtual void ConfigurationChanged(uint8_t value, Time now) { (void)value, (void)now; }

    // What an IN endpoint gives: bytes copied into out, and whether the device ends the
    // transfer there (a short or zero-length packet). No bytes and no end: nothing yet (NAK).
    // started: this transfer has already moved bytes.
    struct InChunk {
        size_t bytes = 0;
        bool ends = false;
    };
    virtual InChunk ProduceIn(uint8_t endpoint, std::span<uint8_t> out, bool started, Time now);
    // How many of the bytes an OUT endpoint takes now; completes: they are the last of the
    // transfer.
    virtual size_t AcceptOut(uint8_t endpoint, std::span<const uint8_t> bytes, bool completes,
                             Time now);
    // A bulk-out transfer was cut before its end: cancelled, or ended by an error.
    virtual void OutTransferCut(uint8_t endpoint, Time now) { (void)endpoint, (void)now; }

    virtual std::optional<Time> ModelDeadline() const { return std::nullopt; }
    virtual void ModelAdvance(Time now) { (void)now; }

    // Tells the bus that something changed.
    void Wake() const;
    const std::map<uint8_t, EndpointInfo>& ActiveEndpoints() const { return endpoints_; }
    const DescriptorSet& Descriptors() const { return descriptors_; }

  private:
    struct Transfer {
        uint8_t endpoint = 0;
        size_t length = 0;
        size_t moved = 0;
        Time submitted = 0;
        std::optional<Fault> fault;
        size_t entry = 0;  // its place in the traffic record
    };

    RequestAnswer StandardRequest(const SetupPacket& setup, std::span<uint8_t> data, Time now);
    RequestAnswer GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const;
    RequestAnswer SetConfiguration(uint8_t value, Time now);
    RequestAnswer SetInterface(uint8_t interface, uint8_t alternate);
    RequestAnswer Feature(const SetupPacket& setup, bool set);
    RequestAnswer GetStatus(const SetupPacket& setup, std::span<uint8_t> data) const;
    std::optional<ConfigurationInfo> ConfigurationByValue(uint8_t value) const;
    void RefreshEndpoints();

    // Checks common to IN and OUT: an end decided before any data moves, or how many bytes
    // the transfer may still move.
    std::optional<TransferResult> Gate(TransferId id, Transfer& transfer, bool in, Time now,
                                       size_t& limit);
    TransferResult Finish(TransferId id, Outcome outcome, size_t bytes, Time now);
    // The transfer's fault has moved all the bytes it lets through: it strikes now.
    bool FaultStrikes(const Transfer& transfer) const;
    TransferResult Strike(TransferId id, const Transfer& transfer, size_t bytes, Time now);
    TransferEntry* Entry(TransferId id, size_t index);
    void See(Time now) { now_ = std::max(now_, now); }

    Speed speed_;
    DescriptorSet descriptors_;
    FaultPlan faults_;
    TrafficRecord traffic_;
    std::function<void()> wake_;
    bool connected_ = true;
    Time now_ = 0;
    TransferId next_id_ = 1;

    uint8_t configuration_value_ = 0;
    std::optional<ConfigurationInfo> configuration_;
    std::map<uint8_t, uint8_t> alternates_;      // interface number -> alternate setting
    std::map<uint8_t, EndpointInfo> endpoints_;  // of the active settings, by address
    std::set<uint8_t> halted_;
    std::map<uint8_t, uint32_t> self_clearing_;  // halted endpoint -> stalled transfers to go
    bool remote_wakeup_ = false;

    std::map<TransferId, Transfer> transfers_;
    std::map<uint8_t, std::deque<TransferId>> queues_;  // per endpoint, in submission order
};

}  // namespace yox::devices
