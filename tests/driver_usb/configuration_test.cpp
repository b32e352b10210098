// Configuration at start: the two device models as they are, configurations built to show one
// rule each, and the start sequence on the wire.
#include <gtest/gtest.h>

#include <functional>

#include "sim/app/file.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "tests/driver_usb/usb_world.hpp"
#include "yox/kernel/faults.hpp"
#include "yoxser/device_protocol.h"

namespace {

using namespace yox;
using devices::ConfigurationBuilder;
using devices::DescriptorBuilder;
using devices::SetupPacket;
using test::Built;
using test::BulkPair;
using test::UsbWorld;
namespace usb = devices::usb;

// The three banners label the type line differently: "Device Type:" here, "DeviceType:" in the
// serial one and "Modem Type:" in the last. A change to the text the driver prints has to be
// repeated here by hand.
const std::vector<std::string> kCdcBanner = {
    "",
    "   ============ Loaded ==========",
    "   | Device Type: MODEMTYPE_CDC |",
    "   |   Version: 2.0.2.4X        |",
    "   |   Device:  COM5            |",
    "   |============================|",
    "",
};
const std::vector<std::string> kSerialBanner = {
    "",
    "   ============== Loaded ===========",
    "   | DeviceType: MODEMTYPE_SERIAL  |",
    "   |   Version: 2.0.2.4X           |",
    "   |   Device:  COM5               |",
    "   |===============================|",
    "",
};
// Expected when a selected configuration offers no usable bulk pair. The driver prints it and goes
// on to the next configuration, so it can appear in the log of a start that succeeds.
const std::vector<std::string> kNoneBanner = {
    "",
    "   ==============================",
    "   | Modem Type: MODEMTYPE_NONE |",
    "   |============================|",
    "",
};

// Nothing is checked here: the interface's entry must be non-null and the pipe index must not be
// PORT_NO_PIPE. The result points into the port's own interface data and is no good once that is
// released.
PUSBD_PIPE_INFORMATION PipeOf(PPORT_EXTENSION port, UCHAR interface, UCHAR pipe) {
    return &port->pInterfaceInfo[interface]->Pipes[pipe];
}

TEST(Configuration, TheCdcModem) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, std::make_shared<devices::CdcModem>());
        // A failed ASSERT returns from this lambda only, so it ends the run for one seed. It has
        // to come first, because the lines below dereference the port.
        ASSERT_TRUE(w.plugged.Started());
        PPORT_EXTENSION port = UsbWorld::Port();
        // The type is kept twice, in the port and in the global gModemType, and a start has to set
        // both to the same value.
        EXPECT_EQ(port->ucModemType, MODEMTYPE_CDC);
        EXPECT_EQ(gModemType, MODEMTYPE_CDC);
        EXPECT_TRUE(test::PrintedInOrder(w.machine.DebugLines(), kCdcBanner));

        // Both interfaces: the interrupt pipe in the communication interface, the bulk pair in
        // the data interface.
        ASSERT_NE(port->pInterfaceInfo[0], nullptr);
        ASSERT_NE(port->pInterfaceInfo[1], nullptr);
        EXPECT_EQ(port->usCommInterface, devices::CdcModem::kCommInterface);
        EXPECT_EQ(port->ucInterruptInterface, devices::CdcModem::kCommInterface);
        EXPECT_EQ(port->ucDataInterface, devices::CdcModem::kDataInterface);
        EXPECT_EQ(PipeOf(port, 0, port->ucInterruptPipe)->EndpointAddress,
                  devices::CdcModem::kInterruptEndpoint);
        EXPECT_EQ(PipeOf(port, 1, port->ucBulkInPipe)->EndpointAddress,
                  devices::CdcModem::kBulkInEndpoint);
        EXPECT_EQ(PipeOf(port, 1, port->ucBulkOutPipe)->EndpointAddress,
                  devices::CdcModem::kBulkOutEndpoint);
        // Walks the pipes of both interfaces, the interrupt pipe as well as the bulk pair: each
        // must carry the port's own transfer limit.
        for (UCHAR i = 0; i < 2; ++i) {
            for (ULONG j = 0; j < port->pInterfaceInfo[i]->NumberOfPipes; ++j) {
                EXPECT_EQ(PipeOf(port, i, (UCHAR)j)->MaximumTransferSize, port->MaxPipeXferSize);
            }
        }
        EXPECT_EQ(port->ulWriteUnit, port->WriteUnitSize);
        EXPECT_NE(port->ConfigurationHandle, nullptr);
        // The first two flags come from the descriptors. The third also needs the device's
        // acknowledgement of the framed-write request, so it is the last of them to become true.
        EXPECT_TRUE(port->bMdlmGuidMatched);
        EXPECT_TRUE(port->bMdlmDetailCaps);
        EXPECT_TRUE(port->bVendorMode);
        EXPECT_TRUE(w.RemoteWakeupEnabled());
        EXPECT_NE(port->pInterruptThread, nullptr);
        EXPECT_TRUE(PORT_IS_READY(port));
    });
}

