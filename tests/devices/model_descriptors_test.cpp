// The models' descriptors read back, strictly, to what their options say, and lead the driver's
// rules to the intended modem type and framed-write decision.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "tests/devices/bus_driving.hpp"
#include "tests/devices/descriptor_parse.hpp"
#include "yoxser/device_protocol.h"

namespace yox::devices {
namespace {

using testing::ParseConfiguration;
using testing::ParsedConfiguration;
using testing::Word;

enum class ModemType { kNone, kCdc, kSerial };

// What the driver concludes from a configuration: the modem type from the pipes, and whether
// it asks for framed writes (the GUID matched and both capability bits set).
struct DriverView {
    ModemType type = ModemType::kNone;
    bool framed_write = false;
};

DriverView ViewAsDriver(const ParsedConfiguration& config) {
    bool bulk_in = false, bulk_out = false, interrupt = false;
    for (const auto& interface : config.interfaces) {
        for (const auto& endpoint : interface.endpoints) {
            const uint8_t type = endpoint.attributes & 3;
            bulk_in |= type == 2 && (endpoint.address & 0x80) != 0;
            bulk_out |= type == 2 && (endpoint.address & 0x80) == 0;
            interrupt |= type == 3;
        }
    }
    const uint8_t guid[] = YOX_MDLM_GUID_BYTES;
    bool guid_matched = false, caps = false;
    for (const auto* d : config.Functional(YOX_CDC_FD_MDLM)) {
        guid_matched |= d->bytes.size() >= 21 && std::equal(guid, guid + 16, d->bytes.begin() + 5);
    }
    for (const auto* d : config.Functional(YOX_CDC_FD_MDLM_DETAIL)) {
        caps |= d->bytes.size() >= 6 && (d->bytes[4] & 1) && (d->bytes[5] & 1);
    }
    DriverView view;
    view.type = !(bulk_in && bulk_out) ? ModemType::kNone
                : interrupt            ? ModemType::kCdc
                                       : ModemType::kSerial;
    view.framed_write = guid_matched && caps;
    return view;
}

struct ModemCase {
    const char* name;
    CdcModemOptions options;
    uint16_t bulk_packet;
    bool framed_write;
};

void PrintTo(const ModemCase& c, std::ostream* os) {
    *os << c.name;
}

CdcModemOptions With(auto change) {
    CdcModemOptions options;
    change(options);
    return options;
}

class CdcModemDescriptors : public ::testing::TestWithParam<ModemCase> {};

TEST_P(CdcModemDescriptors, ReadBackAsConfigured) {
    const ModemCase& c = GetParam();
    CdcModem modem(c.options);

    const auto device = modem.DeviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[4], YOX_CDC_COMM_CLASS);  // all interfaces are selected
    EXPECT_EQ(Word(device, 8), c.options.vendor_id);
    EXPECT_EQ(Word(device, 10), c.options.product_id);
    EXPECT_EQ(device[17], 1);

    const ParsedConfiguration config = ParseConfiguration(modem.ConfigurationDescriptor(0));
    EXPECT_EQ((config.attributes & YOX_USB_CONFIG_REMOTE_WAKEUP) != 0, c.options.remote_wakeup);
    ASSERT_EQ(config.interfaces.size(), 2u);
    const auto& comm = config.interfaces[0];
    EXPECT_EQ(comm.number, CdcModem::kCommInterface);
    EXPECT_EQ(comm.interface_class, YOX_CDC_COMM_CLASS);
    EXPECT_EQ(comm.subclass, c.options.mdlm ? YOX_CDC_SUBCLASS_MDLM : YOX_CDC_SUBCLASS_ACM);
    ASSERT_EQ(comm.endpoints.size(), 1u);
    EXPECT_EQ(comm.endpoints[0].address, CdcModem::kInterruptEndpoint);
    EXPECT_EQ(comm.endpoints[0].attributes, 3);
    EXPECT_EQ(comm.endpoints[0].max_packet, c.options.interrupt_max_packet);

