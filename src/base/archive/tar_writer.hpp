#pragma once

// A streaming USTAR writer for regular files only, as the state backups
// carry them: every member has mode 0600, owner 0/0, the epoch as its time
// and no owner names. A long name is split at a slash into the 155-byte
// prefix and the 100-byte name field; no PAX or GNU extension is ever
// written. The writer never pads or cuts a member: content that does not
// match the size announced in its header is an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::archive {

// "tar header field too long": a name that no split fits into the header
// (or one holding a NUL byte), or a size beyond the 11 octal digits.
const Error& ErrTarFieldTooLong();
// "tar write too long": content beyond the current member's size; none of
// the refused write reaches the output.
const Error& ErrTarWriteTooLong();
// "tar member shorter than its header": a new member or the close while the
// current member still lacks content.
const Error& ErrTarMemberShort();

class TarWriter final : public io::Writer {
 public:
  explicit TarWriter(io::Writer& out) : out_(out) {}

  // Starts a regular-file member of exactly `size` content bytes, after
  // padding the previous one to its block.
  Status writeHeader(std::string_view name, std::uint64_t size);
  // Content of the current member, passed straight on.
  Status write(std::span<const std::uint8_t> data) override;
  // Pads the last member and writes the two zero blocks that end the
  // archive. A second call returns the first one's result.
  Status close();

 private:
  Status padMember();
  Status broken(Error err);

  io::Writer& out_;
  std::uint64_t remaining_ = 0;  // content bytes the current member still owes
  std::uint64_t written_ = 0;    // content bytes of the current member so far
  std::optional<Error> err_;     // the first output error; the stream is unusable after it
  bool closed_ = false;
};

}  // namespace zorv::archive