TEST(Configuration, TheStartSequenceOnTheWire) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, std::make_shared<devices::CdcModem>());
        ASSERT_TRUE(w.plugged.Started());
        // Built from default options, like the device plugged in above, so its length is the one
        // the driver must ask for. Other options here would compare against the wrong descriptor.
        const std::vector<uint8_t> config =
            devices::CdcModem::BuildDescriptors({}).configurations[0];
        // Bytes 2 and 3 hold the total length, low byte first, and the shift binds tighter than
        // the OR. Bytes 0x4A and 0x01, for instance, give 0x4A | 0x100 = 0x14A, or 330.
        const uint16_t total = static_cast<uint16_t>(config[2] | config[3] << 8);
        // The configuration is read twice because its length is inside it: nine bytes fetch the
        // header, then the total fetches the whole. Wake-up, the framed-write request and the halt
        // clears follow SET_CONFIGURATION, since they concern a configured device; the two
        // endpoints do not exist before it.
        const std::vector<SetupPacket> expected = {
            usb::GetDescriptor(usb::kDescriptorDevice, 0, 0, 18),
            usb::GetDescriptor(usb::kDescriptorConfiguration, 0, 0, 9),
            usb::GetDescriptor(usb::kDescriptorConfiguration, 0, 0, total),
            usb::SetConfiguration(1),
            usb::SetRemoteWakeup(),
            {YOX_FRAMED_WRITE_REQTYPE, YOX_FRAMED_WRITE_REQUEST, 0, 0, YOX_FRAMED_WRITE_ACK_SIZE},
            usb::ClearEndpointHalt(devices::CdcModem::kBulkInEndpoint),
            usb::ClearEndpointHalt(devices::CdcModem::kBulkOutEndpoint),
        };
        const std::vector<SetupPacket> seen = w.SetupsFrom(0);
        // Guards the iterator arithmetic below, which would run past the end of a shorter list.
        // Requests after the expected ones are allowed, as only the beginning is compared.
        ASSERT_GE(seen.size(), expected.size());
        EXPECT_EQ(std::vector<SetupPacket>(seen.begin(), seen.begin() + expected.size()), expected);
    });
}

TEST(Configuration, TheDiagnosticDevice) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, std::make_shared<devices::BulkDiagDevice>());
        ASSERT_TRUE(w.plugged.Started());
        PPORT_EXTENSION port = UsbWorld::Port();
        EXPECT_EQ(port->ucModemType, MODEMTYPE_SERIAL);
        EXPECT_EQ(gModemType, MODEMTYPE_SERIAL);
        EXPECT_TRUE(test::PrintedInOrder(w.machine.DebugLines(), kSerialBanner));
        // PORT_NO_PIPE is a marker and not an index, so code that uses the interrupt pipe has to
        // test for it before looking up a pipe.
        EXPECT_EQ(port->ucInterruptPipe, PORT_NO_PIPE);
        EXPECT_EQ(PipeOf(port, 0, port->ucBulkInPipe)->EndpointAddress,
                  devices::BulkDiagDevice::kBulkInEndpoint);
        EXPECT_EQ(PipeOf(port, 0, port->ucBulkOutPipe)->EndpointAddress,
                  devices::BulkDiagDevice::kBulkOutEndpoint);
        // No line model: the framed-write mode is never asked for, and no remote wake-up.
        EXPECT_FALSE(port->bMdlmGuidMatched);
        EXPECT_FALSE(port->bVendorMode);
        EXPECT_TRUE(w.Requests(YOX_FRAMED_WRITE_REQTYPE, YOX_FRAMED_WRITE_REQUEST).empty());
        // 0x00 is a standard request addressed to the device itself, which is how remote wake-up
        // is set. Endpoint requests carry 0x02 and so are not counted here.
        EXPECT_TRUE(w.Requests(0x00, usb::kSetFeature).empty());
        // The thread runs without an interrupt pipe: it completes the port's requests.
        EXPECT_NE(port->pInterruptThread, nullptr);
        EXPECT_EQ(port->pInterruptBuffer, nullptr);
    });
}

