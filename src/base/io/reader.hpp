#pragma once

// Byte readers and writers. read() fills a prefix of the buffer: a count of
// 1 or more, 0 at the end of input (for a non-empty buffer), or an error. End
// of input is therefore never an error and an error never carries bytes.
// write() takes all of its bytes or fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::io {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A destination of bytes. A failed write may have passed on part of the
// data; the stream is broken then and its caller abandons it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::span<const std::uint8_t> data) = 0;
};

// Collects everything written into `out`; it never fails.
class StringWriter final : public Writer {
 public:
  Status write(std::span<const std::uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return ok();
  }
  std::string out;
};

// Reads a borrowed byte range; the bytes must outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}
  explicit BytesReader(std::string_view data)
      : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  std::span<const std::uint8_t> data_;
};

// Reads a borrowed descriptor from its current offset. `path` names the file
// in errors ("read <path>: <text>"); the caller keeps the descriptor open.
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
  std::string path_;
};

// Ends after `limit` bytes of the inner reader, reading nothing beyond them.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

 private:
  Reader& inner_;
  std::uint64_t remaining_;
};

// Stops a long copy or hash at its next read once the operation is
// cancelled or past its deadline: the context's error is returned and the
// inner reader is not touched. The inner reader should be bounded by the
// caller (expected size + 1) so that a growing source cannot run forever.
class ContextReader final : public Reader {
 public:
  ContextReader(Context ctx, Reader& inner) : ctx_(std::move(ctx)), inner_(inner) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // The reader stands for its operation: deadline and error are the context's.
  [[nodiscard]] const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Reader& inner_;
};

inline ContextReader contextReader(Context ctx, Reader& inner) {
  return ContextReader(std::move(ctx), inner);
}

// Reads the inner reader in blocks of a fixed size (4096 bytes unless given)
// so that a caller can look ahead without consuming. Reads at least as large
// as the block pass straight through once the buffer is empty.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& inner, std::size_t size = 4096) : inner_(inner), buf_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // The next n bytes (n at most the block size) without consuming them; the
  // view lasts until the next call. Input that ends first fails with ErrEOF
  // and an inner read error is returned unchanged; neither loses bytes
  // already buffered.
  Result<std::span<const std::uint8_t>> peek(std::size_t n);

 private:
  Reader& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads until the end of input or until `maxBytes` bytes are held, whichever
// comes first. A caller that must refuse more than N bytes passes N + 1 and
// checks the size.
Result<std::vector<std::uint8_t>> readAll(Reader& r, std::size_t maxBytes);

// The end-of-input errors of readFull; is() finds them through wrapping.
const Error& ErrEOF();            // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"

// Fills all of buf. Input that ends first fails with ErrEOF when none of the
// bytes arrived and ErrUnexpectedEOF when part did; a read error is returned
// unchanged.
Status readFull(Reader& r, std::span<std::uint8_t> buf);

}  // namespace zorv::io
