/*
 * Checks the writer's output byte for byte. The tests cover the string escapes, float64 against
 * formatFloat on the same kinds of values, integers past the exact range of a double, indented
 * layout with raw JSON nested inside, how raw compacts its input, and the order in which a Value
 * object writes its keys.
 */
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace zorv::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"a\xff", R"("a\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escaped(in), want) << "input: " << in;
}

std::string jsonFloat(double v) {
  Writer w;
  w.float64(v);
  return w.take();
}

// 9007199254740993 has no exact double, so the nearest one, 2^53, prints as ...992. Large values
// print in fixed form padded with zeros up to 1e21.
TEST(JsonWriter, Floats) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(jsonFloat(in), want) << "value: " << in;
}

// The same kinds of values as above but through formatFloat: exponent form starts at 1e+06 and the
// exponent has at least two digits.
TEST(JsonWriter, FloatAsText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {123456.5, "123456.5"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatFloat(in), want) << "value: " << in;
}

// The integer calls print exactly past 2^53, where float64 would round.
TEST(JsonWriter, IntegersExact) {
  Writer w;
  w.beginArray();
  w.int64(std::numeric_limits<std::int64_t>::min());
  w.uint64(std::numeric_limits<std::uint64_t>::max());
  w.int64(9007199254740993);
  w.endArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,18446744073709551615,9007199254740993]");
}

// Empty containers stay on one line. The raw value is re-indented to the writer's depth instead of
// keeping its own spacing.
TEST(JsonWriter, IndentedLayout) {
  Writer w(true);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.int64(1);
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("b");
  w.beginArray();
  w.endArray();
  w.key("c");
  w.raw(R"({ "x" : [1, {"y":null}] })");
  w.endObject();
  EXPECT_EQ(w.str(), R"({
  "a": [
    1,
    {}
  ],
  "b": [],
  "c": {
    "x": [
      1,
      {
        "y": null
      }
    ]
  }
})");
}

TEST(JsonWriter, RawIsCompactedWithTheWriterEscapes) {
  Writer w;
  w.raw(" {\"b\" : [1, 2.50, true],\n \"a<\":\"<x>\\u0041\xe2\x80\xa8\xff\"} ");
  // Escapes already present and other bytes stay as they were.
  EXPECT_EQ(w.str(), "{\"b\":[1,2.50,true],\"a\\u003c\":\"\\u003cx\\u003e\\u0041\\u2028\xff\"}");
}

// Keys come out sorted by byte value: "Z" (0x5a) before "a", and the two-byte "é" (0xc3...) last.
// The RawJSON member is compacted.
TEST(JsonValue, ObjectsWriteKeysInByteOrder) {
  const Value doc = Value::Object{
      {"b", Value::Array{1, -2, std::uint64_t{18446744073709551615u}, 1.5, nullptr, true}},
      {"a", "text"},
      {"\xc3\xa9", Value::Object{}},
      {"Z", *RawJSON::parse(R"( {"k" : 1} )")},
  };
  EXPECT_EQ(
      encode(doc),
      "{\"Z\":{\"k\":1},\"a\":\"text\",\"b\":[1,-2,18446744073709551615,1.5,null,true],\"\xc3\xa9\":{}}");
}

}  // namespace
}  // namespace zorv::json
