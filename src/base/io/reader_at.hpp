#pragma once

// Random-access reads of an input whose size is fixed when the reader is
// made. Parsers of file formats check every offset against size() before
// they read, so a reader never grows under them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::io {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Fills a prefix of buf with the bytes at offset: all of buf unless the
  // input ends first (0 at or past its end). An error carries no bytes.
  virtual Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
};

// Reads a borrowed byte range; the bytes must outlive the reader.
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::span<const std::uint8_t> data) : data_(data) {}
  explicit BytesReaderAt(std::string_view data)
      : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}
  [[nodiscard]] std::uint64_t size() const override { return data_.size(); }
  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
};

// Reads a borrowed descriptor with pread, never past `size` (the size the
// caller saw when it checked the file), so that a file that grows later
// shows the same input. `path` names the file in errors.
class FdReaderAt final : public ReaderAt {
 public:
  FdReaderAt(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
};

// Fills all of buf from offset; input that ends first fails with ErrEOF when
// no byte was there and ErrUnexpectedEOF when some were.
Status readFullAt(ReaderAt& r, std::span<std::uint8_t> buf, std::uint64_t offset);

// A sequential reader of length bytes from offset of a ReaderAt; it ends
// early when the input does.
class SectionReader final : public Reader {
 public:
  SectionReader(ReaderAt& inner, std::uint64_t offset, std::uint64_t length)
      : inner_(inner), offset_(offset), remaining_(length) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  ReaderAt& inner_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

}  // namespace zorv::io
