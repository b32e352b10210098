#include "sim/usb/configuration.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace yox::usb::detail {
namespace {

// One interface setting found in the device's configuration bytes.
struct Setting {
    uint8_t interface_class = 0;
    uint8_t interface_subclass = 0;
    uint8_t interface_protocol = 0;
    std::vector<PlannedPipe> pipes;
};

// The bytes of the device's configuration with this bConfigurationValue, bounded by both the
// span the model gives and the descriptor's wTotalLength.
std::span<const uint8_t> ConfigurationBytes(devices::UsbDevice& model, uint8_t value) {
    const std::span<const uint8_t> device = model.DeviceDescriptor();
    const unsigned count = device.size() >= sizeof(USB_DEVICE_DESCRIPTOR) ? device[17] : 0;
    for (unsigned index = 0; index < count; ++index) {
        std::span<const uint8_t> bytes = model.ConfigurationDescriptor(static_cast<uint8_t>(index));
        if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || bytes[5] != value) {
            continue;
        }
        const size_t total = static_cast<size_t>(bytes[2] | bytes[3] << 8);
        return bytes.first(std::min(bytes.size(), total));
    }
    return {};
}

PlannedPipe PipeFrom(const BusDevice& device, const uint8_t* endpoint) {
    PlannedPipe p;
    p.endpoint = endpoint[2];
    p.type = static_cast<USBD_PIPE_TYPE>(endpoint[3] & USB_ENDPOINT_TYPE_MASK);
    // Bits 12-11 of wMaxPacketSize are extra transactions per microframe, not size.
    p.max_packet = static_cast<uint16_t>((endpoint[4] | endpoint[5] << 8) & 0x7FF);
    p.interval = endpoint[6];
    p.period = PollPeriod(*device.rules, p.interval);
    return p;
}

// Walks the configuration, each descriptor bLength long, stopping at one that does not fit.
std::optional<Setting> FindSetting(const BusDevice& device, std::span<const uint8_t> config,
                                   uint8_t number, uint8_t alternate) {
    std::optional<Setting> found;
    bool inside = false;
    for (size_t at = 0; at + 2 <= config.size();) {
        const uint8_t length = config[at];
        if (length < 2 || at + length > config.size()) {
            break;
        }
        const uint8_t* d = &config[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            if (found) {
                break;
            }
            inside = d[2] == number && d[3] == alternate;
            if (inside) {
                found = Setting{d[5], d[6], d[7], {}};
            }
        } else if (inside && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            found->pipes.push_back(PipeFrom(device, d));
        }
        at += length;
    }
    return found;
}

// Checks one interface information of the URB and plans its pipes from the device's setting.
UrbResult PlanInterface(const BusDevice& device, std::span<const uint8_t> config,
                        PUSBD_INTERFACE_INFORMATION info, size_t room, PlannedInterface& out) {
    constexpr size_t kHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    if (room < kHeader || info->Length < kHeader || info->Length > room) {
        return kUrbInvalidParameter;
    }
    std::optional<Setting> setting =
        FindSetting(device, config, info->InterfaceNumber, info->AlternateSetting);
    if (!setting) {
        return ResultFor(USBD_STATUS_INTERFACE_NOT_FOUND);
    }
    if (info->Length < kHeader + setting->pipes.size() * sizeof(USBD_PIPE_INFORMATION)) {
        return ResultFor(USBD_STATUS_BUFFER_TOO_SMALL);
    }
    out = {info,
           info->InterfaceNumber,
           info->AlternateSetting,
           setting->interface_class,
           setting->interface_subclass,
           setting->interface_protocol,
           std::move(setting->pipes)};
    for (size_t j = 0; j < out.pipes.size(); ++j) {
        const USBD_PIPE_INFORMATION& asked = info->Pipes[j];
        out.pipes[j].max_transfer = asked.MaximumTransferSize;
        if ((asked.PipeFlags & USBD_PF_CHANGE_MAX_PACKET) != 0 && asked.MaximumPacketSize != 0) {
            out.pipes[j].max_packet = asked.MaximumPacketSize;
        }
    }
    return kUrbSuccess;
}

std::span<const uint8_t> CurrentConfiguration(const BusDevice& device) {
    return ConfigurationBytes(*device.model, device.configuration_value);
}

void ClosePipes(BusDevice& device, Time now, Time visible_at, const auto& closes) {
    auto& pipes = device.pipes;
    for (auto it = pipes.begin(); it != pipes.end();) {
        if (!closes(**it)) {
            ++it;
            continue;
        }
        for (auto& transfer : (*it)->queue) {
            device.model->Cancel(transfer->id, now);
            Finish(std::move(transfer), kUrbCancelled, visible_at);
        }
        it = pipes.erase(it);
    }
}

}  // namespace

uint32_t PollPeriod(const FrameRules& rules, uint8_t interval) {
    if (&rules == &kHighSpeed) {
        const unsigned exponent = std::clamp<unsigned>(interval, 1, 16);
        return 1u << (exponent - 1);
    }
    // Full speed: the largest power of two not above bInterval, at most 32 frames.
    uint32_t period = 1;
    while (period * 2 <= std::min<unsigned>(interval, 32)) {
        period *= 2;
    }
    return period;
}

