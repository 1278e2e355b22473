#pragma once

// The JSON writer: compact, or indented by two spaces. Strings are escaped
// the same way everywhere: `<`, `>`, `&`, U+2028 and U+2029 as \u003c,
// \u003e, \u0026, \u2028, \u2029; \n \r \t \b \f in short form; other
// controls as \u00xx (lower-case hex); DEL and other non-ASCII raw; each
// byte of invalid UTF-8 as \ufffd.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::json {

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // A member name; the next call writes its value.
  void key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  // Shortest round-trip digits; fixed notation when 1e-6 <= |v| < 1e21,
  // otherwise exponent form ("1e+21", "1e-7"). A value that is not finite
  // has no JSON form and is written as null.
  void float64(double v);
  // The bytes of one valid JSON value, compacted (or indented like the rest
  // of the output), with this writer's escapes applied inside its strings
  // and everything else kept as it is.
  void raw(std::string_view json);

  [[nodiscard]] const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  void close(char c);
  void rawString(std::string_view quoted);

  std::string out_;
  bool indent_;
  bool afterKey_ = false;
  // One entry per open container: true while it has no member yet.
  std::vector<bool> empty_;
};

// Appends `s` quoted and escaped as described above.
void appendQuoted(std::string& out, std::string_view s);

// A float as text in the shortest general form: shortest round-trip digits,
// exponent form when the decimal exponent is below -4 or at least 6 (sign and
// at least two exponent digits), plain decimal otherwise. 1234567.5 gives
// "1.2345675e+06", 0.00001 "1e-05", 100000 "100000"; infinities "+Inf" and
// "-Inf", NaN "NaN".
std::string formatFloat(double v);

}  // namespace zorv::json
