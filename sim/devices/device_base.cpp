#include "sim/devices/device_base.hpp"

#include <algorithm>
#include <cstring>

#include "yoxser/device_protocol.h"

namespace yox::devices {

namespace {

bool IsInEndpoint(uint8_t endpoint) {
    return (endpoint & 0x80) != 0;
}

void Append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

DeviceBase::DeviceBase(Speed speed, DescriptorSet descriptors)
    : speed_(speed), descriptors_(std::move(descriptors)) {}

std::span<const uint8_t> DeviceBase::ConfigurationDescriptor(uint8_t index) const {
    if (index >= descriptors_.configurations.size()) {
        return {};
    }
    return descriptors_.configurations[index];
}

// ---- Control transfers -------------------------------------------------------------------------

ControlResult DeviceBase::Control(const SetupPacket& setup, std::span<uint8_t> data, Time now) {
    See(now);
    ControlResult result{.id = next_id_++, .ready_at = now};
    ControlEntry entry{.id = result.id, .at = now, .setup = setup, .ready_at = now};
    auto record = [&] {
        entry.outcome = result.outcome;
        entry.ready_at = result.ready_at;
        traffic_.controls.push_back(std::move(entry));
        return result;
    };
    data = data.first(std::min<size_t>(data.size(), setup.wLength));
    if (!connected_) {
        result.refused = true;
        result.outcome = Outcome::kNotConnected;
        entry.end = TransferEnd::kRefused;
        return record();
    }
    if (const std::optional<Fault> fault = faults_.ForControl(setup)) {
        result.ready_at = now + fault->delay;
        switch (fault->kind) {
            case FaultKind::kRefuse:
                result.refused = true;
                result.outcome = fault->outcome;
                entry.end = TransferEnd::kRefused;
                return record();
            case FaultKind::kNoAnswer:
                result.ready_at = kNever;
                entry.end = TransferEnd::kPending;
                return record();
            case FaultKind::kStall:
                result.outcome = Outcome::kStall;
                return record();
            case FaultKind::kDataError:
                result.outcome = Outcome::kDataError;
                return record();
            case FaultKind::kNotConnected:
                result.outcome = Outcome::kNotConnected;
                return record();
            case FaultKind::kNotReady:
                result.outcome = Outcome::kNotReady;
                return record();
            case FaultKind::kUnplug:
                connected_ = false;
                result.outcome = Outcome::kNotConnected;
                Wake();
                return record();
            case FaultKind::kShort:
                data = data.first(std::min(data.size(), fault->bytes));
                break;
            case FaultKind::kZeroLength:
                data = data.first(0);
                break;
            case FaultKind::kDelay:
                break;
        }
    }
    RequestAnswer answer;
    if (setup.Type() == YOX_REQTYPE_STANDARD) {
        answer = StandardRequest(setup, data, now);
    } else if (setup.Type() == YOX_REQTYPE_CLASS || setup.Type() == YOX_REQTYPE_VENDOR) {
        answer = ClassOrVendorRequest(setup, data, now);
    } else {
        answer = RequestAnswer::Stall();
    }
    result.outcome = answer.outcome;
    result.bytes = std::min(answer.bytes, data.size());
    Append(entry.data, setup.IsIn() ? data.first(result.bytes) : data);
    Wake();
    return record();
}

RequestAnswer DeviceBase::ClassOrVendorRequest(const SetupPacket& setup, std::span<uint8_t> data,
                                               Time now) {
    (void)setup, (void)data, (void)now;
    return RequestAnswer::Stall();
}

RequestAnswer DeviceBase::StandardRequest(const SetupPacket& setup, std::span<uint8_t> data,
                                          Time now) {
    const uint8_t recipient = setup.Recipient();
    switch (setup.bRequest) {
        case usb::kGetDescriptor:
            return setup.IsIn() ? GetDescriptor(setup, data) : RequestAnswer::Stall();
        case usb::kSetConfiguration:
            if (setup.IsIn() || recipient != YOX_REQTYPE_DEVICE || setup.wValue > 0xFF) {
                return RequestAnswer::Stall();
            }
            return SetConfiguration(static_cast<uint8_t>(setup.wValue), now);
        case usb::kGetConfiguration:
            if (!setup.IsIn() || data.empty()) {
                return RequestAnswer::Stall();
            }
            data[0] = configuration_value_;
            return {Outcome::kOk, 1};
        case usb::kSetInterface:
            if (setup.IsIn() || recipient != YOX_REQTYPE_INTERFACE || setup.wValue > 0xFF ||
                setup.wIndex > 0xFF) {
                return RequestAnswer::Stall();
            }
            return SetInterface(static_cast<uint8_t>(setup.wIndex),
                                static_cast<uint8_t>(setup.wValue));
        case usb::kGetInterface: {
            const auto it = alternates_.find(static_cast<uint8_t>(setup.wIndex));
            if (!setup.IsIn() || data.empty() || setup.wIndex > 0xFF || it == alternates_.end()) {
                return RequestAnswer::Stall();
            }
            data[0] = it->second;
            return {Outcome::kOk, 1};
        }
        case usb::kSetFeature:
        case usb::kClearFeature:
            return Feature(setup, setup.bRequest == usb::kSetFeature);
        case usb::kGetStatus:
            return GetStatus(setup, data);
        case usb::kSetAddress:
            return {};
        default:
            return RequestAnswer::Stall();
    }
}

RequestAnswer DeviceBase::GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const {
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
    std::span<const uint8_t> source;
    if (type == usb::kDescriptorDevice && index == 0) {
        source = descriptors_.device;
    } else if (type == usb::kDescriptorConfiguration &&
               index < descriptors_.configurations.size()) {
        source = descriptors_.configurations[index];
    } else if (const auto it = descriptors_.strings.find(index);
               type == usb::kDescriptorString && it != descriptors_.strings.end()) {
        source = it->second;
    } else {
        return RequestAnswer::Stall();
    }
    const size_t n = std::min(data.size(), source.size());
    std::copy_n(source.begin(), n, data.begin());
    return {Outcome::kOk, n};
}

std::optional<ConfigurationInfo> DeviceBase::ConfigurationByValue(uint8_t value) const {
    for (const std::vector<uint8_t>& bytes : descriptors_.configurations) {
        std::optional<ConfigurationInfo> config = ReadConfiguration(bytes);
        if (config && config->value == value) {
            return config;
        }
    }
    return std::nullopt;
}

RequestAnswer DeviceBase::SetConfiguration(uint8_t value, Time now) {
    std::optional<ConfigurationInfo> config;
    if (value != 0) {
        config = ConfigurationByValue(value);
        if (!config) {
            return RequestAnswer::Stall();
        }
    }
    configuration_value_ = value;
    configuration_ = std::move(config);
    alternates_.clear();
    if (configuration_) {
        for (const InterfaceInfo& interface : configuration_->interfaces) {
            alternates_.emplace(interface.number, 0);
        }
    }
    halted_.clear();
    self_clearing_.clear();
    RefreshEndpoints();
    ConfigurationChanged(value, now);
    return {};
}

RequestAnswer DeviceBase::SetInterface(uint8_t interface, uint8_t alternate) {
    if (!configuration_) {
        return RequestAnswer::Stall();
    }
    const InterfaceInfo* setting = configuration_->Find(interface, alternate);
    if (setting == nullptr) {
        return RequestAnswer::Stall();
    }
    alternates_[interface] = alternate;
    for (const EndpointInfo& endpoint : setting->endpoints) {
        halted_.erase(endpoint.address);
        self_clearing_.erase(endpoint.address);
    }
    RefreshEndpoints();
    return {};
}

void DeviceBase::RefreshEndpoints() {
    endpoints_.clear();
    if (!configuration_) {
        return;
    }
    for (const InterfaceInfo& interface : configuration_->interfaces) {
        const auto it = alternates_.find(interface.number);
        if (it == alternates_.end() || it->second != interface.alternate) {
            continue;
        }
        for (const EndpointInfo& endpoint : interface.endpoints) {
            endpoints_.emplace(endpoint.address, endpoint);
        }
    }
}

RequestAnswer DeviceBase::Feature(const SetupPacket& setup, bool set) {
    if (setup.IsIn()) {
        return RequestAnswer::Stall();
    }
    if (setup.Recipient() == YOX_REQTYPE_DEVICE && setup.wValue == usb::kFeatureRemoteWakeup) {
        // Offered by the configuration in use, or by the first one before any is selected.
        std::optional<ConfigurationInfo> config = configuration_;
        if (!config && !descriptors_.configurations.empty()) {
            config = ReadConfiguration(descriptors_.configurations.front());
        }
        if (!config || (config->attributes & YOX_USB_CONFIG_REMOTE_WAKEUP) == 0) {
            return RequestAnswer::Stall();
        }
        remote_wakeup_ = set;
        return {};
    }
    if (setup.Recipient() == YOX_REQTYPE_ENDPOINT && setup.wValue == usb::kFeatureEndpointHalt &&
        setup.wIndex <= 0xFF) {
        const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
        if ((endpoint & 0x7F) == 0) {
            return {};
        }
        if (!endpoints_.contains(endpoint)) {
            return RequestAnswer::Stall();
        }
        if (set) {
            halted_.insert(endpoint);
        } else {
            halted_.erase(endpoint);
            self_clearing_.erase(endpoint);
            traffic_.NotePipeAction(PipeAction::kClearHalt, endpoint, now_);
        }
        return {};
    }
    return RequestAnswer::Stall();
}

RequestAnswer DeviceBase::GetStatus(const SetupPacket& setup, std::span<uint8_t> data) const {
    if (!setup.IsIn() || data.size() < 2) {
        return RequestAnswer::Stall();
    }
    uint16_t status = 0;
    switch (setup.Recipient()) {
        case YOX_REQTYPE_DEVICE: {
            const bool self_powered = configuration_ && (configuration_->attributes & 0x40) != 0;
            status = static_cast<uint16_t>((self_powered ? 1 : 0) | (remote_wakeup_ ? 2 : 0));
            break;
        }
        case YOX_REQTYPE_INTERFACE:
            if (setup.wIndex > 0xFF || !alternates_.contains(static_cast<uint8_t>(setup.wIndex))) {
                return RequestAnswer::Stall();
            }
            break;
        case YOX_REQTYPE_ENDPOINT: {
            const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
            if ((endpoint & 0x7F) != 0 && !endpoints_.contains(endpoint)) {
                return RequestAnswer::Stall();
            }
            status = halted_.contains(endpoint) ? 1 : 0;
            break;
        }
        default:
            return RequestAnswer::Stall();
    }
    data[0] = static_cast<uint8_t>(status);
    data[1] = static_cast<uint8_t>(status >> 8);
    return {Outcome::kOk, 2};
}

// ---- Bulk and interrupt transfers --------------------------------------------------------------

Submission DeviceBase::Submit(uint8_t endpoint, size_t length, Time now) {
    See(now);
    Submission submission{.id = next_id_++};
    TransferEntry entry{
        .id = submission.id, .endpoint = endpoint, .length = length, .submitted = now};
    std::optional<Fault> fault;
    if (!connected_) {
        submission.refused = true;
        submission.outcome = Outcome::kNotConnected;
    } else {
        fault = faults_.ForTransfer(endpoint);
        if (fault && fault->kind == FaultKind::kRefuse) {
            submission.refused = true;
            submission.outcome = fault->outcome;
        }
    }
    if (submission.refused) {
        entry.end = TransferEnd::kRefused;
        entry.ended = now;
        entry.outcome = submission.outcome;
    } else {
        transfers_.emplace(submission.id, Transfer{.endpoint = endpoint,
                                                   .length = length,
                                                   .submitted = now,
                                                   .fault = fault,
                                                   .entry = traffic_.transfers.size()});
        queues_[endpoint].push_back(submission.id);
    }
    ++traffic_.totals.transfers;
    if (traffic_.keep_payloads) {
        traffic_.transfers.push_back(std::move(entry));
    }
    return submission;
}

std::optional<TransferResult> DeviceBase::Gate(TransferId id, Transfer& transfer, bool in, Time now,
                                               size_t& limit) {
    limit = SIZE_MAX;
    if (!connected_) {
        return Finish(id, Outcome::kNotConnected, 0, now);
    }
    if (queues_[transfer.endpoint].front() != id) {
        return TransferResult{};  // waits for the earlier transfers on its endpoint
    }
    const std::optional<Fault>& fault = transfer.fault;
    if (fault && now < transfer.submitted + fault->delay) {
        return TransferResult{};
    }
    const auto endpoint = endpoints_.find(transfer.endpoint);
    if (endpoint == endpoints_.end() || endpoint->second.IsIn() != in ||
        endpoint->second.Type() == usb::kControl) {
        return Finish(id, Outcome::kStall, 0, now);
    }
    if (halted_.contains(transfer.endpoint)) {
        const auto clearing = self_clearing_.find(transfer.endpoint);
        if (clearing != self_clearing_.end() && --clearing->second == 0) {
            halted_.erase(transfer.endpoint);
            self_clearing_.erase(clearing);
        }
        return Finish(id, Outcome::kStall, 0, now);
    }
    if (fault) {
        switch (fault->kind) {
            case FaultKind::kNoAnswer:
                return TransferResult{};
            case FaultKind::kZeroLength:
                return Finish(id, Outcome::kOk, 0, now);
            case FaultKind::kDelay:
            case FaultKind::kRefuse:
                break;
            default:
                limit = fault->bytes - std::min(fault->bytes, transfer.moved);
                if (limit == 0) {
                    return Strike(id, transfer, 0, now);
                }
                break;
        }
    }
    if (transfer.moved == transfer.length) {
        return Finish(id, Outcome::kOk, 0, now);
    }
    return std::nullopt;
}

TransferResult DeviceBase::Strike(TransferId id, const Transfer& transfer, size_t bytes, Time now) {
    Outcome outcome = Outcome::kOk;
    switch (transfer.fault->kind) {
        case FaultKind::kStall:
            halted_.insert(transfer.endpoint);
            if (transfer.fault->clears_after != 0) {
                self_clearing_[transfer.endpoint] = transfer.fault->clears_after;
            }
            outcome = Outcome::kStall;
            break;
        case FaultKind::kDataError:
            outcome = Outcome::kDataError;
            break;
        case FaultKind::kNotConnected:
            outcome = Outcome::kNotConnected;
            break;
        case FaultKind::kNotReady:
            outcome = Outcome::kNotReady;
            break;
        case FaultKind::kUnplug:
            connected_ = false;
            outcome = Outcome::kNotConnected;
            break;
        default:  // kShort
            break;
    }
    return Finish(id, outcome, bytes, now);
}

bool DeviceBase::FaultStrikes(const Transfer& transfer) const {
    if (!transfer.fault) {
        return false;
    }
    switch (transfer.fault->kind) {
        case FaultKind::kNoAnswer:
        case FaultKind::kDelay:
        case FaultKind::kZeroLength:
        case FaultKind::kRefuse:
            return false;
        default:
            return transfer.moved >= transfer.fault->bytes;
    }
}

TransferResult DeviceBase::Produce(TransferId id, std::span<uint8_t> out, Time now) {
    See(now);
    const auto it = transfers_.find(id);
    if (it == transfers_.end()) {
        return {.done = true, .outcome = Outcome::kStall};
    }
    Transfer& transfer = it->second;
    size_t limit = 0;
    if (std::optional<TransferResult> early = Gate(id, transfer, true, now, limit)) {
        return *early;
    }
    out = out.first(std::min({out.size(), transfer.length - transfer.moved, limit}));
    if (out.empty()) {
        return {};
    }
    const InChunk chunk = ProduceIn(transfer.endpoint, out, transfer.moved > 0, now);
    const auto given = out.first(std::min(chunk.bytes, out.size()));
    transfer.moved += given.size();
    traffic_.totals.bytes_in += given.size();
    if (TransferEntry* entry = Entry(id, transfer.entry)) {
        Append(entry->data, given);
    }
    const auto endpoint = endpoints_.find(transfer.endpoint);
    if (traffic_.keep_payloads && endpoint != endpoints_.end() &&
        endpoint->second.Type() == usb::kBulk) {
        Append(traffic_.bulk_in, given);
    }
    if (FaultStrikes(transfer)) {
        return Strike(id, transfer, given.size(), now);
    }
    if (chunk.ends || transfer.moved == transfer.length) {
        return Finish(id, Outcome::kOk, given.size(), now);
    }
    if (!given.empty()) {
        Wake();
    }
    return {.bytes = given.size()};
}

TransferResult DeviceBase::Accept(TransferId id, std::span<const uint8_t> bytes, Time now) {
    See(now);
    const auto it = transfers_.find(id);
    if (it == transfers_.end()) {
        return {.done = true, .outcome = Outcome::kStall};
    }
    Transfer& transfer = it->second;
    size_t limit = 0;
    if (std::optional<TransferResult> early = Gate(id, transfer, false, now, limit)) {
        return *early;
    }
    bytes = bytes.first(std::min({bytes.size(), transfer.length - transfer.moved, limit}));
    if (bytes.empty()) {
        return {};
    }
    const bool completes = transfer.moved + bytes.size() == transfer.length;
    const size_t taken =
        std::min(AcceptOut(transfer.endpoint, bytes, completes, now), bytes.size());
    transfer.moved += taken;
    traffic_.totals.bytes_out += taken;
    if (TransferEntry* entry = Entry(id, transfer.entry)) {
        Append(entry->data, bytes.first(taken));
    }
    if (traffic_.keep_payloads) {
        Append(traffic_.bulk_out, bytes.first(taken));
    }
    if (FaultStrikes(transfer)) {
        return Strike(id, transfer, taken, now);
    }
    if (transfer.moved == transfer.length) {
        return Finish(id, Outcome::kOk, taken, now);
    }
    if (taken > 0) {
        Wake();
    }
    return {.bytes = taken};
}

TransferResult DeviceBase::Finish(TransferId id, Outcome outcome, size_t bytes, Time now) {
    const auto it = transfers_.find(id);
    const Transfer transfer = it->second;
    transfers_.erase(it);
    std::deque<TransferId>& queue = queues_[transfer.endpoint];
    queue.erase(std::find(queue.begin(), queue.end(), id));
    if (TransferEntry* entry = Entry(id, transfer.entry)) {
        entry->end = TransferEnd::kCompleted;
        entry->ended = now;
        entry->outcome = outcome;
        entry->moved = transfer.moved;
    }
    if (!IsInEndpoint(transfer.endpoint) && outcome != Outcome::kOk &&
        transfer.moved < transfer.length) {
        OutTransferCut(transfer.endpoint, now);
    }
    Wake();
    return {.bytes = bytes, .done = true, .outcome = outcome};
}

void DeviceBase::Cancel(TransferId id, Time now) {
    See(now);
    if (const auto it = transfers_.find(id); it != transfers_.end()) {
        const Transfer transfer = it->second;
        transfers_.erase(it);
        std::deque<TransferId>& queue = queues_[transfer.endpoint];
        queue.erase(std::find(queue.begin(), queue.end(), id));
        if (TransferEntry* entry = Entry(id, transfer.entry)) {
            entry->end = TransferEnd::kCancelled;
            entry->ended = now;
            entry->moved = transfer.moved;
        }
        if (!IsInEndpoint(transfer.endpoint) && transfer.moved < transfer.length) {
            OutTransferCut(transfer.endpoint, now);
        }
        Wake();
        return;
    }
    for (auto it = traffic_.controls.rbegin(); it != traffic_.controls.rend(); ++it) {
        if (it->id == id) {
            if (it->end == TransferEnd::kPending) {
                it->end = TransferEnd::kCancelled;
            }
            return;
        }
    }
}

TransferEntry* DeviceBase::Entry(TransferId id, size_t index) {
    // Gone when the test cleared the record or payloads are not kept.
    if (index >= traffic_.transfers.size() || traffic_.transfers[index].id != id) {
        return nullptr;
    }
    return &traffic_.transfers[index];
}

// ---- Time, presence, wake-ups ------------------------------------------------------------------

std::optional<Time> DeviceBase::NextDeadline() const {
    std::optional<Time> next = ModelDeadline();
    for (const auto& [id, transfer] : transfers_) {
        if (transfer.fault && transfer.fault->delay > 0) {
            const Time at = transfer.submitted + transfer.fault->delay;
            if (at > now_ && (!next || at < *next)) {
                next = at;
            }
        }
    }
    return next;
}

void DeviceBase::Advance(Time now) {
    See(now);
    bool delay_over = false;
    for (const auto& [id, transfer] : transfers_) {
        delay_over = delay_over || (transfer.fault && transfer.fault->delay > 0 &&
                                    transfer.submitted + transfer.fault->delay <= now);
    }
    ModelAdvance(now);
    if (delay_over) {
        Wake();
    }
}

void DeviceBase::Unplug(Time now) {
    See(now);
    connected_ = false;
    Wake();
}

void DeviceBase::Wake() const {
    if (wake_) {
        wake_();
    }
}

DeviceBase::InChunk DeviceBase::ProduceIn(uint8_t endpoint, std::span<uint8_t> out, bool started,
                                          Time now) {
    (void)endpoint, (void)out, (void)started, (void)now;
    return {};
}

size_t DeviceBase::AcceptOut(uint8_t endpoint, std::span<const uint8_t> bytes, bool completes,
                             Time now) {
    (void)endpoint, (void)completes, (void)now;
    return bytes.size();
}

}  // namespace yox::devices
