#include "sim/devices/bulk_diag_device.hpp"

#include "sim/devices/descriptor_builder.hpp"

namespace yox::devices {

DescriptorSet BulkDiagDevice::BuildDescriptors(const BulkDiagOptions& options) {
    const uint16_t max_packet = options.bulk_max_packet != 0    ? options.bulk_max_packet
                                : options.speed == Speed::kHigh ? 512
                                                                : 64;
    const BulkDiagLayout& at = options.layout;
    auto own = [max_packet](uint16_t size) { return size != 0 ? size : max_packet; };
    return DescriptorBuilder()
        .DeviceClass(options.device_class)
        .Ids(options.vendor_id, options.product_id, options.release)
        .Strings(options.manufacturer, options.product, options.serial)
        .Add(ConfigurationBuilder(1, 0x80, 100)
                 .Interface(at.interface, 0xFF, 0xFF, 0xFF)
                 .BulkIn(at.bulk_in_endpoint, own(options.bulk_in_max_packet))
                 .BulkOut(at.bulk_out_endpoint, own(options.bulk_out_max_packet)))
        .Build();
}

BulkDiagDevice::BulkDiagDevice(const BulkDiagOptions& options, std::shared_ptr<DataSide> side)
    : DataSideDevice(options.speed, BuildDescriptors(options), std::move(side),
                     options.layout.bulk_in_endpoint, options.layout.bulk_out_endpoint) {}

}  // namespace yox::devices
