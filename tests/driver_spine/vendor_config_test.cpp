// Registry configuration: defaults, bounds, option bits and their precedence, values of the wrong
// type or size, the DriverVersion rewrite, the debug mask and the configuration dump.
#include <cstring>
#include <optional>

#include "spine_world.hpp"
#include "usb/vendor_config.h"

namespace {

using namespace yox;
using spine::Spine;

// The configuration expected when the driver key holds no values. Each case starts from a fresh
// copy and changes only the fields its values affect.
VENDOR_CONFIG Defaults() {
    VENDOR_CONFIG c;
    // Zeroing turns every option flag off; only the numeric fields have defaults other than zero.
    std::memset(&c, 0, sizeof(c));
    c.MinInPktSize = 64;
    c.WriteUnitSize = 2048;
    c.InternalReadBufSize = 40960;
    c.NumOfRetriesOnError = 6;
    c.MaxPipeXferSize = 2048;
    c.NumberOfL2Buffers = 8;
    c.InTransfers = 1;
    c.OutTransfers = 1;
    return c;
}

// Turns a configuration into one line of text, so that a mismatch shows readable numbers and
// padding bytes in the structure are never compared.
std::string Describe(const VENDOR_CONFIG& c) {
    std::string s = "flags";
    // Walks the flags as an array, which relies on 16 BOOLEAN fields lying next to each other from
    // ContinueOnOverflow on. Inserting, removing or moving a flag in VENDOR_CONFIG means changing
    // the count here.
    const BOOLEAN* flags = &c.ContinueOnOverflow;
    for (int i = 0; i < 16; i++) {
        s += " " + std::to_string(flags[i]);
    }
    return s + " min " + std::to_string(c.MinInPktSize) + " unit " +
           std::to_string(c.WriteUnitSize) + " ring " + std::to_string(c.InternalReadBufSize) +
           " retries " + std::to_string(c.NumOfRetriesOnError) + " pipe " +
           std::to_string(c.MaxPipeXferSize) + " l2 " + std::to_string(c.NumberOfL2Buffers) +
           " in " + std::to_string(c.InTransfers) + " out " + std::to_string(c.OutTransfers);
}

// A raw registry value. Type and bytes are given separately so that a case can pair a type with
// data of the wrong size.
struct Value {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// Stores the number with its low byte first, as REG_DWORD data is laid out: 3000 (0xBB8) becomes
// B8 0B 00 00.
Value Dword(std::u16string name, uint32_t v) {
    return {std::move(name),
            REG_DWORD,
            {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

struct ConfigCase {
    const char* what;
    std::vector<Value> values;
    // Edits a copy of the defaults into the expected result; an empty function means that the
    // values must change nothing.
    std::function<void(VENDOR_CONFIG&)> expect;
};

// Each case writes its values under a new device's driver key, reads the configuration and
// compares it with the edited defaults.
TEST(VendorConfig, DefaultsBoundsAndOptionBits) {
    // Pipe sizes round down to a multiple of 64 and stay within 1024 to 4096: 3000 gives 46 * 64 =
    // 2944, 4159 gives 4096, 5000 is cut to 4096, and 1000 is raised to 1024. Zero retries or zero
    // out transfers keep the default, while zero L2 buffers become the minimum of 2. The upper
    // bounds shown are 32 retries, 24 buffers and 8 out transfers.
    const std::vector<ConfigCase> cases = {
        {"no values", {}, [](VENDOR_CONFIG&) {}},
        {"pipe 3000",
         {Dword(u"YoxDriverMaxPipeXferSize", 3000)},
         [](VENDOR_CONFIG& c) { c.MaxPipeXferSize = 2944; }},
        {"pipe 4159",
         {Dword(u"YoxDriverMaxPipeXferSize", 4159)},
         [](VENDOR_CONFIG& c) { c.MaxPipeXferSize = 4096; }},
        {"pipe 5000",
         {Dword(u"YoxDriverMaxPipeXferSize", 5000)},
         [](VENDOR_CONFIG& c) { c.MaxPipeXferSize = 4096; }},
        {"pipe 1000",
         {Dword(u"YoxDriverMaxPipeXferSize", 1000)},
         [](VENDOR_CONFIG& c) { c.MaxPipeXferSize = 1024; }},
        {"retries 0", {Dword(u"YoxDriverRetriesOnError", 0)}, [](VENDOR_CONFIG&) {}},
        {"retries 100",
         {Dword(u"YoxDriverRetriesOnError", 100)},
         [](VENDOR_CONFIG& c) { c.NumOfRetriesOnError = 32; }},
        {"retries 10",
         {Dword(u"YoxDriverRetriesOnError", 10)},
         [](VENDOR_CONFIG& c) { c.NumOfRetriesOnError = 10; }},
        {"l2 0",
         {Dword(u"YoxDriverL2Buffers", 0)},
         [](VENDOR_CONFIG& c) { c.NumberOfL2Buffers = 2; }},
        {"l2 30",
         {Dword(u"YoxDriverL2Buffers", 30)},
         [](VENDOR_CONFIG& c) { c.NumberOfL2Buffers = 24; }},
        {"in transfers 4",
         {Dword(u"YoxDriverInTransfers", 4)},
         [](VENDOR_CONFIG& c) { c.InTransfers = 4; }},
        {"in transfers 0",
         {Dword(u"YoxDriverInTransfers", 0)},
         [](VENDOR_CONFIG& c) { c.InTransfers = 1; }},
        {"in transfers bounded by the buffers",
         {Dword(u"YoxDriverInTransfers", 9), Dword(u"YoxDriverL2Buffers", 4)},
         [](VENDOR_CONFIG& c) {
             // In transfers stay below the number of L2 buffers: 9 requested with 4 buffers gives
             // 3. The buffer value is listed second, so the bound must not depend on the order in
             // which the values were written.
             c.InTransfers = 3;
             c.NumberOfL2Buffers = 4;
         }},
        {"out transfers 0", {Dword(u"YoxDriverOutTransfers", 0)}, [](VENDOR_CONFIG&) {}},
        {"out transfers 4",
         {Dword(u"YoxDriverOutTransfers", 4)},
         [](VENDOR_CONFIG& c) { c.OutTransfers = 4; }},
        {"out transfers 9",
         {Dword(u"YoxDriverOutTransfers", 9)},
         [](VENDOR_CONFIG& c) { c.OutTransfers = 8; }},
        {"in packets 1024 and 2048 raise the pipe size",
         {Dword(u"YoxDriverConfig", 0x60), Dword(u"YoxDriverMaxPipeXferSize", 1024)},
         [](VENDOR_CONFIG& c) {
             // 0x60 is 0x20 (1024) plus 0x40 (2048). The larger packet size wins, and the
             // configured pipe size of 1024 is raised to 2048 so that it holds at least one such
             // packet.
             c.Use1024ByteInPkt = c.Use2048ByteInPkt = 1;
             c.MinInPktSize = 2048;
             c.MaxPipeXferSize = 2048;
         }},
        {"every in packet size: the largest wins",
         {Dword(u"YoxDriverConfig", 0x1C)},
         [](VENDOR_CONFIG& c) {
             // 0x1C is 0x04, 0x08 and 0x10, for 128, 256 and 512 bytes. All three flags stay set;
             // only the derived size picks a winner.
             c.Use128ByteInPkt = c.Use256ByteInPkt = c.Use512ByteInPkt = 1;
             c.MinInPktSize = 512;
         }},
        {"out packets: 64 wins",
         {Dword(u"YoxDriverConfig", 0x380)},
         [](VENDOR_CONFIG& c) {
             // 0x380 is 0x80, 0x100 and 0x200, for 64, 256 and 512 bytes. Unlike the in packets,
             // 64 takes precedence here although it is the smallest.
             c.Use64ByteOutPkt = c.Use256ByteOutPkt = c.Use512ByteOutPkt = 1;
             c.WriteUnitSize = 64;
         }},
        {"out packets: 512 over 256",
         {Dword(u"YoxDriverConfig", 0x300)},
         [](VENDOR_CONFIG& c) {
             // Without the 64-byte bit the larger size wins, so the order of precedence is 64,
             // then 512, then 256.
             c.Use256ByteOutPkt = c.Use512ByteOutPkt = 1;
             c.WriteUnitSize = 512;
         }},
        {"read buffers: 256K wins",
         {Dword(u"YoxDriverConfig", 0xC00)},
         [](VENDOR_CONFIG& c) {
             // 0xC00 is 0x400 (128K) plus 0x800 (256K); the result is 256 * 1024 = 262144 bytes.
             c.Use128KReadBuffer = c.Use256KReadBuffer = 1;
             c.InternalReadBufSize = 262144;
         }},
        {"flag bits, unlisted bits ignored",
         {Dword(u"YoxDriverConfig", 0xFFFFC003 & ~0x40000000u)},
         [](VENDOR_CONFIG& c) {
             // The mask works out to 0xBFFFC003. Bits 0 and 1 give the two continue flags and bit
             // 31 gives EnableLogging; the packet and buffer bits are clear, so all sizes keep
             // their defaults.
             c.ContinueOnOverflow = c.ContinueOnDataError = 1;
             c.EnableLogging = c.LogLatestPkts = 1;
         }},
        {"control and retry flags",
         {Dword(u"YoxDriverConfig", 0x3000)},
         [](VENDOR_CONFIG& c) { c.NoTimeoutOnCtlReq = c.RetryOnTxError = 1; }},
        // Four bytes are taken whatever the type; fewer count as absent.
        {"binary of four bytes",
         {{u"YoxDriverRetriesOnError", REG_BINARY, {20, 0, 0, 0}}},
         [](VENDOR_CONFIG& c) { c.NumOfRetriesOnError = 20; }},
        {"binary of two bytes",
         {{u"YoxDriverRetriesOnError", REG_BINARY, {20, 0}}},
         [](VENDOR_CONFIG&) {}},
        {"empty option value", {{u"YoxDriverConfig", REG_DWORD, {}}}, [](VENDOR_CONFIG&) {}},
        {"three-byte option value",
         {{u"YoxDriverConfig", REG_BINARY, {0xFF, 0xFF, 0xFF}}},
         [](VENDOR_CONFIG&) {}},
        {"string as number",
         {{u"YoxDriverL2Buffers", REG_SZ, {'9', 0, 0, 0}}},
         [](VENDOR_CONFIG& c) { c.NumberOfL2Buffers = 24; }},  // '9' is 57
    };
    test::OnKernels([&] {
        Spine s;
        for (const ConfigCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Every case plugs its own device and so gets its own driver key; values written by
            // earlier cases cannot reach it.
            PDEVICE_OBJECT pdo = s.Plug(u"");
            for (const Value& v : c.values) {
                kernel::SetRegistryValue(s.DriverKeyOf(pdo), v.name, v.type, v.data);
            }
            // Fills the global with a pattern first, so a field that the read leaves unwritten
            // shows up, for instance as a flag of 165, instead of passing on a leftover from the
            // previous case.
            std::memset(&gVendorConfig, 0xA5, sizeof(gVendorConfig));
            EXPECT_EQ(ReadVendorConfig(pdo), STATUS_SUCCESS);
            VENDOR_CONFIG expected = Defaults();
            c.expect(expected);
            EXPECT_EQ(Describe(gVendorConfig), Describe(expected));
            // No case sets a debug mask, so both globals must be zero after each read, even though
            // loading the driver gave the mask another value.
            EXPECT_EQ(gDebugMask, 0u);
            EXPECT_EQ(gDebugLevel, 0u);
            // The version is rewritten only where one exists; reading the configuration must not
            // create it.
            EXPECT_FALSE(kernel::GetRegistryString(s.DriverKeyOf(pdo), u"DriverVersion"));
        }
    });
}

TEST(VendorConfig, DriverVersionIsRewrittenWhenPresent) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT pdo = s.Plug(u"");
        // The old text is longer than the new one, so the comparison also shows that nothing of
        // its tail remains.
        kernel::SetRegistryString(s.DriverKeyOf(pdo), u"DriverVersion", u"1.0.0.0 and more text");
        EXPECT_EQ(ReadVendorConfig(pdo), STATUS_SUCCESS);
        EXPECT_EQ(kernel::GetRegistryString(s.DriverKeyOf(pdo), u"DriverVersion"), u"2.0.2.4X");
        // Whatever was there, also of another type.
        kernel::SetRegistryValue(s.DriverKeyOf(pdo), u"DriverVersion", REG_BINARY, {1, 0, 2, 0});
        EXPECT_EQ(ReadVendorConfig(pdo), STATUS_SUCCESS);
        EXPECT_EQ(kernel::GetRegistryString(s.DriverKeyOf(pdo), u"DriverVersion"), u"2.0.2.4X");
    });
}

TEST(VendorConfig, DebugMaskFromTheDeviceReplacesTheLoadDefault) {
    test::OnKernels([] {
        Spine s;
        // This is the mask DriverEntry leaves behind. It must be nonzero here, or the zero after
        // the first read would prove nothing.
        ASSERT_EQ(gDebugMask, 0x30000074u);
        PDEVICE_OBJECT quiet = s.Plug(u"");
        // Counted before the read, so lines printed while the driver loaded do not matter.
        size_t lines = kernel::DebugLines().size();
        EXPECT_EQ(ReadVendorConfig(quiet), STATUS_SUCCESS);
        EXPECT_EQ(gDebugMask, 0u);
        EXPECT_EQ(gDebugLevel, 0u);
        EXPECT_EQ(kernel::DebugLines().size(), lines);  // no dump

        PDEVICE_OBJECT loud = s.Plug(u"");
        kernel::SetRegistryDword(s.DriverKeyOf(loud), u"YoxDriverDebugMask", 0x1234567A);
        EXPECT_EQ(ReadVendorConfig(loud), STATUS_SUCCESS);
        EXPECT_EQ(gDebugMask, 0x1234567Au);
        // The level is the low four bits of the mask: 0x1234567A gives 0x0A, just as 0x35 gives 5
        // in the dump test.
        EXPECT_EQ(gDebugLevel, 0x0Au);
    });
}

TEST(VendorConfig, DumpLines) {
    test::OnKernels([] {
        // The last part of the service path is the name that appears in angle brackets in the
        // debug lines, so it is spelled out here.
        Spine s(spine::kServicesKey + u"\\yoxser");
        PDEVICE_OBJECT pdo = s.Plug(u"");
        // A nonzero mask is needed for a dump at all; with a mask of zero the read prints nothing.
        kernel::SetRegistryDword(s.DriverKeyOf(pdo), u"YoxDriverDebugMask", 0x35);
        // 0x80000C85 sets bits 0, 2, 7, 10, 11 and 31: ContinueOnOverflow, 128-byte in packets,
        // 64-byte out packets, both read buffer sizes and EnableLogging. The derived sizes in the
        // dump follow from these: 128, 64 and 256K.
        kernel::SetRegistryDword(s.DriverKeyOf(pdo), u"YoxDriverConfig", 0x80000C85);
        // Drops what loading and plugging printed, because the whole list of lines is compared, in
        // order and with exact spacing.
        kernel::ClearDebugLines();
        EXPECT_EQ(ReadVendorConfig(pdo), STATUS_SUCCESS);
        const std::vector<std::string> expected = {
            "<yoxser> Vendor Config Info ------ ", "    ContinueOnOverflow:  0x1",
            "    ContinueOnDataError: 0x0",        "    Use128ByteInPkt:     0x1",
            "    Use256ByteInPkt:     0x0",        "    Use512ByteInPkt:     0x0",
            "    Use1024ByteInPkt:    0x0",        "    Use2048ByteInPkt:    0x0",
            "    Use64ByteOutPkt:     0x1",        "    Use256ByteOutPkt:    0x0",
            "    Use512ByteOutPkt:    0x0",        "    Use128KReadBuffer:   0x1",
            "    Use256KReadBuffer:   0x1",        "    NoTimeoutOnCtlReq:   0x0",
            "    EnableLogging:       0x1",        "    RetryOnTxError       0x0",
            "    LogLatestPkts        0x0",        "    MinInPktSize:        128",
            "    MaxPipeXferSize      2048",       "    WriteUnitSize:       64",
            "    InternalReadBufSize: 256K",       "    NumOfRetriesOnError: 6",
            "    NumberOfL2Buffers:   8",          "    DebugMask:           0x35",
            "    DebugLevel:          5",          "    InTransfers:         1",
            "    OutTransfers:        1",
        };
        EXPECT_EQ(kernel::DebugLines(), expected);
    });
}

TEST(VendorConfig, ADriverKeyThatCannotBeOpenedFailsTheAdd) {
    test::OnKernels([] {
        Spine s(spine::kServicesKey + u"\\yoxser");
        PDEVICE_OBJECT pdo = s.bus.Plug();
        kernel::SetDeviceRegistryKeys(pdo, spine::TestBus::DeviceKey(0), u"");
        // The port name is present, so its absence cannot be what makes the add fail.
        kernel::SetRegistryString(spine::TestBus::DeviceKey(0), u"PortName", u"COM5");
        EXPECT_EQ(ReadVendorConfig(pdo), STATUS_OBJECT_NAME_NOT_FOUND);
        // The add must hand back the status of the failed configuration read unchanged.
        EXPECT_EQ(s.Add(pdo), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(kernel::DebugLines().back(), "<yoxser> AddDevice: reg access failure.");
        EXPECT_TRUE(Spine::Ports().empty());
        // The port list alone would miss a device object that was created but never linked, so the
        // driver's own objects are checked as well.
        EXPECT_TRUE(kernel::DeviceObjectsOf(s.driver).empty());
    });
}

}  // namespace