// Both models with their endpoints moved and packet sizes of their own: the driver
// takes the pipes from the descriptors, and data goes through them both ways.
TEST(Configuration, ModelsWithAnotherLayout) {
    // The device is held as a function because each seed needs a new one: a device shared between
    // seeds would carry its state from one machine into the next.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<devices::UsbDevice>()> make;
        UCHAR data_interface;
        UCHAR bulk_in, bulk_out;
        USHORT in_packet, out_packet;
    };
    devices::CdcModemOptions cdc;
    // Bit 7 of an endpoint address gives the direction: 0x85 and 0x83 are IN endpoints 5 and 3,
    // 0x04 is OUT endpoint 4.
    cdc.layout = {.comm_interface = 0,
                  .data_interface = 1,
                  .interrupt_endpoint = 0x85,
                  .bulk_in_endpoint = 0x83,
                  .bulk_out_endpoint = 0x04};
    // The three sizes differ from one another, so a mix-up between pipes shows in the size check
    // as well as in the address check.
    cdc.bulk_in_max_packet = 32;
    cdc.bulk_out_max_packet = 16;
    cdc.interrupt_max_packet = 10;
    devices::BulkDiagOptions diag;
    diag.layout = {.interface = 0, .bulk_in_endpoint = 0x86, .bulk_out_endpoint = 0x07};
    // The bulk-out size is left at its default, which is the 64 in the table below.
    diag.bulk_in_max_packet = 8;
    // The two lambdas capture the options by reference, so the options must outlive this table.
    const Case cases[] = {
        {"modem", [&] { return std::make_shared<devices::CdcModem>(cdc); }, 1, 0x83, 0x04, 32, 16},
        {"diagnostic device", [&] { return std::make_shared<devices::BulkDiagDevice>(diag); }, 0,
         0x86, 0x07, 8, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ForEachSeed([&](uint64_t seed) {
            UsbWorld w(seed, c.make());
            ASSERT_TRUE(w.plugged.Started());
            PPORT_EXTENSION port = UsbWorld::Port();
            EXPECT_EQ(port->ucDataInterface, c.data_interface);
            PUSBD_PIPE_INFORMATION in = PipeOf(port, c.data_interface, port->ucBulkInPipe);
            PUSBD_PIPE_INFORMATION out = PipeOf(port, c.data_interface, port->ucBulkOutPipe);
            EXPECT_EQ(in->EndpointAddress, c.bulk_in);
            EXPECT_EQ(out->EndpointAddress, c.bulk_out);
            EXPECT_EQ(in->MaximumPacketSize, c.in_packet);
            EXPECT_EQ(out->MaximumPacketSize, c.out_packet);
            // The modem takes this branch and the diagnostic device, having no interrupt pipe,
            // skips it. The literals repeat the endpoint and packet size set in the modem's
            // options above.
            if (port->ucInterruptPipe != PORT_NO_PIPE) {
                EXPECT_EQ(port->ucInterruptInterface, 0);
                EXPECT_EQ(PipeOf(port, 0, port->ucInterruptPipe)->EndpointAddress, 0x85);
                EXPECT_EQ(PipeOf(port, 0, port->ucInterruptPipe)->MaximumPacketSize, 10);
            }
            auto open = sim::File::Open(u"\\\\.\\COM5");
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            // These 45 bytes exceed the modem's packets of 32 and 16 and the diagnostic device's
            // bulk-in packet of 8, so the transfer has to be split there. They fit into the
            // diagnostic device's 64-byte bulk-out packet.
            const std::string text = "through the moved pipes, longer than a packet";
            const std::vector<uint8_t> sent(text.begin(), text.end());
            EXPECT_EQ(open.file.Write(sent).information, sent.size());
            std::vector<uint8_t> got(sent.size());
            EXPECT_EQ(open.file.Read(got).information, got.size());  // the loopback's echo
            EXPECT_EQ(got, sent);
        });
    }
}

