/*
 * Builds JSON text. appendQuoted escapes strings through a 256-entry byte table and checks UTF-8
 * only where that table stops. formatFloat and float64 both take the shortest round-trip digits of
 * a double and lay them out in fixed or exponent form, each with its own thresholds. Writer
 * appends to out_, and each call that writes a value or key first goes through beforeValue, which
 * adds the comma and, when indenting, the newline. empty_ holds one flag per open container and
 * afterKey_ joins a key to its value, so begin/end calls must nest. raw replays the tokens of
 * existing JSON through these same calls.
 */
#include "base/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/json/text.hpp"
#include "base/json/tokenizer.hpp"

namespace zorv::json {
namespace {

// Bytes at 0x80 and above are marked even though valid UTF-8 is copied unchanged, so that
// appendQuoted stops at them and checks each sequence.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendU4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Escapes one byte below 0x80 that kNeedsEscape marks.
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      appendU4(out, c);
  }
}

// The shortest round-trip digits of a finite v and the decimal exponent of
// the first digit (0 for 1.x).
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

// std::to_chars in scientific form with no precision gives the shortest round-trip text. For
// example, 123.5 gives "1.235e+02": the loop drops the point and keeps "1235", and the exponent
// read after 'e' is 2. Callers remove NaN and infinities first.
Digits shortestDigits(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = s.find('e');
  for (; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  // std::from_chars accepts a leading '-' but not a '+', so a '+' sign is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exp);
  return d;
}

// dp is the number of digits before the decimal point. Digits "15" with exp -3 give dp -2, so
// "0.0015". Digits "1" with exp 20 give dp 21 ≥ nd, so "1" followed by 20 zeros. Digits "1235"
// with exp 2 give dp 3, so "123.5".
void appendFixed(std::string& out, const Digits& d) {
  if (d.negative) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  const int dp = d.exp + 1;
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(dp));
  }
}

// A single digit gets no point, as in "1e+21". minExpDigits pads the exponent with zeros:
// formatFloat passes 2 ("1e-05") and float64 passes 1 ("1e-7").
void appendExponent(std::string& out, const Digits& d, int minExpDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (static_cast<int>(e.size()) < minExpDigits)
    e.insert(0, static_cast<std::size_t>(minExpDigits) - e.size(), '0');
  out += e;
}

}  // namespace

// Each run of bytes that needs no escape is appended in one piece, so the loop stops only at bytes
// the table marks.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.substr(i, j - i));
    if (j >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      i = j + 1;
      continue;
    }
    const auto [r, len] = detail::decodeRune(s.substr(j));
    if (len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      appendU4(out, r);
    } else {
      out.append(s.substr(j, static_cast<std::size_t>(len)));
    }
    i = j + static_cast<std::size_t>(len);
  }
  out.push_back('"');
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Digits d = shortestDigits(v);
  std::string out;
  // The decimal exponent decides the form: 0.0001 has exp -4 and stays fixed, while 1234567.5 has
  // exp 6 and takes exponent form.
  if (d.exp < -4 || d.exp >= 6) {
    appendExponent(out, d, 2);
  } else {
    appendFixed(out, d);
  }
  return out;
}

void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value right after a key is placed directly after the colon. At top level nothing is added.
// Inside a container a comma goes before every member but the first, and with indenting the
// newline indents to the number of open containers.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (indent_) newline(empty_.size());
}

// Must match an earlier begin call. Popping first makes the closing bracket indent at the parent's
// depth, and a container with no members closes on the same line as "{}" or "[]".
void Writer::close(char c) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (indent_ && !wasEmpty) newline(empty_.size());
  out_.push_back(c);
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  empty_.push_back(true);
}

void Writer::endObject() { close('}'); }

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::endArray() { close(']'); }

// The comma goes before the key. afterKey_ then makes the value's own beforeValue call add
// nothing.
void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::int64(std::int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::uint64(std::uint64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::float64(double v) {
  // Returning through null() keeps beforeValue from running twice for one value.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  beforeValue();
  const double a = std::fabs(v);
  const Digits d = shortestDigits(v);
  // The a != 0 test keeps 0 and -0 in fixed form. For example, 1e21 has digits "1" and exp 21 and
  // gives "1e+21", while 1e20 is written out in full.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    appendExponent(out_, d, 1);
  } else {
    appendFixed(out_, d);
  }
}

// Strings of a raw value keep their bytes, escapes included; only the
// characters that this writer always escapes are escaped.
void Writer::rawString(std::string_view quoted) {
  // Copies the token, quotes and existing escapes included. Only '<', '>', '&' and the UTF-8 forms
  // of U+2028/U+2029 (E2 80 A8/A9) are rewritten, and invalid bytes are kept as they are.
  std::size_t i = 0;
  while (i < quoted.size()) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c == '<' || c == '>' || c == '&') {
      appendU4(out_, c);
      ++i;
    } else if (c == 0xE2 && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
               (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
      appendU4(out_, quoted[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 3;
    } else {
      out_.push_back(static_cast<char>(c));
      ++i;
    }
  }
}

void Writer::raw(std::string_view json) {
  Tokenizer tok(json);
  Token t;
  // Stops at the end of the first value; the caller gave a valid one.
  do {
    if (!tok.next(t)) return;
    switch (t.kind) {
      case TokenKind::objectBegin:
        beginObject();
        break;
      case TokenKind::objectEnd:
        endObject();
        break;
      case TokenKind::arrayBegin:
        beginArray();
        break;
      case TokenKind::arrayEnd:
        endArray();
        break;
      case TokenKind::string:
        beforeValue();
        rawString(tok.raw(t));
        // A string the tokenizer marks as a member name gets the same separator and afterKey_
        // state that key() would give it.
        if (t.key) {
          out_ += indent_ ? ": " : ":";
          afterKey_ = true;
        }
        break;
      default:
        // Numbers, booleans and null are copied byte for byte, so "2.50" is not reformatted.
        beforeValue();
        out_.append(tok.raw(t));
    }
  } while (tok.depth() > 0);
}

}  // namespace zorv::json
