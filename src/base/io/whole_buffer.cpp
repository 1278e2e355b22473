#include "base/io/whole_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace zorv::io {

namespace {

// The size of a transparent huge page on x86-64 and arm64 alike.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

Result<WholeBuffer> WholeBuffer::allocate(std::size_t bytes) {
  if (bytes < kHugePage) {
    // malloc(0) may give nullptr; one byte keeps "no memory" unambiguous.
    auto* p = static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (p == nullptr) return fail(Error::sysBare(ENOMEM).wrap("allocating a buffer"));
    return WholeBuffer(p, bytes, 0);
  }
  // A fresh buffer is faulted in as it is first written. Page by page, that
  // costs more than hashing the bytes on a virtualised host (about 30 us a
  // fault); in huge pages it is 512 times fewer faults. A length rounded up
  // to whole huge pages lets the kernel align the mapping for them.
  const std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (mapped < bytes) return fail(Error::sysBare(ENOMEM).wrap("allocating a buffer"));
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(Error::sysBare(errno).wrap("allocating a buffer"));
  // Only advice: a kernel without huge pages keeps small ones.
  (void)::madvise(p, mapped, MADV_HUGEPAGE);
  return WholeBuffer(static_cast<std::uint8_t*>(p), bytes, mapped);
}

WholeBuffer::WholeBuffer(WholeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

WholeBuffer& WholeBuffer::operator=(WholeBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

WholeBuffer::~WholeBuffer() { release(); }

void WholeBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    (void)::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace zorv::io
