#pragma once

// Fixed-width unsigned numbers of a header already read into memory; the
// caller sized the buffer, so every offset here is within it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorv::binfmt {

struct Words {
  std::span<const std::uint8_t> bytes;
  bool bigEndian = false;

  [[nodiscard]] std::uint64_t get(std::size_t offset, std::size_t width) const {
    const std::uint8_t* p = bytes.data() + offset;
    std::uint64_t v = 0;
    if (bigEndian) {
      for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    } else {
      for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    }
    return v;
  }
  [[nodiscard]] std::uint8_t u8(std::size_t offset) const { return bytes[offset]; }
  [[nodiscard]] std::uint16_t u16(std::size_t offset) const {
    return static_cast<std::uint16_t>(get(offset, 2));
  }
  [[nodiscard]] std::uint32_t u32(std::size_t offset) const {
    return static_cast<std::uint32_t>(get(offset, 4));
  }
  [[nodiscard]] std::uint64_t u64(std::size_t offset) const { return get(offset, 8); }
};

// True when [offset, offset + length) lies within size bytes, without wrapping.
inline bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace zorv::binfmt
