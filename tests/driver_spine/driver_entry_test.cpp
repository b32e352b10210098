// Driver entry and unload: the service name, the driver-wide defaults, the entries installed,
// the service path copy and the unload banner.
#include "spine_world.hpp"

namespace {

using namespace yox;
using spine::Spine;

struct NameCase {
    const char* what;
    std::u16string path;
    std::string expected;
};

TEST(DriverEntry, ServiceNameIsTheLastComponentOfThePath) {
    const std::string c254(254, 'n');
    const std::string c255(255, 'n');
    const std::vector<NameCase> cases = {
        {"last component", spine::kServicesKey + u"\\abc", "abc"},
        {"no backslash", u"abc", "abc"},
        {"backslash only first", u"\\abc", "\\abc"},
        {"trailing backslash", spine::kServicesKey + u"\\abc\\", "yox_unknown"},
        {"254 characters", spine::kServicesKey + u"\\" + kernel::U16(c254), c254},
        {"255 characters", spine::kServicesKey + u"\\" + kernel::U16(c255), "yox_unknown"},
    };
    test::OnKernels([&] {
        for (const NameCase& c : cases) {
            SCOPED_TRACE(c.what);
            Spine s(c.path);
            EXPECT_EQ(std::string(gDriverName), c.expected);
        }
    });
}

TEST(DriverEntry, SetsDefaultsEntriesAndTheServicePath) {
    test::OnKernels([] {
        Spine s;
        EXPECT_EQ(gDebugMask, 0x30000074u);
        EXPECT_EQ(gDebugLevel, 4u);
        EXPECT_EQ(gModemType, -1);
        EXPECT_EQ(gDriverResident, 0u);
        EXPECT_EQ(gDeviceList, nullptr);
        EXPECT_STREQ(gPortList, "");

        // Exactly the path, without room for a terminator.
        ASSERT_NE(gServicePath.Buffer, nullptr);
        EXPECT_EQ(gServicePath.Length, s.service_path.size() * sizeof(WCHAR));
        EXPECT_EQ(gServicePath.MaximumLength, gServicePath.Length);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(gServicePath.Buffer),
                                 gServicePath.Length / sizeof(WCHAR)),
                  s.service_path);

        for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
            if (i != IRP_MJ_READ && i != IRP_MJ_WRITE && i != IRP_MJ_DEVICE_CONTROL) {
                EXPECT_EQ(s.driver->MajorFunction[i], GenericDispatch) << "major " << i;
            }
        }
        EXPECT_EQ(s.driver->MajorFunction[IRP_MJ_READ], ReadDispatch);
        EXPECT_EQ(s.driver->MajorFunction[IRP_MJ_WRITE], WriteDispatch);
        EXPECT_EQ(s.driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], DeviceControlDispatch);
        EXPECT_EQ(s.driver->DriverExtension->AddDevice, AddDevice);
        EXPECT_EQ(s.driver->DriverUnload, DriverUnload);
    });
}

std::vector<std::string> LastLines(size_t n) {
    std::vector<std::string> lines = kernel::DebugLines();
    return std::vector<std::string>(lines.end() - static_cast<long>(std::min(n, lines.size())),
                                    lines.end());
}

TEST(DriverUnload, BannerOfADriverThatConfiguredNothing) {
    test::OnKernels([] {
        Spine s(spine::kServicesKey + u"\\abc");
        s.Unload();
        EXPECT_EQ(gServicePath.Buffer, nullptr);
        EXPECT_EQ(gServicePath.Length, 0);
        const std::vector<std::string> expected = {
            "   ================================",
            "     Driver(-1) Unloaded by System",
            "       Version: 2.0.2.4X  " + std::string(9, ' '),
            "       Device:  abc       " + std::string(9, ' '),
            "       Port:    " + std::string(50, ' '),
            "   ================================",
        };
        EXPECT_EQ(LastLines(6), expected);
    });
}

TEST(DriverUnload, BannerNamesThePortsCreated) {
    test::OnKernels([] {
        Spine s(spine::kServicesKey + u"\\yoxser");
        s.AddPort(u"COM5");
        s.AddPort(u"COM6");
        s.Unload();
        std::vector<std::string> lines = LastLines(6);
        EXPECT_EQ(lines[3], "       Device:  yoxser    " + std::string(9, ' '));
        EXPECT_EQ(lines[4], "       Port:    COM5,6" + std::string(44, ' '));
    });
}

}  // namespace
