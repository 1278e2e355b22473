#pragma once

// The conversion of a JSON scalar into a value of an OPC UA built-in type,
// which proves that a held command's OFF value fits its node's data type.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/time/time.hpp"

namespace zorv::opcua {

// Built-in type ids of the OPC UA binary encoding.
enum class TypeId : std::uint32_t {
  none = 0,
  boolean = 1,
  sByte = 2,
  byte = 3,
  int16 = 4,
  uInt16 = 5,
  int32 = 6,
  uInt32 = 7,
  int64 = 8,
  uInt64 = 9,
  floatType = 10,
  doubleType = 11,
  string = 12,
  dateTime = 13,
};

// The id of a built-in type name ("Enum" converts as Int32); TypeId::none
// for any other name, which no value satisfies.
TypeId typeIdOf(std::string_view name);

// A JSON number kept as its decimal text, so that no precision is lost
// before the target type is known.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

using Scalar =
    std::variant<bool, std::string, Number, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                 std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double, time::Instant>;

// Whether `value` converts to the type named `typeName`. 64-bit integers and
// date-times must travel as strings, and strings fit only those and String.
bool ScalarMatches(const Scalar& value, std::string_view typeName);

// `value` as the type `id`: bool, std::string, time::Instant, float, double
// or the integer of the type's width and sign.
Result<Scalar> ConvertScalar(const Scalar& value, TypeId id);

}  // namespace zorv::opcua
