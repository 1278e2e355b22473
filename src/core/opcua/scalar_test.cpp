/*
 * Table-driven checks of ScalarMatches and ConvertScalar. One table pairs values and type names
 * with the expected verdict; another pairs values and ids with the exact refusal text each must
 * give. A list of successful conversions is compared with its typed results.
 */
#include "core/opcua/scalar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zorv::opcua {
namespace {

struct MatchCase {
  const char* label;
  Scalar value;
  const char* type;
  bool matches;
};

// Wraps decimal text as a Number, the form a JSON number takes before its target type is known.
Scalar num(const char* text) { return Number{text}; }

TEST(ScalarMatchesTest, Table) {
  // Cases come in pairs around each boundary: 2147483647 as Enum fits Int32 but 2147483648 does
  // not, and 3.4e38 fits Float while 3.5e38 overflows. 64-bit types and DateTime accept only text,
  // so num("1") fails Int64.
  const MatchCase cases[] = {
      {"integral number as Int32", num("1.0"), "Int32", true},
      {"fraction as Int32", num("1.5"), "Int32", false},
      {"fraction as Double", num("1.5"), "Double", true},
      {"numeric string as Int32", std::string("1"), "Int32", false},
      {"largest int64 text", std::string("9223372036854775807"), "Int64", true},
      {"int64 text one past", std::string("9223372036854775808"), "Int64", false},
      {"small number as Int64", num("1"), "Int64", false},
      {"largest uint64 text", std::string("18446744073709551615"), "UInt64", true},
      {"negative text as UInt64", std::string("-1"), "UInt64", false},
      {"number as UInt64", num("1"), "UInt64", false},
      {"true as Boolean", true, "Boolean", true},
      {"true as Int32", true, "Int32", false},
      {"number as Boolean", num("1"), "Boolean", false},
      {"Enum as Int32", num("2147483647"), "Enum", true},
      {"Enum past Int32", num("2147483648"), "Enum", false},
      {"Enum fraction", num("0.5"), "Enum", false},
      {"unknown type name", num("1"), "Integer", false},
      {"unknown type name for text", std::string("x"), "Text", false},
      {"full timestamp", std::string("2026-12-14T10:00:00.123456789+02:00"), "DateTime", true},
      {"date only", std::string("2026-12-14"), "DateTime", false},
      {"number as DateTime", num("0"), "DateTime", false},
      {"3.5e38 as Float", num("3.5e38"), "Float", false},
      {"3.4e38 as Float", num("3.4e38"), "Float", true},
      {"1e2 as Byte", num("1e2"), "Byte", true},
      {"256 as Byte", num("256"), "Byte", false},
      {"-1 as Byte", num("-1"), "Byte", false},
      {"-128 as SByte", num("-128"), "SByte", true},
      {"-129 as SByte", num("-129"), "SByte", false},
      {"65535 as UInt16", num("65535"), "UInt16", true},
      {"-32769 as Int16", num("-32769"), "Int16", false},
      {"4294967295 as UInt32", num("4294967295"), "UInt32", true},
      {"text as String", std::string("off"), "String", true},
      {"number as String", num("1"), "String", false},
      {"false as String", false, "String", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScalarMatches(c.value, c.type), c.matches) << c.label;
  }
}

struct ConvertFailure {
  const char* label;
  Scalar value;
  TypeId id;
  const char* error;
};

// Each row pins the exact message, so reordering the checks inside ConvertScalar in a way that
// changes which refusal fires shows up here.
TEST(ConvertScalarTest, EachRefusal) {
  // Both ends of the 2^53 bound are tested through native integers. Ids without a name reach
  // integral's default and print as numbers, as none gives "(0)".
  const ConvertFailure cases[] = {
      {"native int64 past 2^53", std::int64_t{9007199254740992}, TypeId::doubleType, "Int64 precision loss"},
      {"native int64 below -2^53", std::int64_t{-9007199254740992}, TypeId::int64, "Int64 precision loss"},
      {"native uint64 past 2^53", std::uint64_t{9007199254740992}, TypeId::uInt64, "UInt64 precision loss"},
      {"1e39 as Float", num("1e39"), TypeId::floatType, "Float overflow"},
      {"1.5 as Int32", num("1.5"), TypeId::int32, "integer value required"},
      {"128 as SByte", num("128"), TypeId::sByte, "value outside supported scalar range (SByte)"},
      {"-1 as UInt64", num("-1"), TypeId::uInt64, "value outside supported scalar range (UInt64)"},
      {"id without a name", num("1"), TypeId::none, "value outside supported scalar range (0)"},
      {"id past the table", num("1"), static_cast<TypeId>(27), "value outside supported scalar range (27)"},
      {"month 13", std::string("2026-13-01"), TypeId::dateTime, "valid DateTime string required"},
      {"timestamp without zone", std::string("2026-12-14T10:00:00"), TypeId::dateTime,
       "valid DateTime string required"},
      {"12a as Int64", std::string("12a"), TypeId::int64,
       "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"uint64 overflow text", std::string("18446744073709551616"), TypeId::uInt64,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"number as Boolean", num("1"), TypeId::boolean, "Boolean value required"},
      {"bool as String", true, TypeId::string, "String value required"},
      {"bool as Double", true, TypeId::doubleType, "finite numeric value required"},
      {"date-time as Int32", time::Instant::fromUnix(0), TypeId::int32, "finite numeric value required"},
      {"NaN text", std::string("NaN"), TypeId::doubleType, "finite numeric value required"},
      {"infinite text", std::string("Inf"), TypeId::doubleType, "finite numeric value required"},
      {"past double range", num("1e400"), TypeId::doubleType, "finite numeric value required"},
      {"hex float", std::string("0x1p4"), TypeId::doubleType, "finite numeric value required"},
      {"sign twice", std::string("+-1"), TypeId::doubleType, "finite numeric value required"},
      {"empty text", std::string(""), TypeId::doubleType, "finite numeric value required"},
      {"native NaN", std::numeric_limits<double>::quiet_NaN(), TypeId::doubleType,
       "finite numeric value required"},
  };
  for (const auto& c : cases) {
    auto r = ConvertScalar(c.value, c.id);
    // ASSERT stops at the first unexpected success, before error() would be read from a value
    // holding no error.
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().text(), c.error) << c.label;
  }
}

// Results are compared as variants, so both the value and the exact alternative must match: 200 as
// Byte must come back as uint8_t, not another width.
TEST(ConvertScalarTest, TypedValues) {
  EXPECT_EQ(ConvertScalar(num("200"), TypeId::byte), Scalar(std::uint8_t{200}));
  // "-5e0" shows exponent text reaching an integer type once its value is whole.
  EXPECT_EQ(ConvertScalar(num("-5e0"), TypeId::int16), Scalar(std::int16_t{-5}));
  EXPECT_EQ(ConvertScalar(std::int64_t{9007199254740991}, TypeId::int64),
            Scalar(std::int64_t{9007199254740991}));
  EXPECT_EQ(ConvertScalar(std::uint32_t{7}, TypeId::uInt32), Scalar(std::uint32_t{7}));
  // INT64_MIN is reachable only through text; as a Number it would fail the 2^53 bound.
  EXPECT_EQ(ConvertScalar(std::string("-9223372036854775808"), TypeId::int64),
            Scalar(std::int64_t{INT64_MIN}));
  EXPECT_EQ(ConvertScalar(std::string("+1.5"), TypeId::doubleType), Scalar(1.5));
  // The value passes through a double before the cast to float and must still equal the literal
  // 0.1F.
  EXPECT_EQ(ConvertScalar(num("0.1"), TypeId::floatType), Scalar(0.1F));
  EXPECT_EQ(ConvertScalar(2.5F, TypeId::doubleType), Scalar(2.5));
  // "1e-400" reads as 0 through the strtod path, which is a whole number, so it fits Int32.
  EXPECT_EQ(ConvertScalar(num("1e-400"), TypeId::int32), Scalar(std::int32_t{0}));
  auto t = time::Instant::fromUnix(1700000000, 5);
  // An Instant that is already the target kind passes to DateTime unchanged.
  EXPECT_EQ(ConvertScalar(t, TypeId::dateTime), Scalar(t));
  auto parsed = ConvertScalar(std::string("2026-12-14T10:00:00.5+01:00"), TypeId::dateTime);
  ASSERT_TRUE(parsed.has_value());
  // The offset is folded in: 10:00 at +01:00 equals 09:00 UTC, and the half second is kept.
  EXPECT_EQ(std::get<time::Instant>(*parsed), *time::parseRfc3339("2026-12-14T09:00:00.5Z"));
}

}  // namespace
}  // namespace zorv::opcua
