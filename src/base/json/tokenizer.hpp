#pragma once

// The JSON tokenizer under every reader of this package. It walks the input
// with an explicit stack (never recursing per nesting level), keeps the byte
// offsets of every token, and refuses more than kMaxDepth nested levels.
//
// Error texts are the decided forms:
//   "EOF"             the input is empty or ends between tokens
//   "unexpected EOF"  the input ends inside a string, number or literal
//   "invalid character 'x' looking for beginning of value" (and "... looking
//   for beginning of object key string", "... after object key", "... after
//   object key:value pair", "... after array element", "... in string
//   literal", "... in numeric literal", "... exceeded max nesting depth", ...)
// The offending byte is quoted as Go's encoding/json quotes it: printable
// ASCII as is ('x'), a quote as '"', an apostrophe as '\'', a backslash as
// '\\', \a \b \f \n \r \t \v in short form, other controls and DEL as '\x01',
// bytes 0x80-0x9f, 0xa0 and 0xad as '\u0080', and other bytes as the UTF-8
// form of the Latin-1 letter they number ('é' for 0xe9).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::json {

inline constexpr std::size_t kMaxDepth = 10000;

enum class TokenKind : std::uint8_t {
  objectBegin,
  objectEnd,
  arrayBegin,
  arrayEnd,
  string,
  number,
  trueValue,
  falseValue,
  null,
};

struct Token {
  TokenKind kind = TokenKind::null;
  // A string in member-name position.
  bool key = false;
  // A string without escapes and without bytes >= 0x80: its text is the raw
  // bytes between the quotes.
  bool simple = false;
  // The raw bytes [begin, end) in the input; strings include their quotes.
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Tokenizer {
 public:
  // Reads a stream of values: after a top-level value another may follow.
  explicit Tokenizer(std::string_view input);

  // The next token; false at the end of the input or at a syntax error, told
  // apart by err() and the predicates below.
  bool next(Token& t);
  // Called right after next() returned `first`: consumes the rest of the
  // value it begins (nothing for a scalar); false on an error.
  bool skipRest(const Token& first);

  // The error that stopped next().
  [[nodiscard]] Error err() const;
  // The input ended between tokens ("EOF").
  [[nodiscard]] bool atEnd() const { return code_ == Code::eof; }
  // The input ended at all, between tokens or inside one.
  [[nodiscard]] bool ended() const { return code_ == Code::eof || code_ == Code::unexpectedEof; }

  [[nodiscard]] std::string_view input() const { return in_; }
  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::size_t depth() const { return stack_.size(); }
  [[nodiscard]] std::string_view raw(const Token& t) const { return in_.substr(t.begin, t.end - t.begin); }

 private:
  enum class Code : std::uint8_t { none, eof, unexpectedEof, syntax };
  enum class Expect : std::uint8_t {
    value,
    valueOrArrayEnd,
    keyOrObjectEnd,
    key,
    colon,
    afterMember,
    afterElement
  };

  bool fail(Code c, char byte = 0, std::string_view context = {});
  bool open(Token& t, TokenKind kind, bool object);
  bool close(Token& t, TokenKind kind);
  bool scalar(Token& t, bool key);
  bool string(Token& t, bool key);
  bool number(Token& t);
  bool literal(Token& t, std::string_view word, TokenKind kind);
  void afterValue();

  std::string_view in_;
  std::size_t pos_ = 0;
  Expect expect_ = Expect::value;
  Code code_ = Code::none;
  char errByte_ = 0;
  std::string errContext_;
  // One entry per open container: true for an object.
  std::vector<bool> stack_;
};

// Go's quoting of one byte in syntax errors, quotes included: 'x', '\x01'.
std::string quoteByte(unsigned char c);

// Consumes exactly one value from `tok` and refuses an object that names the
// same member twice ("duplicate JSON property"). Names are compared after
// unescaping, case-sensitively, each object with its own set. A tokenizer
// error is returned unchanged.
Status rejectDuplicateKeys(Tokenizer& tok);

// Syntax only: exactly one value with white space around it; duplicate
// members and invalid UTF-8 in strings are accepted. An input that ends
// early gives "unexpected end of JSON input".
Status checkValid(std::string_view bytes);

// True when `s` holds only JSON white space (space, tab, CR, LF).
bool onlySpace(std::string_view s);

}  // namespace zorv::json
