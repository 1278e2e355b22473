/*
 * Implements the sequential readers and the readAll and readFull helpers built on them. Each read
 * returns a count, where 0 means end of input, or an error. LimitReader, ContextReader and
 * BufferedReader each forward to a borrowed inner Reader. BufferedReader keeps its unread bytes in
 * buf_[begin_, end_), and read and peek share that window: peek compacts and refills it without
 * moving begin_.
 */
#include "base/io/reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorv::io {

Result<std::size_t> BytesReader::read(std::span<std::uint8_t> buf) {
  // Taking n bytes and then shrinking data_ means that once data_ is empty, every later read
  // returns 0.
  std::size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Result<std::size_t> FdReader::read(std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 without a system call.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR is retried. Any other errno becomes an error that names the path.
    if (errno != EINTR) return fail(Error::sys(errno, "read", path_));
  }
}

Result<std::size_t> LimitReader::read(std::span<std::uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  // Clamping keeps the inner reader from being asked past the limit. For example, with remaining_
  // 4 and a 100-byte buffer, only 4 bytes are requested.
  if (buf.size() > remaining_) buf = buf.first(static_cast<std::size_t>(remaining_));
  std::size_t n = ZORV_TRY(inner_.read(buf));
  // n is at most the clamped size, which is at most remaining_, so this cannot wrap.
  remaining_ -= n;
  return n;
}

Result<std::size_t> ContextReader::read(std::span<std::uint8_t> buf) {
  // The context is checked before every read, so once it is done the inner reader is not called.
  ZORV_TRY(ctx_.err());
  return inner_.read(buf);
}

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // With nothing buffered, a read of at least a block skips the copy.
    if (buf.size() >= buf_.size()) return inner_.read(buf);
    end_ = ZORV_TRY(inner_.read(buf_));
    // A 0 from the inner reader leaves begin_ == end_ == 0 and reports end of input.
    if (end_ == 0) return std::size_t{0};
  }
  // Only buffered bytes are served, even when buf is larger. The short count is allowed by the
  // Reader contract.
  std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::span<const std::uint8_t>> BufferedReader::peek(std::size_t n) {
  if (n > buf_.size()) return fail("peek beyond the buffer");
  // Unread bytes move to the front only when the window is short, which leaves the most room after
  // end_. For example, with block 8, begin_ 1, end_ 4 and peek(6), 3 bytes move, then the block is
  // read into [3, 8).
  if (end_ - begin_ < n && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    std::size_t got = ZORV_TRY(inner_.read(std::span(buf_).subspan(end_)));
    // Bytes gathered so far stay in [begin_, end_) for later reads. The same holds when ZORV_TRY
    // returns an inner error.
    if (got == 0) return fail(ErrEOF());
    end_ += got;
  }
  return std::span<const std::uint8_t>(buf_.data() + begin_, n);
}

Result<std::vector<std::uint8_t>> readAll(Reader& r, std::size_t maxBytes) {
  std::vector<std::uint8_t> out;
  constexpr std::size_t kChunk = 32 * 1024;
  while (out.size() < maxBytes) {
    // The vector grows one chunk at a time. For example, maxBytes 70001 reads in pieces of 32768,
    // 32768 and 4465.
    std::size_t want = std::min(kChunk, maxBytes - out.size());
    std::size_t old = out.size();
    out.resize(old + want);
    auto n = r.read(std::span(out).subspan(old, want));
    if (!n) return fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

const Error& ErrEOF() {
  // Function-local statics give each sentinel one shared instance across calls.
  static const Error e = Error::sentinel("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::sentinel("unexpected EOF");
  return e;
}

Status readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = ZORV_TRY(r.read(buf.subspan(got)));
    // A 0 on the first read means nothing arrived. A 0 after some bytes means the input was cut
    // short. An empty buf returns ok without reading.
    if (n == 0) return fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += n;
  }
  return ok();
}

}  // namespace zorv::io