TEST(Configuration, ClassZeroSelectsTheFirstInterfaceOnly) {
    test::ForEachSeed([](uint64_t seed) {
        // No device class is set here, unlike in the tests that call DeviceClass(2). Interface 1
        // is described before interface 0, so the test tells "first in the descriptor" from
        // "lowest number".
        UsbWorld w(seed, Built(DescriptorBuilder()
                                   .Add(ConfigurationBuilder(1)
                                            .Interface(1, 0xFF)
                                            .BulkIn(1, 64)
                                            .BulkOut(2, 64)
                                            .Interface(0, 0xFF)
                                            .InterruptIn(3, 8, 1))
                                   .Build()));
        ASSERT_TRUE(w.plugged.Started());
        PPORT_EXTENSION port = UsbWorld::Port();
        // The array is indexed by interface number and not by order of selection: the one selected
        // interface sits at index 1 and leaves index 0 null. Code that walks the array has to
        // allow for such gaps.
        EXPECT_EQ(port->pInterfaceInfo[0], nullptr);
        ASSERT_NE(port->pInterfaceInfo[1], nullptr);
        EXPECT_EQ(port->pInterfaceInfo[1]->InterfaceNumber, 1);
        EXPECT_EQ(port->ucDataInterface, 1);
        // Interface 0's interrupt pipe was not selected.
        EXPECT_EQ(port->ucModemType, MODEMTYPE_SERIAL);
    });
}

TEST(Configuration, ModemTypeByPipesAndTheNextConfigurationAfterNone) {
    // When active is 2, the first configuration was turned down, and type is then the type of the
    // second one, a plain bulk pair, and says nothing about the first.
    struct Case {
        const char* what;
        ConfigurationBuilder first;
        UCHAR type;
        uint8_t active;  // the configuration selected in the end
    };
    // What counts is a bulk-in and a bulk-out in the same interface. An interrupt pipe, in that
    // interface or another, turns such a pair into a CDC modem, but cannot make up for a missing
    // half: the "no bulk-in" case has one and still falls through to configuration 2.
    const Case cases[] = {
        {"interrupt and bulk pair", BulkPair(1).InterruptIn(3, 16, 1), MODEMTYPE_CDC, 1},
        {"bulk pair", BulkPair(1), MODEMTYPE_SERIAL, 1},
        {"interrupt in another interface",
         ConfigurationBuilder(1)
             .Interface(0, 2)
             .InterruptIn(3, 16, 1)
             .Interface(1, 0x0A)
             .BulkOut(2, 64)
             .BulkIn(1, 64),
         MODEMTYPE_CDC, 1},
        {"no bulk-in",
         ConfigurationBuilder(1).Interface(0, 0xFF).BulkOut(2, 64).InterruptIn(3, 8, 1),
         MODEMTYPE_SERIAL, 2},
        {"no bulk-out", ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 64), MODEMTYPE_SERIAL,
         2},
        // Each pipe of the pair in its own interface: the bulk-in must be addressed through the
        // bulk-out's interface, so this pair is not one.
        {"bulk pair split over two interfaces",
         ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 64).Interface(1, 0xFF).BulkOut(2, 64),
         MODEMTYPE_SERIAL, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&](uint64_t seed) {
            // Class 2 has the driver select the interfaces together, which the case with the
            // interrupt pipe in another interface relies on. Configuration 2 is a good pair, so
            // each case ends in a successful start.
            UsbWorld w(
                seed,
                Built(DescriptorBuilder().DeviceClass(2).Add(c.first).Add(BulkPair(2)).Build()));
            ASSERT_TRUE(w.plugged.Started());
            EXPECT_EQ(UsbWorld::Port()->ucModemType, c.type);
            EXPECT_EQ(w.ActiveConfiguration(), c.active);
            if (c.active == 2) {
                const auto lines = w.machine.DebugLines();
                EXPECT_TRUE(test::PrintedInOrder(lines, kNoneBanner));
                const auto sets = w.Requests(0x00, usb::kSetConfiguration);
                // Two requests, with values 1 and 2: the driver really selects the first
                // configuration before rejecting it, and moves on without setting configuration 0
                // in between. The ASSERT also protects the indexing below.
                ASSERT_EQ(sets.size(), 2u);
                EXPECT_EQ(sets[0].setup.wValue, 1);
                EXPECT_EQ(sets[1].setup.wValue, 2);
            }
        });
    }
}

