#pragma once

// A small value type for documents assembled from key-value pairs rather
// than declared as records. Objects write their keys in ascending byte order.
//
//   json::Value doc = json::Value::Object{{"name", "a"}, {"size", 3}, {"tags", json::Value::Array{"x"}}};
//   std::string text = json::encode(doc);

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"

namespace zorv::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires std::integral<I> &&(!std::same_as<I, bool>)&&std::is_signed_v<I> Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
  requires std::integral<I> &&(!std::same_as<I, bool>)&&std::is_unsigned_v<I> Value(I i)
      : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(RawJSON r) : v_(std::move(r)) {}

  [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  void write(Writer& w) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, RawJSON>
      v_;
};

// Values are written only; reading one refuses every kind.
template <>
struct Codec<Value> {
  static constexpr std::string_view typeName = "interface {}";
  static void write(Writer& w, const Value& v) { v.write(w); }
  static Status read(TokenKind, std::string_view, Value&) { return fail(ErrWrongKind()); }
  static bool isEmpty(const Value& v) { return v.isNull(); }
};

}  // namespace zorv::json