    const auto& data = config.interfaces[1];
    EXPECT_EQ(data.number, CdcModem::kDataInterface);
    EXPECT_EQ(data.interface_class, YOX_CDC_DATA_CLASS);
    ASSERT_EQ(data.endpoints.size(), 2u);
    for (const auto& endpoint : data.endpoints) {
        EXPECT_EQ(endpoint.attributes, 2);
        EXPECT_EQ(endpoint.max_packet, c.bulk_packet);
    }
    EXPECT_EQ(data.endpoints[0].address, CdcModem::kBulkInEndpoint);
    EXPECT_EQ(data.endpoints[1].address, CdcModem::kBulkOutEndpoint);

    // The functional descriptors sit with the communication interface.
    for (uint8_t subtype :
         {YOX_CDC_FD_HEADER, YOX_CDC_FD_CALL_MANAGEMENT, YOX_CDC_FD_ACM, YOX_CDC_FD_UNION}) {
        const auto found = config.Functional(subtype);
        ASSERT_EQ(found.size(), 1u) << int{subtype};
        EXPECT_EQ(found[0]->interface_index, 0);
    }
    EXPECT_EQ(config.Functional(YOX_CDC_FD_UNION)[0]->bytes,
              (std::vector<uint8_t>{5, 0x24, 0x06, 0, 1}));
    EXPECT_EQ(config.Functional(YOX_CDC_FD_MDLM).size(), c.options.mdlm ? 1u : 0u);
    EXPECT_EQ(config.Functional(YOX_CDC_FD_MDLM_DETAIL).size(), c.options.mdlm_detail ? 1u : 0u);

    const DriverView view = ViewAsDriver(config);
    EXPECT_EQ(view.type, ModemType::kCdc);
    EXPECT_EQ(view.framed_write, c.framed_write);
}

const MdlmGuid kOtherGuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

INSTANTIATE_TEST_SUITE_P(
    Options, CdcModemDescriptors,
    ::testing::Values(
        ModemCase{"Default", {}, 64, true},
        ModemCase{"HighSpeed", With([](auto& o) { o.speed = Speed::kHigh; }), 512, true},
        ModemCase{"Interrupt8", With([](auto& o) { o.interrupt_max_packet = 8; }), 64, true},
        ModemCase{"Ids", With([](auto& o) { o.vendor_id = 0x1234, o.product_id = 0xABCD; }), 64,
                  true},
        ModemCase{"NoWakeup", With([](auto& o) { o.remote_wakeup = false; }), 64, true},
        ModemCase{"PlainAcm", With([](auto& o) { o.mdlm = false, o.mdlm_detail = false; }), 64,
                  false},
        ModemCase{"NoDetail", With([](auto& o) { o.mdlm_detail = false; }), 64, false},
        ModemCase{"OneCapBit", With([](auto& o) { o.detail_control_capabilities = 0; }), 64, false},
        ModemCase{"OtherGuid", With([](auto& o) { o.mdlm_guid = kOtherGuid; }), 64, false},
        ModemCase{"DetailWithoutGuid", With([](auto& o) { o.mdlm = false; }), 64, false}),
    [](const auto& info) { return info.param.name; });

TEST(CdcModemDescriptors, MdlmCarriesTheGuidAndTheCapabilityBytes) {
    CdcModem modem;
    const ParsedConfiguration config = ParseConfiguration(modem.ConfigurationDescriptor(0));
    const auto mdlm = config.Functional(YOX_CDC_FD_MDLM);
    ASSERT_EQ(mdlm.size(), 1u);
    const std::vector<uint8_t> expected_mdlm = {21,   0x24, 0x12, 0x00, 0x01, 0x2F, 0x5F,
                                                0xE1, 0x84, 0x70, 0xFC, 0xA2, 0x49, 0xAD,
                                                0xE1, 0xA2, 0x09, 0x84, 0x6B, 0x1D, 0xE5};
    EXPECT_EQ(mdlm[0]->bytes, expected_mdlm);
    const auto detail = config.Functional(YOX_CDC_FD_MDLM_DETAIL);
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]->bytes, (std::vector<uint8_t>{6, 0x24, 0x13, 0x00, 0x01, 0x01}));
}