TEST(Configuration, TwoBulkOutPipesTheFirstIsUsed) {
    test::ForEachSeed([](uint64_t seed) {
        // Interface 1 lists bulk-out 5 before 2, so the winner is the first described and not the
        // lowest address. Interface 2 has a full pair of its own, to show that a later interface
        // does not replace the pair already found.
        UsbWorld w(seed, Built(DescriptorBuilder()
                                   .DeviceClass(2)
                                   .Add(ConfigurationBuilder(1)
                                            .Interface(0, 2)
                                            .InterruptIn(4, 8, 1)
                                            .Interface(1, 0x0A)
                                            .BulkIn(1, 64)
                                            .BulkOut(5, 64)
                                            .BulkOut(2, 64)
                                            .Interface(2, 0xFF)
                                            .BulkOut(3, 64)
                                            .BulkIn(6, 64))
                                   .Build()));
        ASSERT_TRUE(w.plugged.Started());
        PPORT_EXTENSION port = UsbWorld::Port();
        EXPECT_EQ(port->ucDataInterface, 1);
        EXPECT_EQ(PipeOf(port, 1, port->ucBulkOutPipe)->EndpointAddress, 0x05);
        EXPECT_EQ(PipeOf(port, 1, port->ucBulkInPipe)->EndpointAddress, 0x81);
        EXPECT_EQ(port->ucModemType, MODEMTYPE_CDC);
        // The pipe reset of the start went to those two.
        const auto clears = w.Requests(0x02, usb::kClearFeature);
        // One clear for each chosen pipe, bulk-in first, with the endpoint address in wIndex. A
        // third would mean that an unused pipe had been reset too.
        ASSERT_EQ(clears.size(), 2u);
        EXPECT_EQ(clears[0].setup.wIndex, 0x81);
        EXPECT_EQ(clears[1].setup.wIndex, 0x05);
    });
}

TEST(Configuration, TheFramedWriteModeNeedsTheModelGuidAndBothCapabilityBits) {
    // Just the GUID result varies between the cases. The capability flag and the framed-write mode
    // must be off in each of them.
    struct Case {
        const char* what;
        devices::CdcModemOptions options;
        BOOLEAN guid;
    };
    devices::CdcModemOptions other_guid;
    // XOR with 0xFF flips each bit of the byte, so the GUID differs from the model's whatever
    // value it had.
    other_guid.mdlm_guid[0] ^= 0xFF;
    devices::CdcModemOptions no_mdlm;
    no_mdlm.mdlm = false;
    devices::CdcModemOptions device_caps_only;
    // Each of these two clears one capability field and keeps the other, so the GUID still matches
    // and the missing bit alone has to keep the mode off.
    device_caps_only.detail_control_capabilities = 0;
    devices::CdcModemOptions control_caps_only;
    control_caps_only.detail_capabilities = 0;
    const Case cases[] = {
        {"another model's GUID", other_guid, FALSE},
        {"no MDLM descriptor", no_mdlm, FALSE},
        {"device capability only", device_caps_only, TRUE},
        {"control capability only", control_caps_only, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&](uint64_t seed) {
            UsbWorld w(seed, std::make_shared<devices::CdcModem>(c.options));
            ASSERT_TRUE(w.plugged.Started());
            PPORT_EXTENSION port = UsbWorld::Port();
            EXPECT_EQ(port->bMdlmGuidMatched, c.guid);
            // No request goes out when a condition is missing, and the port still starts as a CDC
            // modem: framing is an extra and not a requirement for the start.
            EXPECT_FALSE(port->bMdlmDetailCaps);
            EXPECT_FALSE(port->bVendorMode);
            EXPECT_TRUE(w.Requests(YOX_FRAMED_WRITE_REQTYPE, YOX_FRAMED_WRITE_REQUEST).empty());
            EXPECT_EQ(port->ucModemType, MODEMTYPE_CDC);
        });
    }
}

