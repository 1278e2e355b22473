/*
 * Table tests for each parser. Each case's expected outcome is a Want, which turns a value or an
 * error into the same text that show gives for a parser result. One EXPECT_EQ can then compare
 * successes and failures alike, and a mismatch prints readable text either way.
 */
#include "base/text/numbers.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

namespace zorv::text {
namespace {

constexpr auto kSyntax = NumberError::syntax;
constexpr auto kRange = NumberError::range;
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Prints a parser result the way Want prints an expected outcome: the number itself, or the word
// "syntax" or "range".
template <typename T>
std::string show(const std::expected<T, NumberError>& r) {
  if (r) return std::to_string(*r);
  return r.error() == kSyntax ? "syntax" : "range";
}

template <typename T>
std::string show(T value) {
  return std::to_string(value);
}

std::string show(NumberError e) { return e == kSyntax ? "syntax" : "range"; }

// A wanted outcome: a value or an error, printed the same way as a result.
template <typename T>
struct Want {
  // Converting to T before printing makes a literal of another type print as the result type
  // would. For example, the int 0644 and the uint64 kMaxU64 both become T values first.
  template <std::integral V>
  Want(V v) : text(show(static_cast<T>(v))) {}  // NOLINT(google-explicit-constructor)
  // Implicit, like the integral constructor, so a case can list kRange or kSyntax directly in
  // place of a value.
  Want(NumberError e) : text(show(e)) {}        // NOLINT(google-explicit-constructor)
  std::string text;
};

TEST(TextNumbers, ThreePartVersion) {
  // The third input has a 20-digit run that passes, because only digits are counted and no value
  // is computed.
  for (std::string_view v : {"0.0.0", "1.20.3", "0012.0.99999999999999999999"})
    EXPECT_TRUE(isThreePartVersion(v)) << v;
  // The failing inputs cover too few and too many parts, empty runs, a trailing space, a letter,
  // non-ASCII bytes and a leading sign.
  for (std::string_view v :
       {"", "1", "1.2", "1.2.3.4", ".1.2", "1..2", "1.2.", "1.2.3 ", "1.2.x", "1.2.\xd9\xa3", "+1.2.3"}) {
    EXPECT_FALSE(isThreePartVersion(v)) << v;
  }
}

TEST(TextNumbers, SignedDecimal) {
  struct Case {
    std::string_view in;
    Want<std::int64_t> want;
  };
  // Boundaries at both ends of int64. "1_000" and "0x10" show that the decimal parser accepts
  // neither underscores nor prefixes. The last case shows that a bad character is reported as
  // syntax even after overflow.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax64},
      {"-9223372036854775808", kMin64},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"99999999999999999999999", kRange},
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"+-5", kSyntax},
      {" 5", kSyntax},
      {"5 ", kSyntax},
      {"1_000", kSyntax},
      {"0x10", kSyntax},
      {"1e3", kSyntax},
      {"99999999999999999999x", kSyntax},
  };
  for (const auto& c : cases) {
    // The input is printed in quotes so that leading or trailing spaces show in a failure message.
    EXPECT_EQ(show(parseSignedDecimal(c.in)), c.want.text) << "\"" << c.in << "\"";
  }
}

TEST(TextNumbers, UnsignedDecimal) {
  struct Case {
    std::string_view in;
    int bits;
    Want<std::uint64_t> want;
  };
  // "-0" is a syntax error because the unsigned parser takes no sign at all. The width-1 cases
  // allow only 0 and 1.
  const Case cases[] = {
      {"0", 64, 0},
      {"0000123", 64, 123},
      {"18446744073709551615", 64, kMaxU64},
      {"18446744073709551616", 64, kRange},
      {"4294967295", 32, 4294967295u},
      {"4294967296", 32, kRange},
      {"255", 8, 255},
      {"256", 8, kRange},
      {"1", 1, 1},
      {"2", 1, kRange},
      {"", 64, kSyntax},
      {"+5", 64, kSyntax},
      {"-0", 64, kSyntax},
      {"1_0", 64, kSyntax},
      {"0x1", 64, kSyntax},
      {"12a", 64, kSyntax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parseUnsignedDecimal(c.in, c.bits)), c.want.text) << "\"" << c.in << "\" bits " << c.bits;
  }
}

TEST(TextNumbers, FlagInt) {
  struct Case {
    std::string_view in;
    int bits;
    Want<std::int64_t> want;
  };
  // "0_7" is octal with an underscore after the leading zero. "-0x8000000000000000" reaches int64
  // min because a minus allows one past the maximum. "0x1_0000_0000_0000_0000" is 2^64, so it
  // overflows and gives range, not syntax.
  const Case cases[] = {
      {"0", 64, 0},
      {"10", 64, 10},
      {"+10", 64, 10},
      {"-10", 64, -10},
      {"0x1F", 64, 31},
      {"0X1f", 64, 31},
      {"-0x10", 64, -16},
      {"0o17", 64, 15},
      {"0O17", 64, 15},
      {"017", 64, 15},
      {"0b101", 64, 5},
      {"0B101", 64, 5},
      {"1_000_000", 64, 1000000},
      {"0x_ff", 64, 255},
      {"0_7", 64, 7},
      {"-0b1_0", 64, -2},
      {"0x7fffffffffffffff", 64, kMax64},
      {"-0x8000000000000000", 64, kMin64},
      {"0x8000000000000000", 64, kRange},
      {"127", 8, 127},
      {"-128", 8, -128},
      {"128", 8, kRange},
      {"-129", 8, kRange},
      {"0x1_0000_0000_0000_0000", 64, kRange},
      {"", 64, kSyntax},
      {"-", 64, kSyntax},
      {"0x", 64, kSyntax},
      {"0b", 64, kSyntax},
      {"08", 64, kSyntax},
      {"0b102", 64, kSyntax},
      {"0xg", 64, kSyntax},
      {"_1", 64, kSyntax},
      {"1_", 64, kSyntax},
      {"1__0", 64, kSyntax},
      {"0x__1", 64, kSyntax},
      {"0_", 64, kSyntax},
      {"--1", 64, kSyntax},
      {"1.5", 64, kSyntax},
      {" 1", 64, kSyntax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parseFlagInt(c.in, c.bits)), c.want.text) << "\"" << c.in << "\" bits " << c.bits;
  }
}

TEST(TextNumbers, FlagUint) {
  struct Case {
    std::string_view in;
    int bits;
    Want<std::uint64_t> want;
  };
  // 0644 and 0777 are C++ octal literals, so the expected values equal what the leading-zero and
  // 0o forms should read.
  const Case cases[] = {
      {"0xffffffffffffffff", 64, kMaxU64},
      {"0x1_0000_0000_0000_0000", 64, kRange},
      {"0644", 32, 0644},
      {"0o7_7_7", 32, 0777},
      {"65535", 16, 65535},
      {"65536", 16, kRange},
      {"+1", 64, kSyntax},
      {"-1", 64, kSyntax},
      {"0x", 64, kSyntax},
  };
  for (const auto& c : cases) {
    // Along with the input, the width is printed, because the same text can pass at one width and
    // fail at another.
    EXPECT_EQ(show(parseFlagUint(c.in, c.bits)), c.want.text) << "\"" << c.in << "\" bits " << c.bits;
  }
}

}  // namespace
}  // namespace zorv::text
