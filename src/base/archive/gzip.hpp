#pragma once

// One gzip member over io::Writer and io::Reader. The writer uses
// zlib's default level with a fixed header (no name, mtime 0, OS byte 255),
// so equal content gives equal bytes. The reader decompresses exactly one
// member and can then tell whether anything follows it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::archive {

class GzipWriter {
 public:
  explicit GzipWriter(io::Writer& dest);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::string_view data);
  // Finishes the member; the first error of the stream is kept and returned
  // again. Safe to call twice.
  Status close();

 private:
  Status pump(int flush);
  struct State;
  std::unique_ptr<State> s_;
  io::Writer& dest_;
  std::optional<Error> err_;
  bool closed_ = false;
};

class GzipReader final : public io::Reader {
 public:
  // Reads the raw input through a 4,096-byte buffer.
  explicit GzipReader(io::Reader& raw);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decompressed bytes; 0 once the member ended with a valid trailer.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // After the member: true when any raw byte follows it (or reading the next
  // raw byte fails).
  bool trailingInput();
  void close();

 private:
  Status fill();
  struct State;
  std::unique_ptr<State> s_;
  io::Reader& raw_;
  std::array<std::uint8_t, 4096> in_{};
  bool started_ = false;
  bool ended_ = false;
  std::optional<Error> err_;
};

}  // namespace zorv::archive
