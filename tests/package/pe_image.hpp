// A reader for the parts of a PE image the package promises: the optional header's checksum,
// the imported modules, the symbol table's presence and the version resource. Every offset is
// checked against the file, so a truncated or damaged image gives an error, never a bad read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace yox::package {

struct VersionResource {
    uint32_t file_version_ms = 0;  // major << 16 | minor
    uint32_t file_version_ls = 0;
    uint32_t product_version_ms = 0;
    uint32_t product_version_ls = 0;
    uint32_t file_type = 0;
    std::map<std::string, std::string> strings;  // StringFileInfo values, ASCII
};

struct PeImage {
    uint32_t stored_checksum = 0;
    uint32_t checksum_offset = 0;
    uint16_t subsystem = 0;
    uint32_t symbol_table = 0;  // file offset of the COFF symbol table, 0 when stripped
    uint32_t symbol_count = 0;
    std::vector<std::string> section_names;
    std::vector<std::string> imports;  // module names as the image spells them
    std::optional<VersionResource> version;
};

// The checksum as the loader computes it: 16-bit words summed with the carry folded, the field at
// checksum_offset taken as zero, plus the file's length.
uint32_t ComputeChecksum(std::span<const uint8_t> file, uint32_t checksum_offset);

// The image, or an error text in *error.
std::optional<PeImage> ReadPeImage(std::span<const uint8_t> file, std::string* error);

}  // namespace yox::package
