// A bulk-only diagnostic device: one vendor-specific interface with a bulk-in and a bulk-out
// pipe, no interrupt pipe and no class requests. Its data side defaults to a loopback.
#pragma once

#include <memory>
#include <string>

#include "sim/devices/data_side_device.hpp"

namespace yox::devices {

// Where the device's pipes sit: its interface number and endpoint addresses.
struct BulkDiagLayout {
    uint8_t interface = 0;
    uint8_t bulk_in_endpoint = 0x81;
    uint8_t bulk_out_endpoint = 0x01;
};

struct BulkDiagOptions {
    uint16_t vendor_id = 0xF0E1;
    uint16_t product_id = 0x0D01;
    uint16_t release = 0x0100;
    Speed speed = Speed::kFull;
    uint16_t bulk_max_packet = 0;      // 0: 64 at full speed, 512 at high speed
    uint16_t bulk_in_max_packet = 0;   // 0: bulk_max_packet
    uint16_t bulk_out_max_packet = 0;  // 0: bulk_max_packet
    BulkDiagLayout layout;
    uint8_t device_class = 0;  // 0: the class is the interface's
    std::string manufacturer = "Yoxser Devices";
    std::string product = "USB Diagnostic Port";
    std::string serial = "0000000002";
};

class BulkDiagDevice : public DataSideDevice {
  public:
    // The default layout.
    static constexpr uint8_t kInterface = BulkDiagLayout{}.interface;
    static constexpr uint8_t kBulkInEndpoint = BulkDiagLayout{}.bulk_in_endpoint;
    static constexpr uint8_t kBulkOutEndpoint = BulkDiagLayout{}.bulk_out_endpoint;

    explicit BulkDiagDevice(const BulkDiagOptions& options = {},
                            std::shared_ptr<DataSide> side = nullptr);

    static DescriptorSet BuildDescriptors(const BulkDiagOptions& options);
};

}  // namespace yox::devices
