// The built package: the image's checksum, imports, symbols and version resource, and the
// folder's contents. make package runs these with YOX_PACKAGE_DIR set to the package folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/driver_globals.h"
#include "inf_reader.hpp"
#include "pe_image.hpp"

namespace yox::package {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PackageImage : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dir = std::getenv("YOX_PACKAGE_DIR");
        if (dir == nullptr || *dir == '\0') {
            GTEST_SKIP() << "YOX_PACKAGE_DIR names no package (make package sets it)";
        }
        folder_ = dir;
        bytes_ = ReadBytes(folder_ / "yoxser.sys");
        ASSERT_FALSE(bytes_.empty()) << folder_ / "yoxser.sys";
        std::string error;
        auto image = ReadPeImage(bytes_, &error);
        ASSERT_TRUE(image) << error;
        image_ = *image;
    }

    fs::path folder_;
    std::vector<uint8_t> bytes_;
    PeImage image_;
};

TEST_F(PackageImage, ChecksumIsTheOneTheLoaderComputes) {
    EXPECT_NE(image_.stored_checksum, 0u);
    EXPECT_EQ(image_.stored_checksum, ComputeChecksum(bytes_, image_.checksum_offset));
    EXPECT_EQ(image_.subsystem, 1);  // native
}

TEST_F(PackageImage, ImportsOnlyTheKernelTheHalAndTheUsbLibrary) {
    ASSERT_FALSE(image_.imports.empty());
    for (const std::string& module : image_.imports) {
        const std::string lower = Lower(module);
        EXPECT_TRUE(lower == "ntoskrnl.exe" || lower == "hal.dll" || lower == "usbd.sys") << module;
    }
}

TEST_F(PackageImage, SymbolsAreSplitOffBesideThePackage) {
    EXPECT_EQ(image_.symbol_table, 0u);
    EXPECT_EQ(image_.symbol_count, 0u);
    for (const std::string& name : image_.section_names) {
        EXPECT_FALSE(name.starts_with(".debug") || name.starts_with("/")) << name;
    }
    const fs::path symbols =
        folder_.parent_path() / (folder_.filename().string() + "-symbols") / "yoxser.sys.debug";
    EXPECT_GT(fs::file_size(symbols), bytes_.size()) << symbols;
}

TEST_F(PackageImage, VersionResourceCarriesTheDriversVersion) {
    ASSERT_TRUE(image_.version) << "no version resource";
    const VersionResource& v = *image_.version;
    // "2.0.2.4X": the first four numbers in the binary fields, the text in the strings.
    EXPECT_EQ(v.file_version_ms, (2u << 16) | 0u);
    EXPECT_EQ(v.file_version_ls, (2u << 16) | 4u);
    EXPECT_EQ(v.product_version_ms, v.file_version_ms);
    EXPECT_EQ(v.product_version_ls, v.file_version_ls);
    EXPECT_EQ(v.file_type, 3u);  // a driver
    EXPECT_EQ(v.strings.at("FileVersion"), DRIVER_VERSION_TEXT);
    EXPECT_EQ(v.strings.at("ProductVersion"), DRIVER_VERSION_TEXT);
    EXPECT_EQ(v.strings.at("OriginalFilename"), "yoxser.sys");
    EXPECT_FALSE(v.strings.at("FileDescription").empty());
    EXPECT_FALSE(v.strings.at("CompanyName").empty());
}

TEST_F(PackageImage, FolderHoldsTheDriverItsInfAndTheReadmeAndIsZipped) {
    EXPECT_EQ(folder_.filename(), std::string("yoxser-") + DRIVER_VERSION_TEXT);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        names.push_back(entry.path().filename());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "yoxser.inf", "yoxser.sys"}));
    const std::vector<uint8_t> inf = ReadBytes(folder_ / "yoxser.inf");
    const std::string text(inf.begin(), inf.end());
    EXPECT_EQ(CheckInf(ReadInf(text)), std::vector<std::string>{});
    EXPECT_NE(text.find("\r\n"), std::string::npos) << "setup reads CR LF line ends";
    const std::vector<uint8_t> zip =
        ReadBytes(folder_.parent_path() / (folder_.filename().string() + ".zip"));
    ASSERT_GE(zip.size(), 4u);
    EXPECT_EQ(std::string(zip.begin(), zip.begin() + 4), std::string("PK\3\4"));
}

// The reader itself, on images made here: the checksum field does not count, an odd last byte
// does, and a cut or damaged header is an error rather than a read past the end.
TEST(PeReader, ChecksumAndDamagedImages) {
    std::vector<uint8_t> file(512, 0);
    file[0] = 'M';
    file[1] = 'Z';
    file[60] = 64;
    file[64] = 'P';
    file[65] = 'E';
    file[64 + 20] = 224;  // optional header size
    file[88] = 0x0B;      // PE32 magic at 64 + 24
    file[89] = 0x01;
    file[88 + 92] = 16;  // data directories
    file[300] = 0x34;
    file[301] = 0x12;
    std::string error;
    auto image = ReadPeImage(file, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->checksum_offset, 64u + 24 + 64);
    const uint32_t sum = ComputeChecksum(file, image->checksum_offset);
    EXPECT_EQ(sum, 0x1234u + 0x10Bu + 224 + 16 + 'M' + ('Z' << 8) + 64 + ('P' + ('E' << 8)) + 512);
    file[image->checksum_offset] = 0xFF;
    EXPECT_EQ(ComputeChecksum(file, image->checksum_offset), sum);
    file.push_back(7);
    EXPECT_EQ(ComputeChecksum(file, image->checksum_offset), sum + 7 + 1);
    file.pop_back();

    for (const size_t cut : {size_t{10}, size_t{66}, size_t{100}, size_t{200}}) {
        const std::span<const uint8_t> part(file.data(), cut);
        EXPECT_FALSE(ReadPeImage(part, &error)) << cut;
    }
    std::vector<uint8_t> far = file;
    far[63] = 0x7F;  // the PE header "past" the file
    EXPECT_FALSE(ReadPeImage(far, &error));
    std::vector<uint8_t> imports = file;
    imports[88 + 96 + 8] = 0x00;  // import directory at an RVA no section holds
    imports[88 + 96 + 9] = 0x10;
    EXPECT_FALSE(ReadPeImage(imports, &error));
}

}  // namespace
}  // namespace yox::package
