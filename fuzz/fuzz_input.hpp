// The bytes of one fuzz input, taken from the front as the target needs them. Past the end every
// read gives zeros, so any input, even an empty one, is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace yox::fuzz {

class FuzzInput {
  public:
    explicit FuzzInput(std::span<const uint8_t> data) : data_(data) {}

    bool Empty() const { return pos_ >= data_.size(); }
    size_t Left() const { return Empty() ? 0 : data_.size() - pos_; }

    uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
    uint16_t Word() {
        const uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | Byte() << 8);
    }
    uint32_t Dword() {
        const uint32_t lo = Word();
        return lo | static_cast<uint32_t>(Word()) << 16;
    }
    bool Flag() { return (Byte() & 1) != 0; }

    // Up to n bytes, fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t n) {
        const size_t take = n < Left() ? n : Left();
        std::vector<uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                 data_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
        pos_ += take;
        return out;
    }
    // A length-prefixed record: a little-endian 16-bit length, then that many bytes.
    std::vector<uint8_t> Record() { return Bytes(Word()); }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// The writing side, for the seed corpora: the same encoding, built up.
class FuzzScript {
  public:
    FuzzScript& Byte(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    FuzzScript& Word(uint16_t v) { return Byte(static_cast<uint8_t>(v)).Byte(v >> 8); }
    FuzzScript& Dword(uint32_t v) {
        return Word(static_cast<uint16_t>(v)).Word(static_cast<uint16_t>(v >> 16));
    }
    FuzzScript& Bytes(std::span<const uint8_t> v) {
        bytes_.insert(bytes_.end(), v.begin(), v.end());
        return *this;
    }
    FuzzScript& Record(std::span<const uint8_t> v) {
        return Word(static_cast<uint16_t>(v.size())).Bytes(v);
    }
    const std::vector<uint8_t>& Get() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace yox::fuzz
