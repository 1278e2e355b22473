#pragma once

// Streaming and naming helpers of the store's operations.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"

namespace zorv::io {
class Reader;
}

namespace zorv::crypto {
class Sha256Pipeline;
}

namespace zorv::presentation {

struct Copied {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

// Copies at most `limit` bytes of src, read through ctx, into dst (when
// given) and a SHA-256 digest. A read or write error is returned unchanged.
// A pipeline (when given) hashes each chunk while the next is read and
// written.
Result<Copied> copyHashed(const Context& ctx, io::Reader& src, std::uint64_t limit, const fs::File* dst,
                          crypto::Sha256Pipeline* pipeline = nullptr);

// 26 characters of the base32 alphabet from the cryptographic random source.
Result<std::string> randomSuffix();

// Opens an existing file for reading without following a final link and
// without blocking on a FIFO swapped in after it was examined.
Result<fs::File> openInput(std::string_view path);

// A temporary file beneath the store root, closed and removed on every
// return: crash leftovers aside, incoming/ keeps only what it held before.
class Incoming {
 public:
  Incoming(const fs::Root& root, std::string name, fs::File file)
      : root_(root), name_(std::move(name)), file_(std::move(file)) {}
  ~Incoming() {
    (void)file_.close();
    (void)root_.remove(name_);
  }
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] fs::File& file() { return file_; }

 private:
  const fs::Root& root_;
  std::string name_;
  fs::File file_;
};

}  // namespace zorv::presentation