TEST(Configuration, NoRemoteWakeupRequestWithoutTheAttribute) {
    test::ForEachSeed([](uint64_t seed) {
        devices::CdcModemOptions options;
        options.remote_wakeup = false;
        UsbWorld w(seed, std::make_shared<devices::CdcModem>(options));
        ASSERT_TRUE(w.plugged.Started());
        // The device would accept the request or not; what matters is that the driver reads the
        // attribute and does not send it at all.
        EXPECT_TRUE(w.Requests(0x00, usb::kSetFeature).empty());
        EXPECT_FALSE(w.RemoteWakeupEnabled());
    });
}

TEST(Configuration, ARestartReadsEverythingAgain) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, std::make_shared<devices::CdcModem>());
        ASSERT_TRUE(w.plugged.Started());
        // Taken after the first start, so that the list read from here on holds just the requests
        // of the stop and the restart.
        const size_t before = w.ControlCount();
        ASSERT_TRUE(w.machine.Pnp().StopAndRestart(*w.plugged.node).succeeded);
        PPORT_EXTENSION port = UsbWorld::Port();
        EXPECT_TRUE(PORT_IS_READY(port));
        EXPECT_EQ(port->ucModemType, MODEMTYPE_CDC);
        EXPECT_TRUE(port->bVendorMode);
        // The stop unconfigured the device; the start configured it again.
        const auto setups = w.SetupsFrom(before);
        // The search is for configuration 0, which the first start does not send. Together with
        // the active configuration 1 below it shows both halves: unconfigured, then configured
        // again.
        EXPECT_NE(std::find(setups.begin(), setups.end(), usb::SetConfiguration(0)), setups.end());
        EXPECT_EQ(w.ActiveConfiguration(), 1);
        // The buffers of the first start were replaced, not leaked: the verifier's pool check
        // at teardown says so.
    });
}

TEST(Configuration, EveryAllocationFailureAtStartLeavesNothingBehind) {
    // One machine per allocation of the plug and start: whichever fails, the start either
    // succeeds or fails cleanly, and the verifier's end-of-life checks find nothing left.
    using kernel::FaultSite;
    test::ForEachSeed(
        [](uint64_t seed) {
            uint64_t allocations = 0;
            {
                // The callback runs while the world is being built, and its count is subtracted
                // later, so allocations made before that moment are left out. The same callback
                // position is used for injecting failures below, which keeps the numbering equal.
                uint64_t before = 0;
                UsbWorld w(seed, std::make_shared<devices::CdcModem>(), {},
                           [&] { before = kernel::FaultSiteCount(FaultSite::kPoolAllocation); });
                ASSERT_TRUE(w.plugged.Started());
                // Gives the port's threads time to make their own allocations, so these are
                // counted too. The failing runs below sleep equally long for the same reason.
                kernel::Sleep(100 * kernel::kMillisecond);
                allocations = kernel::FaultSiteCount(FaultSite::kPoolAllocation) - before;
            }
            // Without a lower bound, a counter that stayed at zero would let the loop run no times
            // and the test pass without trying anything.
            ASSERT_GT(allocations, 10u);
            for (uint64_t n = 1; n <= allocations; ++n) {
                SCOPED_TRACE(testing::Message() << "allocation " << n);
                UsbWorld w(seed, std::make_shared<devices::CdcModem>(), {}, [n] {
                    // The failing allocation is given as an absolute count, so the current count
                    // is added. With 40 allocations so far and n = 3, number 43 fails.
                    kernel::FailNth(FaultSite::kPoolAllocation,
                                    kernel::FaultSiteCount(FaultSite::kPoolAllocation) + n);
                });
                kernel::Sleep(100 * kernel::kMillisecond);
                // Disarms the injection, so that an allocation not reached during the start cannot
                // fail later, during the checks or the teardown.
                kernel::FailNth(FaultSite::kPoolAllocation, 0);
                // A failed add leaves no port; a failed start keeps one for a returning device.
                if (!w.plugged.Started()) {
                    EXPECT_TRUE(gDeviceList == nullptr || test::HasKeptPort());
                }
            }
        },
        1);
}

}  // namespace
