// Descriptors come from the device: a malformed configuration is refused and the next one is
// tried, and nothing is read outside what the device sent (the sanitizer build watches).
#include <gtest/gtest.h>

#include "tests/driver_usb/usb_world.hpp"
#include "yoxser/device_protocol.h"

namespace {

using namespace yox;
using devices::ConfigurationBuilder;
using devices::DescriptorBuilder;
using devices::DescriptorSet;
using test::Built;
using test::BulkPair;
using test::UsbWorld;
namespace usb = devices::usb;

// Plugs simulated devices with broken or cut-short descriptors into a fresh world and judges the
// driver from two sides: the port's records, and the control requests the device logged. A table
// of bad configurations serves the first test, which pairs each with a good second configuration
// to see the fallback. The other tests cover a start that has nothing to fall back on, short
// functional descriptors that must not stop the start, and an endpoint of the wrong direction. The
// plug happens inside the UsbWorld constructor, so each check reads the finished outcome.
struct Malformed {
    const char* what;
    ConfigurationBuilder config;  // value 1
    // Goes into the device descriptor. The two single-interface rows at the table's end set it to
    // 0.
    uint8_t device_class = 2;
};

std::vector<Malformed> MalformedConfigurations() {
    ConfigurationBuilder nine_interfaces(1);
    // Interfaces 0 to 8 use endpoints 1 to 9, so no endpoint number repeats and the count of nine
    // is what breaks the limit.
    for (uint8_t i = 0; i < 9; ++i) {
        nine_interfaces.Interface(i, 0xFF).BulkIn(static_cast<uint8_t>(i + 1), 64);
    }
    ConfigurationBuilder nine_pipes(1);
    // Four pipes here, four on interface 1 and the interrupt pipe make nine, while two interfaces
    // stay well within their own limit.
    nine_pipes.Interface(0, 0xFF).BulkIn(1, 64).BulkOut(2, 64).BulkIn(3, 64).BulkOut(4, 64);
    nine_pipes.Interface(1, 0xFF).BulkIn(5, 64).BulkOut(6, 64).BulkIn(7, 64).BulkOut(8, 64);
    nine_pipes.InterruptIn(9, 8, 1);
    // The lengths are set against BulkPair's 9 + 9 + 7 + 7 = 32 bytes: a total of 20 ends two
    // bytes into the first endpoint descriptor, and 100 promises 68 bytes that do not exist. In
    // the multiplier row, 0x1800 sets only bits 11 and 12; the packet size is in bits 0 to 10 and
    // is therefore 0 although the field is not.
    return {
        {"a descriptor of length 0", BulkPair(1).Raw({0, 0x24, 0x13}).BulkIn(3, 64)},
        {"a descriptor of length 1 at the end", BulkPair(1).Raw({1})},
        {"the last descriptor past wTotalLength", BulkPair(1).Raw({0x20, 0x24, 0x13, 1, 1, 1})},
        {"wTotalLength below 9", BulkPair(1).DeclareTotalLength(5)},
        {"wTotalLength below the descriptors", BulkPair(1).DeclareTotalLength(20)},
        {"wTotalLength beyond what the device sends", BulkPair(1).DeclareTotalLength(100)},
        {"fewer bytes sent than wTotalLength", BulkPair(1).TruncateTo(20)},
        {"no interface", BulkPair(1).DeclareInterfaces(0)},
        {"more than 8 interfaces", nine_interfaces},
        {"an interface that is not there", BulkPair(1).DeclareInterfaces(2)},
        {"more than 8 pipes", nine_pipes},
        {"more endpoints declared than present", BulkPair(1).DeclareEndpoints(3)},
        {"endpoint count of 255", BulkPair(1).DeclareEndpoints(255)},
        {"a short interface descriptor",
         ConfigurationBuilder(1).Raw({5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0})},
        {"a short endpoint descriptor",
         ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 64).DeclareEndpoints(2).Raw(
             {4, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x02, 0x02})},
        {"a configuration inside the configuration",
         BulkPair(1).Raw({9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 0, 1, 1, 0, 0x80, 50})},
        {"a bulk-in endpoint with wMaxPacketSize 0",
         ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 0).BulkOut(2, 64)},
        {"a bulk-out endpoint with only the multiplier bits set",
         ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 64).BulkOut(2, 0x1800)},
        {"single interface numbered 8",
         ConfigurationBuilder(1).Interface(8, 0xFF).BulkIn(1, 64).BulkOut(2, 64), 0},
        {"single interface without interface descriptors",
         ConfigurationBuilder(1).Raw({5, 0x24, 0x00, 0x10, 0x01}).DeclareInterfaces(1), 0},
    };
}

TEST(MalformedDescriptors, EachIsRefusedAndTheNextConfigurationIsTried) {
    for (const Malformed& m : MalformedConfigurations()) {
        SCOPED_TRACE(m.what);
        test::ForEachSeed(
            [&](uint64_t seed) {
                // The malformed configuration is added first and the good one has value 2, so the
                // active value alone tells which was taken.
                UsbWorld w(seed, Built(DescriptorBuilder()
                                           .DeviceClass(m.device_class)
                                           .Add(m.config)
                                           .Add(BulkPair(2))
                                           .Build()));
                ASSERT_TRUE(w.plugged.Started());
                EXPECT_EQ(w.ActiveConfiguration(), 2);
                EXPECT_EQ(UsbWorld::Port()->ucModemType, MODEMTYPE_SERIAL);
                // The malformed one was never selected.
                const auto sets = w.Requests(0x00, usb::kSetConfiguration);
                // The active value shows only the last selection; a driver that chose 1 and then 2
                // would pass that check but log two requests here. It has to be an ASSERT because
                // sets[0] is read next.
                ASSERT_EQ(sets.size(), 1u);
                EXPECT_EQ(sets[0].setup.wValue, 2);
            },
            1);
    }
}

