// The CDC modem: a communication interface (MDLM or ACM, with its functional descriptors and an
// interrupt-in pipe for SERIAL_STATE) and a data interface (bulk-in, bulk-out) whose far side is a
// DataSide. Takes the line coding, control lines and break requests, switches to framed bulk-out
// data when asked with the vendor request, and reports every change of the data side's lines,
// and the lines at each configuration, as a notification.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>

#include "sim/devices/data_side_device.hpp"
#include "sim/devices/descriptor_builder.hpp"
#include "sim/devices/serial_state.hpp"
#include "yoxser/device_protocol.h"

namespace yox::devices {

// Where the modem's functions sit: interface numbers and endpoint addresses.
struct CdcModemLayout {
    uint8_t comm_interface = 0;
    uint8_t data_interface = 1;
    uint8_t interrupt_endpoint = 0x81;
    uint8_t bulk_in_endpoint = 0x82;
    uint8_t bulk_out_endpoint = 0x02;
};

struct CdcModemOptions {
    uint16_t vendor_id = 0xF0E1;
    uint16_t product_id = 0x0C01;
    uint16_t release = 0x0100;
    Speed speed = Speed::kFull;
    uint16_t bulk_max_packet = 0;      // 0: 64 at full speed, 512 at high speed
    uint16_t bulk_in_max_packet = 0;   // 0: bulk_max_packet
    uint16_t bulk_out_max_packet = 0;  // 0: bulk_max_packet
    uint16_t interrupt_max_packet = 16;
    CdcModemLayout layout;
    uint8_t interrupt_interval = 10;
    bool remote_wakeup = true;

    // The mobile line model descriptors; without mdlm the interface is a plain ACM one.
    bool mdlm = true;
    MdlmGuid mdlm_guid = OurMdlmGuid();
    bool mdlm_detail = true;
    uint8_t detail_capabilities = YOX_MDLM_DETAIL_CAP_FRAMED_WRITE;
    uint8_t detail_control_capabilities = YOX_MDLM_DETAIL_CAP_FRAMED_WRITE;
    // Answers the framed-write vendor request (else stalls it), with these 4 bytes.
    bool answers_framed_write = true;
    std::array<uint8_t, YOX_FRAMED_WRITE_ACK_SIZE> framed_write_ack = YOX_FRAMED_WRITE_ACK_BYTES;

    YOX_CDC_LINE_CODING line_coding = {115200, 0, 0, 8};
    std::string manufacturer = "Yoxser Devices";
    std::string product = "USB Mobile Modem";
    std::string serial = "0000000001";
};

class CdcModem : public DataSideDevice {
  public:
    // The default layout.
    static constexpr uint8_t kCommInterface = CdcModemLayout{}.comm_interface;
    static constexpr uint8_t kDataInterface = CdcModemLayout{}.data_interface;
    static constexpr uint8_t kInterruptEndpoint = CdcModemLayout{}.interrupt_endpoint;
    static constexpr uint8_t kBulkInEndpoint = CdcModemLayout{}.bulk_in_endpoint;
    static constexpr uint8_t kBulkOutEndpoint = CdcModemLayout{}.bulk_out_endpoint;
    // Notifications the host has not fetched; beyond this the oldest unsent one goes.
    static constexpr size_t kMaxQueuedNotifications = 32;

    // The data side defaults to a loopback.
    explicit CdcModem(CdcModemOptions options = {}, std::shared_ptr<DataSide> side = nullptr);

    static DescriptorSet BuildDescriptors(const CdcModemOptions& options);

    const CdcModemOptions& Options() const { return options_; }
    const YOX_CDC_LINE_CODING& LineCoding() const { return line_coding_; }
    bool Dtr() const { return dtr_; }
    bool Rts() const { return rts_; }
    bool BreakOn() const { return break_on_; }

    // Sends a SERIAL_STATE with exactly these bits (framing, parity, overrun included).
    void Notify(uint16_t bitmap, Time now);
    size_t QueuedNotifications() const { return notifications_.size(); }

  protected:
    RequestAnswer ClassOrVendorRequest(const SetupPacket& setup, std::span<uint8_t> data,
                                       Time now) override;
    void ConfigurationChanged(uint8_t value, Time now) override;
    InChunk ProduceIn(uint8_t endpoint, std::span<uint8_t> out, bool started, Time now) override;
    void SideTouched(Time now) override;

  private:
    RequestAnswer FramedWriteRequest(const SetupPacket& setup, std::span<uint8_t> data);
    RequestAnswer ClassRequest(const SetupPacket& setup, std::span<uint8_t> data, Time now);
    void Queue(uint16_t bitmap);

    CdcModemOptions options_;
    YOX_CDC_LINE_CODING line_coding_;
    bool dtr_ = false;
    bool rts_ = false;
    bool break_on_ = false;
    LineState lines_;
    std::deque<SerialStateMessage> notifications_;
    size_t sent_of_front_ = 0;  // bytes of the first notification already given
};

}  // namespace yox::devices
