/*
 * Parses a tar stream in 512-byte blocks. next() checks each header's checksum and size. It folds
 * PAX 'x' records and GNU 'L'/'K' long names into the header that follows them, then returns that
 * header. read() serves the entry's content bounded by remaining_. next() sets remaining_ and
 * padding_, read() lowers remaining_, and skipRest() discards what is left plus padding before the
 * next header, so callers may leave content unread. readExtended reuses read() by setting
 * remaining_ itself. A zero block sets ended_, after which next() only returns ErrEOF.
 */
#include "base/archive/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv::archive {

namespace {

constexpr std::size_t kBlock = 512;
// The bound is inclusive: an extension header of exactly 1 MiB is accepted.
constexpr std::int64_t kMaxExtended = 1 << 20;

using Block = std::array<std::uint8_t, kBlock>;

// A view into the block, not a copy; every caller passes fixed offsets inside the 512 bytes.
std::string_view field(const Block& b, std::size_t off, std::size_t len) {
  return {reinterpret_cast<const char*>(b.data()) + off, len};
}

// A NUL-terminated text field.
std::string cstring(const Block& b, std::size_t off, std::size_t len) {
  std::string_view f = field(b, off, len);
  return std::string(f.substr(0, f.find('\0')));
}

bool allZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// An octal field padded with spaces or NULs, or base-256 when the first byte
// has its top bit set (0xff starting a negative number).
std::optional<std::int64_t> number(std::string_view f) {
  // Base-256 example: a 12-byte size field of 0x80, six zero bytes, then 0x02 and four zeros reads
  // as 2^33 (8 GiB). A negative field such as all 0xff with a final 0xfe inverts to 1, and ~1
  // gives -2.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    bool negative = static_cast<unsigned char>(f[0]) == 0xff;
    std::uint8_t inv = negative ? 0xff : 0x00;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      std::uint8_t c = static_cast<std::uint8_t>(f[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // Any significant bit beyond 63 overflows the signed result.
      if ((v >> 56) != 0) return std::nullopt;
      v = (v << 8) | c;
    }
    // Results that need the sign bit are refused, since the value must fit a non-negative int64
    // before negation.
    if ((v >> 63) != 0) return std::nullopt;
    return negative ? ~static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  }
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  // A field of only spaces and NULs trims to nothing and reads as 0.
  std::int64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    // Checked before the shift by 3, which would otherwise overflow int64.
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | (c - '0');
  }
  return v;
}

// Writers differ on the sign of the header bytes: accept either sum.
bool checksumMatches(const Block& b) {
  // The checksum field itself is summed as eight spaces. A byte 0xc3 adds 195 to the unsigned sum
  // but -61 to the signed one.
  std::optional<std::int64_t> stored = number(field(b, 148, 8));
  if (!stored) return false;
  std::int64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsignedSum += c;
    signedSum += static_cast<std::int8_t>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

struct Overrides {
  std::optional<std::string> path;
  std::optional<std::string> linkPath;
  std::optional<std::int64_t> size;
};

std::optional<std::int64_t> decimal(std::string_view s) {
  // Up to 18 digits cannot overflow int64; empty text and any sign are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Records of the form "<length> <key>=<value>\n", the length counting the
// whole record. Keys other than path, linkpath and size are ignored.
Status parsePax(std::string_view data, Overrides& out) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return fail(ErrTarHeader());
    std::optional<std::int64_t> len = decimal(data.substr(0, sp));
    // The length must cover at least one byte after the space and must not run past the data. For
    // example, "11 size=-5\n" gives sp 2 and rec "size=-5\n", and then decimal("-5") fails.
    if (!len || *len <= static_cast<std::int64_t>(sp) + 1 || *len > static_cast<std::int64_t>(data.size()))
      return fail(ErrTarHeader());
    std::string_view rec = data.substr(sp + 1, static_cast<std::size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<std::size_t>(*len));
    // The length check guarantees rec is non-empty here.
    if (rec.back() != '\n') return fail(ErrTarHeader());
    rec.remove_suffix(1);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(ErrTarHeader());
    std::string_view key = rec.substr(0, eq);
    std::string_view value = rec.substr(eq + 1);
    // An empty value takes the override back: the header's own field holds.
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return fail(ErrTarHeader());
      auto& slot = key == "path" ? out.path : out.linkPath;
      slot = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        out.size.reset();
        continue;
      }
      std::optional<std::int64_t> v = decimal(value);
      if (!v) return fail(ErrTarHeader());
      out.size = v;
    }
  }
  return ok();
}

// Entry kinds whose size field describes the linked file, not stored bytes.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

}  // namespace

const Error& ErrTarHeader() {
  static const Error e = Error::sentinel("invalid tar header");
  return e;
}

const Error& ErrTarExtendedTooLong() {
  static const Error e = Error::sentinel("tar extended header too long");
  return e;
}

