#include "base/archive/tar_writer.hpp"

#include <algorithm>
#include <array>

namespace zorv::archive {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;
// "ustar", its NUL and the version "00".
constexpr std::string_view kMagicVersion(
    "ustar\0"
    "00",
    8);

using Block = std::array<std::uint8_t, kBlock>;

struct SplitName {
  std::string_view prefix;
  std::string_view name;
};

// The shortest prefix that works: the first slash that leaves at most 100
// bytes behind it. When that prefix is too long for its field, every later
// slash gives a longer one.
std::optional<SplitName> splitName(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.size() <= kNameField) return SplitName{{}, path};
  // Not at 0: an empty prefix would lose the leading slash, since readers
  // join with "/" only a prefix that is there.
  std::size_t slash = path.find('/', std::max<std::size_t>(path.size() - kNameField - 1, 1));
  if (slash == std::string_view::npos || slash > kPrefixField || slash + 1 == path.size()) {
    return std::nullopt;
  }
  return SplitName{path.substr(0, slash), path.substr(slash + 1)};
}

void put(Block& b, std::size_t off, std::string_view s) { std::copy(s.begin(), s.end(), b.begin() + off); }

// Zero-padded octal digits filling all but the field's last byte, which
// stays NUL. False when the value needs more digits.
bool putOctal(Block& b, std::size_t off, std::size_t len, std::uint64_t v) {
  for (std::size_t i = len - 1; i-- > 0;) {
    b[off + i] = static_cast<std::uint8_t>('0' + (v & 7));
    v >>= 3;
  }
  return v == 0;
}

std::optional<Block> header(std::string_view path, std::uint64_t size) {
  std::optional<SplitName> split = splitName(path);
  if (!split) return std::nullopt;
  Block b{};
  put(b, 0, split->name);
  putOctal(b, 100, 8, 0600);  // mode
  putOctal(b, 108, 8, 0);     // uid
  putOctal(b, 116, 8, 0);     // gid
  if (!putOctal(b, 124, 12, size)) return std::nullopt;
  putOctal(b, 136, 12, 0);  // mtime
  b[156] = '0';
  put(b, 257, kMagicVersion);
  // The device numbers stay empty, as they do for regular files elsewhere.
  put(b, 345, split->prefix);

  // The sum counts the checksum field as eight spaces; it is stored as six
  // digits, a NUL and a space.
  std::fill_n(b.begin() + 148, 8, ' ');
  unsigned sum = 0;
  for (std::uint8_t c : b) sum += c;
  putOctal(b, 148, 7, sum);
  b[154] = '\0';
  return b;
}

constexpr Block kZero{};

}  // namespace

const Error& ErrTarFieldTooLong() {
  static const Error e = Error::sentinel("tar header field too long");
  return e;
}

const Error& ErrTarWriteTooLong() {
  static const Error e = Error::sentinel("tar write too long");
  return e;
}

const Error& ErrTarMemberShort() {
  static const Error e = Error::sentinel("tar member shorter than its header");
  return e;
}

Status TarWriter::broken(Error err) {
  err_ = err;
  return fail(std::move(err));
}

Status TarWriter::padMember() {
  if (remaining_ > 0) return fail(ErrTarMemberShort());
  std::size_t pad = (kBlock - written_ % kBlock) % kBlock;
  written_ = 0;
  if (pad == 0) return ok();
  auto st = out_.write(std::span(kZero).first(pad));
  if (!st) return broken(st.error());
  return ok();
}

Status TarWriter::writeHeader(std::string_view name, std::uint64_t size) {
  if (err_) return fail(*err_);
  if (closed_) return fail("tar writer closed");
  std::optional<Block> h = header(name, size);
  if (!h) return fail(ErrTarFieldTooLong());
  ZORV_TRY(padMember());
  auto st = out_.write(*h);
  if (!st) return broken(st.error());
  remaining_ = size;
  return ok();
}

Status TarWriter::write(std::span<const std::uint8_t> data) {
  if (err_) return fail(*err_);
  if (data.size() > remaining_) return fail(ErrTarWriteTooLong());
  if (data.empty()) return ok();
  auto st = out_.write(data);
  if (!st) return broken(st.error());
  remaining_ -= data.size();
  written_ += data.size();
  return ok();
}

Status TarWriter::close() {
  if (err_) return fail(*err_);
  if (closed_) return ok();
  ZORV_TRY(padMember());
  for (int i = 0; i < 2; ++i) {
    auto st = out_.write(kZero);
    if (!st) return broken(st.error());
  }
  closed_ = true;
  return ok();
}

}  // namespace zorv::archive
