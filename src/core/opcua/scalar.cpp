#include "core/opcua/scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text/numbers.hpp"
#include "base/text/quote.hpp"

namespace zorv::opcua {
namespace {

// Largest integer a double holds exactly, together with all below it.
constexpr double kExact = 9007199254740991.0;
constexpr std::int64_t kExactInt = 9007199254740991;
constexpr double kFloatMax = 3.4028234663852886e38;

// Name lookup runs front to back, so "Enum" resolves to int32, while the reverse lookup in
// typeName meets "Int32" first.
constexpr std::array<std::pair<std::string_view, TypeId>, 14> kNames{{
    {"Boolean", TypeId::boolean},
    {"SByte", TypeId::sByte},
    {"Byte", TypeId::byte},
    {"Int16", TypeId::int16},
    {"UInt16", TypeId::uInt16},
    {"Int32", TypeId::int32},
    {"UInt32", TypeId::uInt32},
    {"Int64", TypeId::int64},
    {"UInt64", TypeId::uInt64},
    {"Float", TypeId::floatType},
    {"Double", TypeId::doubleType},
    {"String", TypeId::string},
    {"DateTime", TypeId::dateTime},
    {"Enum", TypeId::int32},
}};

std::string typeName(TypeId id) {
  for (const auto& [name, known] : kNames) {
    if (known == id && name != "Enum") return std::string(name);
  }
  // Ids without a name print as their number, giving "(0)" for none or "(27)" in range errors.
  return std::to_string(static_cast<std::uint32_t>(id));
}

Error finiteRequired() { return Error::msg("finite numeric value required"); }

// Decimal floating point as the platform's float parser reads it: an
// optional sign, digits with an optional fraction and exponent; no hex, no
// white space.
Result<double> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no leading '+', so one is stripped here; without the check below, a '-' right
  // after it would read as the sign, turning "+-1" into -1.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return fail(finiteRequired());
  }
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Leftover text means a syntax error. An empty string passes this test and is refused on the
  // error code instead.
  if (end != digits.data() + digits.size()) return fail(finiteRequired());
  if (ec == std::errc::result_out_of_range) {
    // Told apart by magnitude: an underflow reads as the nearest tiny
    // value, an overflow as infinity, which is refused below.
    v = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return fail(finiteRequired());
  }
  // This also refuses "nan" and "inf", which from_chars accepts as text.
  if (!std::isfinite(v)) return fail(finiteRequired());
  return v;
}

Result<double> toDouble(const Scalar& value) {
  return std::visit(
      [](const auto& v) -> Result<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return parseDecimal(v);
        } else if constexpr (std::is_same_v<T, Number>) {
          return parseDecimal(v.text);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // The bound is symmetric: -(2^53 - 1) is the least accepted value, so -2^53 fails
          // although a double holds it exactly.
          if (v < -kExactInt || v > kExactInt) return fail("Int64 precision loss");
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (v > static_cast<std::uint64_t>(kExactInt)) return fail("UInt64 precision loss");
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return fail(finiteRequired());
          return static_cast<double>(v);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return fail(finiteRequired());
        }
      },
      value);
}

// Parses text exactly across the full 64-bit range; it is reached only for Int64 or UInt64 targets
// holding a string. The message separates range from syntax errors, e.g. "18446744073709551616" as
// UInt64 gives "value out of range".
Result<Scalar> parseInteger(const std::string& s, TypeId id) {
  if (id == TypeId::int64) {
    auto v = text::parseSignedDecimal(s);
    if (v) return Scalar(*v);
    return fail(fmt::format("strconv.ParseInt: parsing {}: {}", text::quote(s),
                            v.error() == text::NumberError::range ? "value out of range" : "invalid syntax"));
  }
  auto v = text::parseUnsignedDecimal(s);
  if (v) return Scalar(*v);
  return fail(fmt::format("strconv.ParseUint: parsing {}: {}", text::quote(s),
                          v.error() == text::NumberError::range ? "value out of range" : "invalid syntax"));
}

template <class T>
std::optional<Scalar> within(double d, double low, double high) {
  if (d < low || d > high) return std::nullopt;
  return Scalar(static_cast<T>(d));
}

std::optional<Scalar> integral(double d, TypeId id) {
  switch (id) {
    case TypeId::sByte:
      return within<std::int8_t>(d, -128, 127);
    case TypeId::byte:
      return within<std::uint8_t>(d, 0, 255);
    case TypeId::int16:
      return within<std::int16_t>(d, -32768, 32767);
    case TypeId::uInt16:
      return within<std::uint16_t>(d, 0, 65535);
    case TypeId::int32:
      return within<std::int32_t>(d, -2147483648.0, 2147483647.0);
    case TypeId::uInt32:
      return within<std::uint32_t>(d, 0, 4294967295.0);
    case TypeId::int64:
      // Numbers meet the 2^53 - 1 bound here; only text reaches the full 64-bit range, through
      // parseInteger.
      return within<std::int64_t>(d, -kExact, kExact);
    case TypeId::uInt64:
      return within<std::uint64_t>(d, 0, kExact);
    default:
      return std::nullopt;
  }
}

}  // namespace

TypeId typeIdOf(std::string_view name) {
  for (const auto& [known, id] : kNames) {
    if (known == name) return id;
  }
  return TypeId::none;
}

Result<Scalar> ConvertScalar(const Scalar& value, TypeId id) {
  const auto* text = std::get_if<std::string>(&value);
  // DateTime accepts an Instant as it is, or text that parseRfc3339 reads; a bare date or a
  // timestamp without a zone is refused.
  if (id == TypeId::dateTime) {
    if (const auto* t = std::get_if<time::Instant>(&value)) return Scalar(*t);
    if (text) {
      if (auto t = time::parseRfc3339(*text)) return Scalar(*t);
    }
    return fail("valid DateTime string required");
  }
  if ((id == TypeId::int64 || id == TypeId::uInt64) && text) return parseInteger(*text, id);
  if (id == TypeId::boolean) {
    if (const auto* b = std::get_if<bool>(&value)) return Scalar(*b);
    return fail("Boolean value required");
  }
  if (id == TypeId::string) {
    if (text) return Scalar(*text);
    return fail("String value required");
  }
  double d = ZORV_TRY(toDouble(value));
  if (id == TypeId::floatType) {
    if (std::fabs(d) > kFloatMax) return fail("Float overflow");
    return Scalar(static_cast<float>(d));
  }
  if (id == TypeId::doubleType) return Scalar(d);
  // "1.0" and "1e2" pass as whole numbers; "1.5" is refused here, before any range check.
  if (d != std::trunc(d)) return fail("integer value required");
  if (auto typed = integral(d, id)) return *typed;
  return fail(fmt::format("value outside supported scalar range ({})", typeName(id)));
}

// This is stricter than ConvertScalar: a string "1" fails Int32 and a Number "1" fails Int64,
// though ConvertScalar accepts both.
bool ScalarMatches(const Scalar& value, std::string_view typeName) {
  bool isString = std::holds_alternative<std::string>(value);
  if (typeName == "Int64" || typeName == "UInt64" || typeName == "DateTime") {
    if (!isString) return false;
  }
  if (isString && typeName != "String" && typeName != "DateTime" && typeName != "Int64" &&
      typeName != "UInt64") {
    return false;
  }
  return ConvertScalar(value, typeIdOf(typeName)).has_value();
}

}  // namespace zorv::opcua
