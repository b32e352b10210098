#include "sim/devices/cdc_modem.hpp"

#include <algorithm>
#include <cstring>

namespace yox::devices {

namespace {

uint16_t BulkMaxPacket(const CdcModemOptions& options, uint16_t own) {
    if (own != 0) {
        return own;
    }
    if (options.bulk_max_packet != 0) {
        return options.bulk_max_packet;
    }
    return options.speed == Speed::kHigh ? 512 : 64;
}

}  // namespace

DescriptorSet CdcModem::BuildDescriptors(const CdcModemOptions& options) {
    const uint8_t attributes =
        static_cast<uint8_t>(0x80 | (options.remote_wakeup ? YOX_USB_CONFIG_REMOTE_WAKEUP : 0));
    const CdcModemLayout& at = options.layout;
    ConfigurationBuilder config(1, attributes, 250);
    config.Interface(at.comm_interface, YOX_CDC_COMM_CLASS,
                     options.mdlm ? YOX_CDC_SUBCLASS_MDLM : YOX_CDC_SUBCLASS_ACM,
                     YOX_CDC_PROTOCOL_AT);
    config.CdcHeader();
    if (options.mdlm) {
        config.Mdlm(options.mdlm_guid);
    }
    if (options.mdlm_detail) {
        config.MdlmDetail(options.detail_capabilities, options.detail_control_capabilities);
    }
    config.CdcCallManagement(0x03, at.data_interface)
        .CdcAcm(YOX_CDC_ACM_CAP_LINE | YOX_CDC_ACM_CAP_BREAK)
        .CdcUnion(at.comm_interface, at.data_interface)
        .InterruptIn(at.interrupt_endpoint, options.interrupt_max_packet,
                     options.interrupt_interval)
        .Interface(at.data_interface, YOX_CDC_DATA_CLASS)
        .BulkIn(at.bulk_in_endpoint, BulkMaxPacket(options, options.bulk_in_max_packet))
        .BulkOut(at.bulk_out_endpoint, BulkMaxPacket(options, options.bulk_out_max_packet));
    return DescriptorBuilder()
        .UsbVersion(0x0200)
        .DeviceClass(YOX_CDC_COMM_CLASS)
        .Ids(options.vendor_id, options.product_id, options.release)
        .Strings(options.manufacturer, options.product, options.serial)
        .Add(config)
        .Build();
}

CdcModem::CdcModem(CdcModemOptions options, std::shared_ptr<DataSide> side)
    : DataSideDevice(options.speed, BuildDescriptors(options), std::move(side),
                     options.layout.bulk_in_endpoint, options.layout.bulk_out_endpoint),
      options_(std::move(options)),
      line_coding_(options_.line_coding) {}

RequestAnswer CdcModem::ClassOrVendorRequest(const SetupPacket& setup, std::span<uint8_t> data,
                                             Time now) {
    if (setup.bmRequestType == YOX_FRAMED_WRITE_REQTYPE &&
        setup.bRequest == YOX_FRAMED_WRITE_REQUEST) {
        return FramedWriteRequest(setup, data);
    }
    if (setup.Type() == YOX_REQTYPE_CLASS && setup.Recipient() == YOX_REQTYPE_INTERFACE &&
        setup.wIndex == options_.layout.comm_interface && ActiveConfiguration() != 0) {
        return ClassRequest(setup, data, now);
    }
    return RequestAnswer::Stall();
}

RequestAnswer CdcModem::FramedWriteRequest(const SetupPacket& setup, std::span<uint8_t> data) {
    if (!options_.answers_framed_write || setup.wValue != YOX_FRAMED_WRITE_VALUE ||
        setup.wIndex != YOX_FRAMED_WRITE_INDEX) {
        return RequestAnswer::Stall();
    }
    const size_t n = std::min(data.size(), options_.framed_write_ack.size());
    std::copy_n(options_.framed_write_ack.begin(), n, data.begin());
    // Only a host that got the whole answer knows to frame its data.
    if (n == options_.framed_write_ack.size()) {
        SetFramedWrite(true);
    }
    return {Outcome::kOk, n};
}

RequestAnswer CdcModem::ClassRequest(const SetupPacket& setup, std::span<uint8_t> data, Time now) {
    const bool in = setup.IsIn();
    switch (setup.bRequest) {
        case YOX_CDC_SET_LINE_CODING:
            if (in || data.size() < sizeof(line_coding_)) {
                return RequestAnswer::Stall();
            }
            std::memcpy(&line_coding_, data.data(), sizeof(line_coding_));
            return {Outcome::kOk, sizeof(line_coding_)};
        case YOX_CDC_GET_LINE_CODING: {
            if (!in) {
                return RequestAnswer::Stall();
            }
            const size_t n = std::min(data.size(), sizeof(line_coding_));
            std::memcpy(data.data(), &line_coding_, n);
            return {Outcome::kOk, n};
        }
        case YOX_CDC_SET_CONTROL_LINE_STATE:
            if (in) {
                return RequestAnswer::Stall();
            }
            dtr_ = (setup.wValue & YOX_CDC_CONTROL_DTR) != 0;
            rts_ = (setup.wValue & YOX_CDC_CONTROL_RTS) != 0;
            Side().OnControlLines(dtr_, rts_, now);
            SideTouched(now);
            return {};
        case YOX_CDC_SEND_BREAK:
            if (in) {
                return RequestAnswer::Stall();
            }
            break_on_ = setup.wValue != YOX_CDC_BREAK_OFF;
            Side().OnBreak(setup.wValue, now);
            SideTouched(now);
            return {};
        case YOX_CDC_SEND_ENCAPSULATED_COMMAND:
            return in ? RequestAnswer::Stall() : RequestAnswer{Outcome::kOk, data.size()};
        case YOX_CDC_GET_ENCAPSULATED_RESPONSE:
            // Commands travel on the data pipes; there is never a response waiting here.
            return in ? RequestAnswer{} : RequestAnswer::Stall();
        default:
            return RequestAnswer::Stall();
    }
}

void CdcModem::ConfigurationChanged(uint8_t value, Time now) {
    DataSideDevice::ConfigurationChanged(value, now);
    notifications_.clear();
    sent_of_front_ = 0;
    // A host that deconfigures the device no longer holds the control lines up.
    if (dtr_ || rts_) {
        dtr_ = rts_ = false;
        Side().OnControlLines(false, false, now);
    }
    lines_ = Side().Lines(now);
    if (value != 0) {
        Queue(SerialStateBits(lines_));
    }
}

void CdcModem::SideTouched(Time now) {
    const LineState lines = Side().Lines(now);
    if (lines == lines_) {
        return;
    }
    lines_ = lines;
    if (ActiveConfiguration() != 0) {
        Queue(SerialStateBits(lines_));
    }
}

void CdcModem::Notify(uint16_t bitmap, Time now) {
    (void)now;
    Queue(bitmap);
}

void CdcModem::Queue(uint16_t bitmap) {
    if (notifications_.size() == kMaxQueuedNotifications) {
        // Never cut into the one the host is reading.
        notifications_.erase(notifications_.begin() + (sent_of_front_ == 0 ? 0 : 1));
    }
    notifications_.push_back(SerialStateNotification(bitmap, options_.layout.comm_interface));
    Traffic().notifications.push_back(bitmap);
    Wake();
}

DeviceBase::InChunk CdcModem::ProduceIn(uint8_t endpoint, std::span<uint8_t> out, bool started,
                                        Time now) {
    if (endpoint != options_.layout.interrupt_endpoint) {
        return DataSideDevice::ProduceIn(endpoint, out, started, now);
    }
    if (notifications_.empty()) {
        return {.bytes = 0, .ends = started};
    }
    // One notification per transfer; a small packet size spreads it over several.
    const SerialStateMessage& front = notifications_.front();
    const size_t n = std::min(out.size(), front.size() - sent_of_front_);
    std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(sent_of_front_), n, out.begin());
    sent_of_front_ += n;
    if (sent_of_front_ < front.size()) {
        return {.bytes = n, .ends = false};
    }
    notifications_.pop_front();
    sent_of_front_ = 0;
    return {.bytes = n, .ends = true};
}

}  // namespace yox::devices
