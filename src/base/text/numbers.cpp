/*
 * Turns a whole string into an integer, or into a syntax or range error. Every parser passes its
 * digits to readDigits, which builds a magnitude that stops growing on overflow. The public
 * functions then deal with any sign and compare that magnitude with the limit for the requested
 * bit width. The flag parsers first go through readFlagMagnitude, which checks underscores, works
 * out the base from the prefix and strips underscores. Digit checking still happens only in
 * readDigits, for every form.
 */
#include "base/text/numbers.hpp"

#include <limits>
#include <string>

namespace zorv::text {
namespace {

// Letters map to 10..35 whatever the base. The value 99 stands for any other byte, so the caller's
// d >= base test rejects it for every base up to 36.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Returns an all-ones mask of the given width: 8 gives 255, and 0 or less gives 0. A width of 64
// or more returns the uint64 maximum directly, because shifting by 64 is undefined.
std::uint64_t maxOfBits(int bits) {
  if (bits <= 0) return 0;
  return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
}

// Reads decimal-or-other digits only; the magnitude saturates at uint64 max
// and marks overflow so that a long number is a range error, not a syntax
// error.
struct Magnitude {
  std::uint64_t value = 0;
  bool overflow = false;
};

// Scanning continues after overflow, so "99999999999999999999x" still reports syntax once the x is
// reached; a bad character always wins over a large value.
std::expected<Magnitude, NumberError> readDigits(std::string_view s, unsigned base) {
  if (s.empty()) return std::unexpected(NumberError::syntax);
  Magnitude m;
  for (char c : s) {
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::unexpected(NumberError::syntax);
    // This is a division form of value * base + d <= max, which never overflows itself. Once
    // overflow is set, the value stops changing.
    if (m.overflow || m.value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      m.overflow = true;
    } else {
      m.value = m.value * base + d;
    }
  }
  return m;
}

bool basePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' &&
         (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B');
}

// An underscore must sit between two digits, or between a base prefix and a
// digit. Characters other than "_" count as digits here: the digit check
// that follows refuses the wrong ones.
bool underscoresOk(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or a prefix,
  // '_' for an underscore. Starting at '^' is what rejects a leading underscore.
  char saw = '^';
  std::size_t i = 0;
  if (basePrefix(s)) {
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      saw = '0';
    }
  }
  // Rejects a trailing underscore, as in "1_" or "0_".
  return saw != '_';
}

// The unsigned flag form: the base from the prefix, then digits.
std::expected<Magnitude, NumberError> readFlagMagnitude(std::string_view s) {
  if (!underscoresOk(s)) return std::unexpected(NumberError::syntax);
  unsigned base = 10;
  if (basePrefix(s)) {
    char p = s[1];
    base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Underscores are removed only after underscoresOk has approved their positions, so "0x" or
  // "0x_" leaves no digits and readDigits reports syntax.
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != '_') digits += c;
  }
  return readDigits(digits, base);
}

}  // namespace

std::expected<std::int64_t, NumberError> parseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = readDigits(s, 10);
  if (!m) return std::unexpected(m.error());
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  // A minus sign allows one more than int64 max, so "-9223372036854775808" passes while the same
  // digits without the sign are a range error.
  if (m->overflow || m->value > maxPositive + (negative ? 1 : 0)) {
    return std::unexpected(NumberError::range);
  }
  // 0 - value wraps around in uint64, and converting the result to int64 gives the negative
  // number. For 2^63 this yields int64 min without any signed overflow.
  return negative ? static_cast<std::int64_t>(0 - m->value) : static_cast<std::int64_t>(m->value);
}

std::expected<std::uint64_t, NumberError> parseUnsignedDecimal(std::string_view s, int bits) {
  auto m = readDigits(s, 10);
  if (!m) return std::unexpected(m.error());
  if (m->overflow || m->value > maxOfBits(bits)) return std::unexpected(NumberError::range);
  return m->value;
}

std::expected<std::int64_t, NumberError> parseFlagInt(std::string_view s, int bits) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = readFlagMagnitude(s);
  if (!m) return std::unexpected(m.error());
  // A signed width keeps bits - 1 bits for the magnitude. For 8 bits the limit is 127, or 128 when
  // negative, so "-128" passes and "128" does not.
  std::uint64_t maxPositive = maxOfBits(bits - 1);
  if (m->overflow || m->value > maxPositive + (negative ? 1 : 0)) {
    return std::unexpected(NumberError::range);
  }
  return negative ? static_cast<std::int64_t>(0 - m->value) : static_cast<std::int64_t>(m->value);
}

std::expected<std::uint64_t, NumberError> parseFlagUint(std::string_view s, int bits) {
  auto m = readFlagMagnitude(s);
  if (!m) return std::unexpected(m.error());
  // No sign is stripped here, so a "+" or "-" reaches readDigits as a non-digit and is a syntax
  // error.
  if (m->overflow || m->value > maxOfBits(bits)) return std::unexpected(NumberError::range);
  return m->value;
}

// Counts how many digits each run has, never their value, so runs of any length pass. A dot is
// accepted only after a non-empty run and at most twice.
bool isThreePartVersion(std::string_view v) {
  int dots = 0;
  std::size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && dots < 2) {
      ++dots;
      digits = 0;
    } else {
      return false;
    }
  }
  return dots == 2 && digits > 0;
}

}  // namespace zorv::text
