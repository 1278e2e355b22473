/*
 * Out-of-line pieces of the record codec: the wrong-kind sentinel, RawJSON validation, the number
 * and base64 conversions used by the generic readers, key matching, and the Decoder's error
 * bookkeeping. A decoder keeps either a finished error from fail or a kind and type from
 * typeError, and error() turns the latter into the "cannot unmarshal" text with its key path.
 */
#include "base/json/record.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding/encoding.hpp"
#include "base/json/text.hpp"
#include "base/text/quote.hpp"

namespace zorv::json {

const Error& ErrWrongKind() {
  // A single function-local object, so every call returns the same Error for codecs and readCodec
  // to compare against.
  static const Error err = Error::sentinel("json: value of the wrong kind");
  return err;
}

Result<RawJSON> RawJSON::parse(std::string_view bytes) {
  ZORV_TRY(checkValid(bytes));
  RawJSON r;
  r.bytes_.assign(bytes);
  return r;
}

namespace detail {
namespace {

// Opening and closing tokens share a name; the final return covers values outside the listed
// kinds.
std::string_view kindName(TokenKind k) {
  switch (k) {
    case TokenKind::objectBegin:
    case TokenKind::objectEnd:
      return "object";
    case TokenKind::arrayBegin:
    case TokenKind::arrayEnd:
      return "array";
    case TokenKind::string:
      return "string";
    case TokenKind::number:
      return "number";
    case TokenKind::trueValue:
    case TokenKind::falseValue:
      return "bool";
    case TokenKind::null:
      return "null";
  }
  return "value";
}

// Fractions and exponents are refused before parsing: "1e3" does not decode into an integer
// although it equals 1000.
bool isWhole(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::string integerTypeName(bool isSigned, std::size_t size) {
  return fmt::format("{}int{}", isSigned ? "" : "u", size * 8);
}

bool parseInteger(std::string_view raw, std::int64_t& out) {
  if (!isWhole(raw)) return false;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  // The whole text must be consumed and the value must be in range, so "9223372036854775808" fails
  // as out of range.
  return res.ec == std::errc() && res.ptr == raw.data() + raw.size();
}

bool parseUnsigned(std::string_view raw, std::uint64_t& out) {
  // A minus sign is refused outright, "-0" included.
  if (!isWhole(raw) || raw.starts_with('-')) return false;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  return res.ec == std::errc() && res.ptr == raw.data() + raw.size();
}

bool parseFloat(std::string_view raw, double& out) {
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (res.ec == std::errc()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range is either an overflow (refused) or an underflow towards
  // zero, which reads as the nearest representable value.
  const std::string copy(raw);
  // strtod needs a terminated string, hence the copy. "1e400" overflows to infinity and is
  // refused, while "1e-400" reads as the nearest value towards zero.
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

bool decodeBase64(std::string_view text, Bytes& out) {
  auto bytes = encoding::base64Decode(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

std::string encodeBase64(const Bytes& b) { return encoding::base64Encode(b); }

bool keyMatches(std::string_view declared, std::string_view key, bool folded) {
  return folded ? equalFold(declared, key) : declared == key;
}

bool Decoder::rawValue(const Token& first, std::string_view& raw) {
  if (!skip(first)) return false;
  // The slice runs from the value's first byte to where skipping left the tokenizer.
  raw = tok_.input().substr(first.begin, tok_.offset() - first.begin);
  return true;
}

std::string Decoder::text(const Token& t) const {
  const std::string_view r = tok_.raw(t);
  // A simple token is sliced between its two quote marks; any other goes through unquote.
  if (t.simple) return std::string(r.substr(1, r.size() - 2));
  return unquote(r);
}

bool Decoder::fail(Error err) {
  // Only the first error is kept. Returning false lets callers write return d.fail(...).
  if (!err_) err_ = std::move(err);
  return false;
}

bool Decoder::typeError(TokenKind kind, std::string type) {
  kind_ = kindName(kind);
  type_ = std::move(type);
  return false;
}

bool Decoder::unknownField(std::string_view key) {
  return fail(Error::msg(fmt::format("json: unknown field {}", text::quote(key))));
}

Error Decoder::error(std::string_view topRecord) const {
  // An error from fail comes back as it is, without a key path. Keys were pushed innermost first
  // while unwinding, so they are read back reversed: a bad id inside a row of Table gives
  // Table.rows.id.
  if (err_) return *err_;
  if (topRecord.empty() || pathRev_.empty()) {
    return Error::msg(fmt::format("json: cannot unmarshal {} into value of type {}", kind_, type_));
  }
  std::string path(topRecord);
  for (auto it = pathRev_.rbegin(); it != pathRev_.rend(); ++it) {
    path += '.';
    path += *it;
  }
  return Error::msg(fmt::format("json: cannot unmarshal {} into {} of type {}", kind_, path, type_));
}

Status checkFirstValue(std::string_view bytes) {
  Tokenizer tok(bytes);
  Token t;
  if (tok.next(t) && tok.skipRest(t)) return ok();
  if (tok.ended()) return fail("unexpected end of JSON input");
  return fail(tok.err());
}

}  // namespace detail
}  // namespace zorv::json
