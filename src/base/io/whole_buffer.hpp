#pragma once

// An uninitialised buffer for a whole input that is read once and then
// worked on in place (an executable that is hashed and then parsed).

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace zorv::io {

class WholeBuffer {
 public:
  // A buffer of exactly `bytes` bytes whose contents are unspecified; an
  // allocation failure is an error, never an abort.
  static Result<WholeBuffer> allocate(std::size_t bytes);

  WholeBuffer() = default;
  WholeBuffer(WholeBuffer&& o) noexcept;
  WholeBuffer& operator=(WholeBuffer&& o) noexcept;
  WholeBuffer(const WholeBuffer&) = delete;
  WholeBuffer& operator=(const WholeBuffer&) = delete;
  ~WholeBuffer();

  [[nodiscard]] std::span<std::uint8_t> bytes() { return {data_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  WholeBuffer(std::uint8_t* data, std::size_t size, std::size_t mapped)
      : data_(data), size_(size), mapped_(mapped) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // The length of the anonymous mapping behind data_, or 0 when data_ came
  // from the heap.
  std::size_t mapped_ = 0;
};

}  // namespace zorv::io