TEST(MalformedDescriptors, WithNothingElseTheStartFailsBeforeAnyPipeReset) {
    struct Case {
        const char* what;
        DescriptorSet set;
    };
    DescriptorSet short_device = DescriptorBuilder().Add(BulkPair(1)).Build();
    // A full device descriptor has 18 bytes. The first 8 end with bMaxPacketSize0, so the ids and
    // bNumConfigurations are missing.
    short_device.device.resize(8);
    DescriptorSet wrong_type = DescriptorBuilder().Add(BulkPair(1)).Build();
    // Byte 1 is bDescriptorType. The rest stays as built, leaving the type as the only ground for
    // refusal.
    wrong_type.device[1] = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    const Case cases[] = {
        {"only a malformed configuration",
         DescriptorBuilder().Add(BulkPair(1).DeclareTotalLength(100)).Build()},
        {"no configuration", DescriptorBuilder().Add(BulkPair(1)).DeclareConfigurations(0).Build()},
        {"a device descriptor of 8 bytes", short_device},
        {"a device descriptor of another type", wrong_type},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed(
            [&](uint64_t seed) {
                UsbWorld w(seed, Built(c.set));
                EXPECT_FALSE(w.plugged.Started());
                EXPECT_TRUE(w.Requests(0x00, usb::kSetConfiguration).empty());
                // Request type 0x02 addresses an endpoint, so a clear-feature here would be the
                // reset of a halted pipe.
                EXPECT_TRUE(w.Requests(0x02, usb::kClearFeature).empty());
                // The failed start left the port neither configured nor pointing at buffers
                // it has no right to; the removal that follows keeps it for a returning device
                // (the world's end brings one back, and the verifier finds nothing left).
                EXPECT_TRUE(test::HasKeptPort());
            },
            1);
    }
}

TEST(MalformedDescriptors, ShortLineModelDescriptorsAreReadNoFurtherThanTheyReach) {
    // Each short descriptor is followed by bytes that would complete it: a driver that read past
    // bLength would find the GUID, or the capability bits, there.
    const devices::MdlmGuid guid = devices::OurMdlmGuid();
    std::vector<uint8_t> guid_after(guid.begin(), guid.end());
    // The GUID's first byte doubles as bLength, and zeros fill the bytes up to that length. The
    // walk can then step over the block as one whole descriptor, and the configuration is not
    // refused for its sake.
    guid_after.resize(guid_after[0]);  // a descriptor of type 0x5F, 47 bytes long
    struct Case {
        const char* what;
        ConfigurationBuilder config;
        // The expected bMdlmGuidMatched. It is TRUE in the second row, where a complete MDLM
        // descriptor precedes the short detail one: the short one costs only its own capabilities.
        BOOLEAN guid;
    };
    const Case cases[] = {
        {"MDLM too short for its GUID",
         BulkPair(1).Functional({YOX_CDC_FD_MDLM, 0x00, 0x01}).Raw(guid_after), FALSE},
        {"detail too short for its capability bytes",
         BulkPair(1).Mdlm().Functional({YOX_CDC_FD_MDLM_DETAIL, 0x00}).Raw({3, 0x41, 0x01}), TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed(
            [&](uint64_t seed) {
                UsbWorld w(seed, Built(DescriptorBuilder().DeviceClass(2).Add(c.config).Build()));
                // Unlike the rows of the malformed table, a short functional descriptor leaves the
                // configuration usable.
                ASSERT_TRUE(w.plugged.Started());
                PPORT_EXTENSION port = UsbWorld::Port();
                EXPECT_EQ(port->bMdlmGuidMatched, c.guid);
                EXPECT_FALSE(port->bMdlmDetailCaps);
                EXPECT_TRUE(w.Requests(YOX_FRAMED_WRITE_REQTYPE, YOX_FRAMED_WRITE_REQUEST).empty());
            },
            1);
    }
}

TEST(MalformedDescriptors, AnInterruptOutEndpointIsNoNotificationPipe) {
    // Taken as the notification pipe, it would send the buffer to the device and decode it back.
    test::ForEachSeed(
        [](uint64_t seed) {
            // Address 0x03 has bit 7 clear, which makes the endpoint OUT; its interrupt type alone
            // must not qualify it.
            UsbWorld w(seed, Built(DescriptorBuilder()
                                       .DeviceClass(2)
                                       .Add(BulkPair(1).Endpoint(0x03, usb::kInterrupt, 16, 1))
                                       .Build()));
            ASSERT_TRUE(w.plugged.Started());
            EXPECT_EQ(UsbWorld::Port()->ucInterruptPipe, PORT_NO_PIPE);
            EXPECT_EQ(UsbWorld::Port()->ucModemType, MODEMTYPE_SERIAL);
            // Gives the started port time to run with this endpoint present before the world is
            // torn down.
            kernel::Sleep(100 * kernel::kMillisecond);
        },
        1);
}

}  // namespace
