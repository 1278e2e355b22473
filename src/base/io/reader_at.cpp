/*
 * Implements the random-access readers, which clip every request to the size fixed when they are
 * made. readFullAt and SectionReader are built on them. SectionReader turns a range of a ReaderAt
 * into a sequential Reader by advancing its own offset.
 */
#include "base/io/reader_at.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorv::io {

namespace {

// The part of buf that lies within an input of `size` bytes from offset.
std::span<std::uint8_t> within(std::span<std::uint8_t> buf, std::uint64_t offset, std::uint64_t size) {
  // This also keeps size - offset from wrapping, even for an offset of ~0.
  if (offset >= size) return buf.first(0);
  // For example, size 10, offset 8 and a 4-byte buffer give 2 bytes.
  return buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - offset)));
}

}  // namespace

Result<std::size_t> BytesReaderAt::readAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  buf = within(buf, offset, data_.size());
  if (!buf.empty()) std::memcpy(buf.data(), data_.data() + offset, buf.size());
  return buf.size();
}

Result<std::size_t> FdReaderAt::readAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  buf = within(buf, offset, size_);
  std::size_t got = 0;
  // pread may return short counts, so the loop continues until the clipped buffer is full.
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    // A 0 means the file ended before size_. Whatever arrived is returned.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys(errno, "read", path_));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status readFullAt(ReaderAt& r, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t n = ZORV_TRY(r.readAt(buf, offset));
  // readAt fills all of buf unless the input ends, so one call decides the outcome.
  if (n == buf.size()) return ok();
  return fail(n == 0 ? ErrEOF() : ErrUnexpectedEOF());
}

Result<std::size_t> SectionReader::read(std::span<std::uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  if (buf.size() > remaining_) buf = buf.first(static_cast<std::size_t>(remaining_));
  std::size_t n = ZORV_TRY(inner_.readAt(buf, offset_));
  offset_ += n;
  // A 0 means the input ended inside the section. Zeroing remaining_ makes later reads return 0
  // without calling readAt.
  remaining_ = n == 0 ? 0 : remaining_ - n;
  return n;
}

}  // namespace zorv::io