// Interface numbers and endpoint addresses follow the layout everywhere they appear: the
// interfaces, the call-management and union descriptors, and the endpoints.
TEST(CdcModemDescriptors, LayoutMovesInterfacesAndEndpoints) {
    CdcModemOptions options;
    options.layout = {.comm_interface = 1,
                      .data_interface = 0,
                      .interrupt_endpoint = 0x83,
                      .bulk_in_endpoint = 0x81,
                      .bulk_out_endpoint = 0x01};
    options.bulk_out_max_packet = 32;
    CdcModem modem(options);
    const ParsedConfiguration config = ParseConfiguration(modem.ConfigurationDescriptor(0));
    ASSERT_EQ(config.interfaces.size(), 2u);
    EXPECT_EQ(config.interfaces[0].number, 1);
    EXPECT_EQ(config.interfaces[1].number, 0);
    ASSERT_EQ(config.interfaces[0].endpoints.size(), 1u);
    EXPECT_EQ(config.interfaces[0].endpoints[0].address, 0x83);
    ASSERT_EQ(config.interfaces[1].endpoints.size(), 2u);
    EXPECT_EQ(config.interfaces[1].endpoints[0].address, 0x81);
    EXPECT_EQ(config.interfaces[1].endpoints[0].max_packet, 64);
    EXPECT_EQ(config.interfaces[1].endpoints[1].address, 0x01);
    EXPECT_EQ(config.interfaces[1].endpoints[1].max_packet, 32);
    const auto call = config.Functional(YOX_CDC_FD_CALL_MANAGEMENT);
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0]->bytes[4], 0);  // the data interface
    const auto union_fd = config.Functional(YOX_CDC_FD_UNION);
    ASSERT_EQ(union_fd.size(), 1u);
    EXPECT_EQ(union_fd[0]->bytes[3], 1);
    EXPECT_EQ(union_fd[0]->bytes[4], 0);
}

TEST(BulkDiagDescriptors, OneInterfaceWithBulkPipesOnly) {
    BulkDiagDevice diag;
    const auto device = diag.DeviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[4], 0);  // the driver selects the single interface at offset 11
    const auto bytes = diag.ConfigurationDescriptor(0);
    ASSERT_GT(bytes.size(), 11u);
    EXPECT_EQ(bytes[11], BulkDiagDevice::kInterface);
    const ParsedConfiguration config = ParseConfiguration(bytes);
    ASSERT_EQ(config.interfaces.size(), 1u);
    EXPECT_EQ(config.interfaces[0].endpoints.size(), 2u);
    EXPECT_EQ(ViewAsDriver(config).type, ModemType::kSerial);
    EXPECT_FALSE(ViewAsDriver(config).framed_write);
}

TEST(ModelDescriptors, ReadThroughGetDescriptorNineBytesFirst) {
    CdcModem modem;
    const auto head =
        testing::ControlIn(modem, usb::GetDescriptor(usb::kDescriptorConfiguration, 0, 0, 9));
    ASSERT_EQ(head.result.outcome, Outcome::kOk);
    ASSERT_EQ(head.data.size(), 9u);
    const uint16_t total = Word(head.data, 2);
    const auto full =
        testing::ControlIn(modem, usb::GetDescriptor(usb::kDescriptorConfiguration, 0, 0, total));
    const auto served = modem.ConfigurationDescriptor(0);
    EXPECT_EQ(full.data, std::vector<uint8_t>(served.begin(), served.end()));

    // Asking for more than there is gives what there is.
    const auto device =
        testing::ControlIn(modem, usb::GetDescriptor(usb::kDescriptorDevice, 0, 0, 64));
    EXPECT_EQ(device.data.size(), 18u);

    const auto product =
        testing::ControlIn(modem, usb::GetDescriptor(usb::kDescriptorString, 2, 0x0409, 255));
    const std::string name = CdcModemOptions{}.product;
    ASSERT_EQ(product.data.size(), 2 + 2 * name.size());
    EXPECT_EQ(product.data[0], product.data.size());
    EXPECT_EQ(product.data[2], name[0]);
    EXPECT_EQ(product.data[3], 0);

    for (const SetupPacket missing : {usb::GetDescriptor(usb::kDescriptorConfiguration, 1, 0, 9),
                                      usb::GetDescriptor(usb::kDescriptorString, 9, 0x0409, 255)}) {
        EXPECT_EQ(testing::ControlIn(modem, missing).result.outcome, Outcome::kStall);
    }
}

}  // namespace
}  // namespace yox::devices