UrbResult PlanSelectConfiguration(const BusDevice& device, PURB urb, ControlJob& job) {
    const auto& select = urb->UrbSelectConfiguration;
    const size_t length = urb->UrbHeader.Length;
    // An interface without pipes makes the request shorter than the record.
    if (length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface)) {
        return kUrbInvalidParameter;
    }
    job.effect = ControlEffect::kConfigure;
    job.plan = {};
    if (select.ConfigurationDescriptor == nullptr) {
        job.stages = {devices::usb::SetConfiguration(0)};
        return kUrbSuccess;
    }
    const USB_CONFIGURATION_DESCRIPTOR& header = *select.ConfigurationDescriptor;
    if (header.bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return ResultFor(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    }
    const std::span<const uint8_t> config =
        ConfigurationBytes(*device.model, header.bConfigurationValue);
    if (config.empty() || header.bConfigurationValue == 0) {
        return ResultFor(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    }
    job.plan.value = header.bConfigurationValue;
    // The interface informations follow one another up to the URB's length.
    auto* base = reinterpret_cast<uint8_t*>(urb);
    for (size_t at = offsetof(struct _URB_SELECT_CONFIGURATION, Interface); at < length;) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + at);
        PlannedInterface planned;
        const UrbResult checked = PlanInterface(device, config, info, length - at, planned);
        if (checked != kUrbSuccess) {
            return checked;
        }
        for (const PlannedInterface& other : job.plan.interfaces) {
            if (other.number == planned.number) {
                return kUrbInvalidParameter;
            }
        }
        at += info->Length;
        job.plan.interfaces.push_back(std::move(planned));
    }
    if (job.plan.interfaces.empty()) {
        return kUrbInvalidParameter;
    }
    job.stages = {devices::usb::SetConfiguration(job.plan.value)};
    // Alternate setting 0 is what SET_CONFIGURATION selects; others need their own request.
    for (const PlannedInterface& i : job.plan.interfaces) {
        if (i.alternate != 0) {
            job.stages.push_back(devices::usb::SetInterface(i.number, i.alternate));
        }
    }
    return kUrbSuccess;
}

UrbResult PlanSelectInterface(const BusDevice& device, PURB urb, ControlJob& job) {
    const auto& select = urb->UrbSelectInterface;
    const size_t length = urb->UrbHeader.Length;
    constexpr size_t kAt = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (length < kAt + offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
        return kUrbInvalidParameter;
    }
    if (device.configuration == nullptr || select.ConfigurationHandle != device.configuration) {
        return kUrbInvalidParameter;
    }
    auto* info =
        reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + kAt);
    PlannedInterface planned;
    const UrbResult checked =
        PlanInterface(device, CurrentConfiguration(device), info, length - kAt, planned);
    if (checked != kUrbSuccess) {
        return checked;
    }
    job.effect = ControlEffect::kSelectInterface;
    job.plan = {device.configuration_value, {}};
    job.stages = {devices::usb::SetInterface(planned.number, planned.alternate)};
    job.plan.interfaces.push_back(std::move(planned));
    return kUrbSuccess;
}

void ApplyPlan(Bus& bus, BusDevice& device, ControlJob& job, Time now, Time visible_at) {
    const ConfigurationPlan& plan = job.plan;
    if (job.effect == ControlEffect::kConfigure) {
        ClosePipes(device, now, visible_at, [](const Pipe&) { return true; });
        device.configuration_value = plan.value;
        device.configuration = plan.value == 0 ? nullptr : bus.NewHandle();
        job.urb->UrbSelectConfiguration.ConfigurationHandle = device.configuration;
    } else {
        const uint8_t number = plan.interfaces.front().number;
        ClosePipes(device, now, visible_at,
                   [number](const Pipe& p) { return p.interface_number == number; });
    }
    for (const PlannedInterface& planned : plan.interfaces) {
        PUSBD_INTERFACE_INFORMATION info = planned.info;
        info->Class = planned.interface_class;
        info->SubClass = planned.interface_subclass;
        info->Protocol = planned.interface_protocol;
        info->InterfaceHandle = bus.NewHandle();
        info->NumberOfPipes = static_cast<ULONG>(planned.pipes.size());
        for (size_t j = 0; j < planned.pipes.size(); ++j) {
            const PlannedPipe& p = planned.pipes[j];
            auto pipe = std::make_unique<Pipe>();
            pipe->handle = bus.NewHandle();
            pipe->interface_number = planned.number;
            pipe->endpoint = p.endpoint;
            pipe->type = p.type;
            pipe->max_packet = p.max_packet;
            pipe->period = p.period;
            pipe->max_transfer = p.max_transfer;
            USBD_PIPE_INFORMATION& out = info->Pipes[j];
            out.MaximumPacketSize = p.max_packet;
            out.EndpointAddress = p.endpoint;
            out.Interval = p.interval;
            out.PipeType = p.type;
            out.PipeHandle = pipe->handle;
            device.pipes.push_back(std::move(pipe));
        }
    }
}

}  // namespace yox::usb::detail
