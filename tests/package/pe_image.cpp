#include "pe_image.hpp"

#include <cstring>

namespace yox::package {
namespace {

// Reads little-endian fields at checked offsets; the first bad offset sticks as the error.
class Bytes {
  public:
    explicit Bytes(std::span<const uint8_t> file) : file_(file) {}

    bool Has(uint64_t offset, uint64_t size) const { return offset + size <= file_.size(); }
    uint32_t U32(uint64_t offset) { return Get(offset, 4); }
    uint16_t U16(uint64_t offset) { return static_cast<uint16_t>(Get(offset, 2)); }
    bool ok() const { return ok_; }
    std::span<const uint8_t> file() const { return file_; }

  private:
    uint32_t Get(uint64_t offset, int size) {
        if (!Has(offset, size)) {
            ok_ = false;
            return 0;
        }
        uint32_t v = 0;
        for (int i = size - 1; i >= 0; --i) {
            v = v << 8 | file_[offset + i];
        }
        return v;
    }

    std::span<const uint8_t> file_;
    bool ok_ = true;
};

struct Section {
    uint32_t rva;
    uint32_t size;
    uint32_t raw;
    uint32_t raw_size;
};

std::optional<uint64_t> FileOffset(const std::vector<Section>& sections, uint32_t rva) {
    for (const Section& s : sections) {
        const uint32_t extent = std::max(s.size, s.raw_size);
        if (rva >= s.rva && rva - s.rva < extent && rva - s.rva < s.raw_size) {
            return uint64_t{s.raw} + (rva - s.rva);
        }
    }
    return std::nullopt;
}

std::string AsciiAt(Bytes& b, uint64_t offset) {
    std::string text;
    while (b.Has(offset, 1) && b.file()[offset] != 0 && text.size() < 256) {
        text += static_cast<char>(b.file()[offset++]);
    }
    return text;
}

// One block of a version resource: length, value length, type, key, value, children.
struct Block {
    std::string key;
    uint64_t value = 0;  // offset of the value
    uint16_t value_length = 0;
    uint16_t type = 0;
    uint64_t children = 0;
    uint64_t end = 0;
};

uint64_t Align4(uint64_t v) {
    return (v + 3) & ~uint64_t{3};
}

std::optional<Block> ReadBlock(Bytes& b, uint64_t at, uint64_t limit) {
    const uint16_t length = b.U16(at);
    if (!b.ok() || length < 6 || at + length > limit) {
        return std::nullopt;
    }
    Block block;
    block.end = at + length;
    block.value_length = b.U16(at + 2);
    block.type = b.U16(at + 4);
    uint64_t p = at + 6;
    for (; p + 2 <= block.end; p += 2) {
        const uint16_t c = b.U16(p);
        if (c == 0) {
            break;
        }
        block.key += static_cast<char>(c < 128 ? c : '?');
    }
    block.value = Align4(p + 2);
    // A text value's length counts WCHARs, a binary one's bytes.
    const uint64_t value_bytes =
        block.type == 1 ? uint64_t{block.value_length} * 2 : block.value_length;
    block.children = Align4(block.value + value_bytes);
    if (block.value > block.end || block.value + value_bytes > block.end) {
        return std::nullopt;
    }
    return block;
}

std::string WideText(Bytes& b, uint64_t at, uint64_t end) {
    std::string text;
    for (; at + 2 <= end; at += 2) {
        const uint16_t c = b.U16(at);
        if (c == 0) {
            break;
        }
        text += static_cast<char>(c < 128 ? c : '?');
    }
    return text;
}

std::optional<VersionResource> ParseVersion(Bytes& b, uint64_t at, uint64_t size) {
    const auto root = ReadBlock(b, at, at + size);
    if (!root || root->key != "VS_VERSION_INFO" || root->value_length < 52 ||
        b.U32(root->value) != 0xFEEF04BD) {
        return std::nullopt;
    }
    VersionResource v;
    v.file_version_ms = b.U32(root->value + 8);
    v.file_version_ls = b.U32(root->value + 12);
    v.product_version_ms = b.U32(root->value + 16);
    v.product_version_ls = b.U32(root->value + 20);
    v.file_type = b.U32(root->value + 36);
    for (uint64_t p = root->children; p < root->end;) {
        const auto info = ReadBlock(b, p, root->end);
        if (!info) {
            break;
        }
        if (info->key == "StringFileInfo") {
            for (uint64_t t = info->children; t < info->end;) {
                const auto table = ReadBlock(b, t, info->end);
                if (!table) {
                    break;
                }
                for (uint64_t s = table->children; s < table->end;) {
                    const auto entry = ReadBlock(b, s, table->end);
                    if (!entry) {
                        break;
                    }
                    v.strings[entry->key] = WideText(b, entry->value, entry->end);
                    s = Align4(entry->end);
                }
                t = Align4(table->end);
            }
        }
        p = Align4(info->end);
    }
    return v;
}

// The data of the first resource of type `type` (any name, any language), by the directory's
// three levels.
std::optional<std::pair<uint32_t, uint32_t>> FindResource(Bytes& b, uint64_t dir_offset,
                                                          uint32_t dir_size, uint32_t type) {
    uint64_t directory = dir_offset;
    uint32_t id = type;
    for (int level = 0; level < 3; ++level) {
        const uint32_t named = b.U16(directory + 12);
        const uint32_t ids = b.U16(directory + 14);
        if (!b.ok()) {
            return std::nullopt;
        }
        std::optional<uint32_t> next;
        for (uint32_t i = 0; i < named + ids && i < 4096; ++i) {
            const uint64_t entry = directory + 16 + uint64_t{i} * 8;
            const uint32_t name = b.U32(entry);
            if (level > 0 || (!(name & 0x80000000u) && name == id)) {
                next = b.U32(entry + 4);
                break;
            }
        }
        if (!next || !b.ok()) {
            return std::nullopt;
        }
        const uint32_t target = *next & 0x7FFFFFFFu;
        if (target >= dir_size) {
            return std::nullopt;
        }
        if (level < 2) {
            if (!(*next & 0x80000000u)) {
                return std::nullopt;
            }
            directory = dir_offset + target;
        } else {
            if (*next & 0x80000000u) {
                return std::nullopt;
            }
            const uint64_t data = dir_offset + target;
            return std::pair{b.U32(data), b.U32(data + 4)};
        }
        id = 0;
    }
    return std::nullopt;
}

}  // namespace

uint32_t ComputeChecksum(std::span<const uint8_t> file, uint32_t checksum_offset) {
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        uint32_t word = file[i];
        if (i + 1 < file.size()) {
            word |= uint32_t{file[i + 1]} << 8;
        }
        if (i == checksum_offset || i == checksum_offset + 2) {
            word = 0;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + file.size());
}

std::optional<PeImage> ReadPeImage(std::span<const uint8_t> file, std::string* error) {
    Bytes b(file);
    auto fail = [&](const char* what) {
        *error = what;
        return std::nullopt;
    };
    if (!b.Has(0, 64) || file[0] != 'M' || file[1] != 'Z') {
        return fail("no MZ header");
    }
    const uint32_t pe = b.U32(60);
    if (!b.Has(pe, 24) || b.U32(pe) != 0x00004550) {
        return fail("no PE signature where the MZ header points");
    }
    PeImage image;
    const uint16_t section_count = b.U16(pe + 6);
    image.symbol_table = b.U32(pe + 12);
    image.symbol_count = b.U32(pe + 16);
    const uint16_t optional_size = b.U16(pe + 20);
    const uint64_t optional = pe + 24;
    if (b.U16(optional) != 0x10B || optional_size < 96 + 16 * 8 ||
        !b.Has(optional, optional_size)) {
        return fail("no 32-bit optional header with the data directories");
    }
    image.checksum_offset = static_cast<uint32_t>(optional + 64);
    image.stored_checksum = b.U32(optional + 64);
    image.subsystem = b.U16(optional + 68);
    const uint32_t directories = b.U32(optional + 92);

    std::vector<Section> sections;
    const uint64_t table = optional + optional_size;
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint64_t s = table + uint64_t{i} * 40;
        if (!b.Has(s, 40)) {
            return fail("section table past the end of the file");
        }
        char name[9] = {};
        std::memcpy(name, &file[s], 8);
        image.section_names.emplace_back(name);
        sections.push_back({b.U32(s + 12), b.U32(s + 8), b.U32(s + 20), b.U32(s + 16)});
    }

    auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
        if (index >= directories) {
            return {0, 0};
        }
        return {b.U32(optional + 96 + index * 8), b.U32(optional + 100 + index * 8)};
    };

    if (const auto [rva, size] = directory(1); rva != 0) {
        const auto at = FileOffset(sections, rva);
        if (!at) {
            return fail("import directory outside every section");
        }
        for (uint64_t d = *at; d < *at + size; d += 20) {
            const uint32_t name_rva = b.U32(d + 12);
            if (!b.ok()) {
                return fail("import directory past the end of the file");
            }
            if (name_rva == 0 && b.U32(d) == 0) {
                break;
            }
            const auto name = FileOffset(sections, name_rva);
            if (!name) {
                return fail("import name outside every section");
            }
            image.imports.push_back(AsciiAt(b, *name));
        }
    }

    if (const auto [rva, size] = directory(2); rva != 0) {
        const auto at = FileOffset(sections, rva);
        if (!at) {
            return fail("resource directory outside every section");
        }
        if (const auto data = FindResource(b, *at, size, 16)) {
            const auto data_at = FileOffset(sections, data->first);
            if (!data_at || !b.Has(*data_at, data->second)) {
                return fail("version resource outside the file");
            }
            image.version = ParseVersion(b, *data_at, data->second);
        }
    }
    if (!b.ok()) {
        return fail("a header field past the end of the file");
    }
    return image;
}

}  // namespace yox::package
