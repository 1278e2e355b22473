/*
 * Implements a JSON tokenizer driven by a state machine rather than by recursion. next() skips
 * white space and then dispatches on expect_, which records the grammar position that comes next.
 * stack_ holds one flag per open container, saying whether that container is an object. Each
 * scanner (open, close, string, number and literal) fills in the token span, moves pos_ past the
 * token and then updates expect_, usually through afterValue, which reads the top of stack_. Every
 * failure goes through fail(), which stores a code, the offending byte and a context. After that,
 * next() keeps returning false, and err() builds the message, using quoteByte to show the byte.
 */
#include "base/json/tokenizer.hpp"

#include <fmt/format.h>
#include <array>

namespace zorv::json {
namespace {

constexpr bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that end the fast run inside a string: the quote, the backslash,
// controls, and bytes >= 0x80 (which make the string not simple).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  // Control bytes, the quote, the backslash and every byte of 0x80 or above stop the fast scan;
  // all other bytes can be skipped in a tight loop.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr const char* kLookingForValue = "looking for beginning of value";
constexpr const char* kLookingForKey = "looking for beginning of object key string";

}  // namespace

std::string quoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return "'\"'";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  // DEL and the controls without a short form get a two-digit hex escape, e.g. 0x01 becomes
  // '\x01'.
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0xa1 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  // Go quotes the Latin-1 letter the byte numbers, in UTF-8.
  const char utf8[2] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  // For 0xe9 the two bytes are 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Tokenizer::Tokenizer(std::string_view input) : in_(input) { stack_.reserve(16); }

Error Tokenizer::err() const {
  switch (code_) {
    case Code::none:
      return Error::msg("no error");
    case Code::eof:
      return Error::msg("EOF");
    case Code::unexpectedEof:
      return Error::msg("unexpected EOF");
    case Code::syntax:
      break;
  }
  return Error::msg(
      fmt::format("invalid character {} {}", quoteByte(static_cast<unsigned char>(errByte_)), errContext_));
}

// Always returns false, so callers can write `return fail(...)`. The stored code_ makes every
// later call to next() fail at once.
bool Tokenizer::fail(Code c, char byte, std::string_view context) {
  code_ = c;
  errByte_ = byte;
  errContext_ = context;
  return false;
}

// At top level expect_ goes back to value, which is how another value may follow in the stream.
void Tokenizer::afterValue() {
  if (stack_.empty()) {
    expect_ = Expect::value;
  } else {
    expect_ = stack_.back() ? Expect::afterMember : Expect::afterElement;
  }
}

bool Tokenizer::open(Token& t, TokenKind kind, bool object) {
  // The check comes before the push, so kMaxDepth containers may be open at once and the next
  // opening bracket is refused, with that bracket as the reported byte.
  if (stack_.size() >= kMaxDepth) return fail(Code::syntax, in_[pos_], "exceeded max nesting depth");
  t = Token{kind, false, false, pos_, pos_ + 1};
  ++pos_;
  stack_.push_back(object);
  expect_ = object ? Expect::keyOrObjectEnd : Expect::valueOrArrayEnd;
  return true;
}

bool Tokenizer::close(Token& t, TokenKind kind) {
  t = Token{kind, false, false, pos_, pos_ + 1};
  ++pos_;
  // The expect_ states make the pop match: ']' is accepted only in array states and '}' only in
  // object states.
  stack_.pop_back();
  afterValue();
  return true;
}

bool Tokenizer::next(Token& t) {
  // Errors are sticky: once code_ is set, every later call returns false without reading.
  if (code_ != Code::none) return false;
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n && isSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    // Running out between tokens is plain EOF, even inside an unclosed container: "[1" reports
    // "EOF" and not "unexpected EOF".
    if (pos_ >= n) return fail(Code::eof);
    const char c = in_[pos_];
    switch (expect_) {
      case Expect::value:
        return scalar(t, false);
      case Expect::valueOrArrayEnd:
        if (c == ']') return close(t, TokenKind::arrayEnd);
        return scalar(t, false);
      case Expect::keyOrObjectEnd:
        if (c == '}') return close(t, TokenKind::objectEnd);
        [[fallthrough]];
      case Expect::key:
        if (c != '"') return fail(Code::syntax, c, kLookingForKey);
        return string(t, true);
      case Expect::colon:
        if (c != ':') return fail(Code::syntax, c, "after object key");
        ++pos_;
        expect_ = Expect::value;
        // The colon and the commas are consumed here without producing a token, and the loop goes
        // on to read the token that follows.
        continue;
      case Expect::afterMember:
        if (c == '}') return close(t, TokenKind::objectEnd);
        if (c != ',') return fail(Code::syntax, c, "after object key:value pair");
        ++pos_;
        expect_ = Expect::key;
        continue;
      case Expect::afterElement:
        if (c == ']') return close(t, TokenKind::arrayEnd);
        if (c != ',') return fail(Code::syntax, c, "after array element");
        ++pos_;
        expect_ = Expect::value;
        continue;
    }
  }
}