Status TarReader::readBlock(std::span<std::uint8_t> block, bool atHeader) {
  auto st = io::readFull(in_, block);
  if (!st && is(st.error(), io::ErrEOF())) return fail(atHeader ? io::ErrEOF() : io::ErrUnexpectedEOF());
  return st;
}

Status TarReader::skipRest() {
  std::array<std::uint8_t, 8192> scratch{};
  // Must run before any header read, since the stream may still be inside the current entry's
  // content or padding. Input that ends mid-skip is an unexpected EOF.
  std::int64_t left = remaining_ + padding_;
  while (left > 0) {
    auto chunk =
        std::span(scratch).first(static_cast<std::size_t>(std::min<std::int64_t>(left, scratch.size())));
    std::size_t n = ZORV_TRY(in_.read(chunk));
    if (n == 0) return fail(io::ErrUnexpectedEOF());
    left -= static_cast<std::int64_t>(n);
  }
  remaining_ = padding_ = 0;
  return ok();
}

Result<std::string> TarReader::readExtended(std::int64_t size) {
  if (size > kMaxExtended) return fail(ErrTarExtendedTooLong());
  std::string data(static_cast<std::size_t>(size), '\0');
  remaining_ = size;
  // Padding rounds up to the block boundary: size 20 gives 492 bytes, size 512 gives 0.
  padding_ = (kBlock - size % kBlock) % kBlock;
  // read() reports a cut inside the content as unexpected itself.
  ZORV_TRY(io::readFull(*this, std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size())));
  ZORV_TRY(skipRest());
  return data;
}

Result<TarHeader> TarReader::next() {
  if (ended_) return fail(io::ErrEOF());
  ZORV_TRY(skipRest());
  // These overrides are local, so extension records apply only to the very next real header.
  Overrides pending;
  std::optional<std::string> gnuName;
  std::optional<std::string> gnuLink;
  for (;;) {
    Block b{};
    auto st = readBlock(b, true);
    if (!st) {
      // Input that ends after an extension header but before the entry it describes is a cut, not
      // an end.
      if (is(st.error(), io::ErrEOF()) &&
          (pending.path || pending.linkPath || pending.size || gnuName || gnuLink))
        return fail(io::ErrUnexpectedEOF());
      return fail(st.error());
    }
    if (allZero(b)) {
      // One zero block ends the archive when input ends there; a second one
      // always does.
      ended_ = true;
      // Read directly from in_: a clean end right after the first zero block counts as the
      // archive's end, and any other failure is passed on.
      Block second{};
      auto st2 = io::readFull(in_, second);
      if (!st2) {
        if (is(st2.error(), io::ErrEOF())) return fail(io::ErrEOF());
        return fail(st2.error());
      }
      if (!allZero(second)) return fail(ErrTarHeader());
      return fail(io::ErrEOF());
    }
    if (!checksumMatches(b)) return fail(ErrTarHeader());
    std::optional<std::int64_t> size = number(field(b, 124, 12));
    // Negative base-256 sizes are refused.
    if (!size || *size < 0) return fail(ErrTarHeader());
    char type = static_cast<char>(b[156]);

    if (type == 'x' || type == 'L' || type == 'K') {
      std::string data = ZORV_TRY(readExtended(*size));
      if (type == 'x') {
        ZORV_TRY(parsePax(data, pending));
      } else {
        // GNU stores the name NUL-terminated.
        std::string name = data.substr(0, data.find('\0'));
        (type == 'L' ? gnuName : gnuLink) = std::move(name);
      }
      continue;
    }

    TarHeader h;
    h.type = type;
    h.name = cstring(b, 0, 100);
    h.linkName = cstring(b, 157, 100);
    // Only the POSIX magic "ustar\0" enables the prefix; GNU headers carry "ustar " there, so
    // their bytes at 345 are never joined into the name.
    if (field(b, 257, 6) == std::string_view("ustar\0", 6)) {
      std::string prefix = cstring(b, 345, 155);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    h.size = *size;
    // Order matters: PAX values replace header fields, and GNU long names replace both.
    if (pending.path) h.name = *pending.path;
    if (pending.linkPath) h.linkName = *pending.linkPath;
    if (pending.size) h.size = *pending.size;
    if (gnuName) h.name = *gnuName;
    if (gnuLink) h.linkName = *gnuLink;
    if (h.size < 0) return fail(ErrTarHeader());
    // Link, device, directory and FIFO entries store no content even when their size is non-zero.
    // Padding follows remaining_: 700 gives 324.
    remaining_ = headerOnly(type) ? 0 : h.size;
    padding_ = (kBlock - remaining_ % kBlock) % kBlock;
    return h;
  }
}

Result<std::size_t> TarReader::read(std::span<std::uint8_t> buf) {
  // Clamped to remaining_, so read() never consumes padding or the next header.
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  if (static_cast<std::uint64_t>(remaining_) < buf.size())
    buf = buf.first(static_cast<std::size_t>(remaining_));
  std::size_t n = ZORV_TRY(in_.read(buf));
  if (n == 0) return fail(io::ErrUnexpectedEOF());
  remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

}  // namespace zorv::archive
