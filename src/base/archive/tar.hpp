#pragma once

// A streaming tar reader: USTAR, PAX and GNU headers as the packages and
// backups carry them. It reports every entry with its raw type byte and
// leaves the judgement of types to the caller; PAX global headers ('g') are
// handed on like any other entry, so that a caller can refuse them.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::archive {

struct TarHeader {
  std::string name;
  std::string linkName;
  std::int64_t size = 0;
  // The type flag byte exactly as stored ('0', '\0', '5', 'g', ...).
  char type = '0';
};

// "invalid tar header": a bad checksum or number field, a negative size, a
// malformed PAX record, a zero block followed by a non-zero one.
const Error& ErrTarHeader();
// "tar extended header too long": a PAX or GNU long-name header over 1 MiB.
const Error& ErrTarExtendedTooLong();

class TarReader final : public io::Reader {
 public:
  explicit TarReader(io::Reader& in) : in_(in) {}

  // The next entry, skipping what is left of the current one. The end of the
  // archive is io::ErrEOF; input that ends inside a header, content or
  // padding is io::ErrUnexpectedEOF.
  Result<TarHeader> next();
  // The content of the current entry; 0 at its end.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  Status skipRest();
  Result<std::string> readExtended(std::int64_t size);
  Status readBlock(std::span<std::uint8_t> block, bool atHeader);

  io::Reader& in_;
  std::int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  std::int64_t padding_ = 0;    // zero bytes after that content
  bool ended_ = false;
};

}  // namespace zorv::archive