bool Tokenizer::scalar(Token& t, bool key) {
  const char c = in_[pos_];
  switch (c) {
    case '{':
      return open(t, TokenKind::objectBegin, true);
    case '[':
      return open(t, TokenKind::arrayBegin, false);
    case '"':
      return string(t, key);
    case 't':
      return literal(t, "true", TokenKind::trueValue);
    case 'f':
      return literal(t, "false", TokenKind::falseValue);
    case 'n':
      return literal(t, "null", TokenKind::null);
    default:
      break;
  }
  if (c == '-' || isDigit(static_cast<unsigned char>(c))) return number(t);
  return fail(Code::syntax, c, kLookingForValue);
}

bool Tokenizer::string(Token& t, bool key) {
  const std::size_t n = in_.size();
  const std::size_t begin = pos_;
  std::size_t p = pos_ + 1;
  // Cleared by any escape or byte of 0x80 or above, so that a simple string's text is exactly its
  // raw inner bytes.
  bool simple = true;
  for (;;) {
    while (p < n && !kStringStop[static_cast<unsigned char>(in_[p])]) ++p;
    if (p >= n) return fail(Code::unexpectedEof);
    const auto c = static_cast<unsigned char>(in_[p]);
    if (c == '"') break;
    // Non-ASCII bytes are not validated here; unquoting later turns invalid UTF-8 into U+FFFD.
    if (c >= 0x80) {
      simple = false;
      ++p;
      continue;
    }
    // pos_ is moved to the control byte so that offset() points at the offending byte.
    if (c < 0x20) {
      pos_ = p;
      return fail(Code::syntax, static_cast<char>(c), "in string literal");
    }
    // A backslash.
    simple = false;
    if (++p >= n) return fail(Code::unexpectedEof);
    const char e = in_[p];
    if (e == 'u') {
      for (int i = 0; i < 4; ++i) {
        if (++p >= n) return fail(Code::unexpectedEof);
        if (!isHex(static_cast<unsigned char>(in_[p]))) {
          pos_ = p;
          return fail(Code::syntax, in_[p], "in \\u hexadecimal character escape");
        }
      }
    } else if (std::string_view(R"("\/bfnrt)").find(e) == std::string_view::npos) {
      pos_ = p;
      return fail(Code::syntax, e, "in string escape code");
    }
    ++p;
  }
  // end is one past the closing quote, so the span includes both quotes.
  t = Token{TokenKind::string, key, simple, begin, p + 1};
  pos_ = p + 1;
  // A key must be followed by a colon; any other string completes a value.
  if (key) {
    expect_ = Expect::colon;
  } else {
    afterValue();
  }
  return true;
}

bool Tokenizer::number(Token& t) {
  const std::size_t n = in_.size();
  const std::size_t begin = pos_;
  std::size_t p = pos_;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
  // Tells a number cut off by the end of input ("-" or "1e+" give unexpected EOF) apart from one
  // broken by a bad byte.
  auto bad = [&](const char* context) {
    if (p >= n) return fail(Code::unexpectedEof);
    pos_ = p;
    return fail(Code::syntax, in_[p], context);
  };
  if (at(p) == '-') {
    ++p;
    if (p >= n || !isDigit(at(p))) return bad("in numeric literal");
  }
  // A leading zero ends the integer part, so in "[01]" the number is "0" and the '1' then fails as
  // "after array element".
  if (at(p) == '0') {
    ++p;
  } else {
    while (p < n && isDigit(at(p))) ++p;
  }
  if (p < n && at(p) == '.') {
    ++p;
    if (p >= n || !isDigit(at(p))) return bad("after decimal point in numeric literal");
    while (p < n && isDigit(at(p))) ++p;
  }
  if (p < n && (at(p) == 'e' || at(p) == 'E')) {
    ++p;
    if (p < n && (at(p) == '+' || at(p) == '-')) ++p;
    if (p >= n || !isDigit(at(p))) return bad("in exponent of numeric literal");
    while (p < n && isDigit(at(p))) ++p;
  }
  t = Token{TokenKind::number, false, false, begin, p};
  pos_ = p;
  afterValue();
  return true;
}

bool Tokenizer::literal(Token& t, std::string_view word, TokenKind kind) {
  const std::size_t begin = pos_;
  // Starts at 1 because scalar() has already matched the first letter.
  for (std::size_t i = 1; i < word.size(); ++i) {
    const std::size_t p = begin + i;
    if (p >= in_.size()) return fail(Code::unexpectedEof);
    if (in_[p] != word[i]) {
      pos_ = p;
      // Go names the literal and the byte it expected: "in literal true (expecting 'r')".
      return fail(
          Code::syntax, in_[p],
          fmt::format("in literal {} (expecting {})", word, quoteByte(static_cast<unsigned char>(word[i]))));
    }
  }
  t = Token{kind, false, false, begin, begin + word.size()};
  pos_ = begin + word.size();
  afterValue();
  return true;
}

bool Tokenizer::skipRest(const Token& first) {
  if (first.kind != TokenKind::objectBegin && first.kind != TokenKind::arrayBegin) return true;
  // The container's own entry is already on the stack, so the walk stops once depth drops back to
  // the level before it.
  const std::size_t target = stack_.size() - 1;
  Token t;
  while (stack_.size() > target) {
    if (!next(t)) return false;
  }
  return true;
}

}  // namespace zorv::json
