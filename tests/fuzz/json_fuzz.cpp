// The JSON readers over one record that uses every kind of member: the strict
// reader accepts only what the syntax check accepts, and whatever either
// reader accepts encodes to a text that strict decoding turns back into the
// same text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

struct Inner {
  std::string name;
  std::int64_t count = 0;
  std::optional<bool> flag;
};

constexpr auto jsonFields(json::Tag<Inner>) {
  using namespace json;
  return record<Inner>("Inner", field("name", &Inner::name), field("count", &Inner::count, omitEmpty),
                       field("flag", &Inner::flag, omitEmpty));
}

struct Base {
  std::string id;
};

constexpr auto jsonFields(json::Tag<Base>) {
  using namespace json;
  return record<Base>("Base", field("id", &Base::id, omitEmpty));
}

struct Doc {
  std::string text;
  bool on = false;
  std::int64_t wide = 0;
  std::uint32_t unsigned32 = 0;
  int narrow = 0;
  std::uint8_t small = 0;
  double real = 0;
  std::vector<std::string> list;
  std::map<std::string, std::int64_t> counts;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  json::RawJSON raw;
  json::Bytes blob;
  std::optional<std::vector<std::string>> maybe;
  std::optional<std::string> note;
  Base base;
};

constexpr auto jsonFields(json::Tag<Doc>) {
  using namespace json;
  return record<Doc>(
      "Doc", field("text", &Doc::text), field("on", &Doc::on, omitEmpty), field("wide", &Doc::wide),
      field("unsigned32", &Doc::unsigned32, omitEmpty), field("narrow", &Doc::narrow, omitEmpty),
      field("small", &Doc::small, omitEmpty), field("real", &Doc::real), field("list", &Doc::list, omitEmpty),
      field("counts", &Doc::counts, omitEmpty), field("inner", &Doc::inner, omitEmpty),
      field("inners", &Doc::inners), field("raw", &Doc::raw, omitEmpty), field("blob", &Doc::blob, omitEmpty),
      field("maybe", &Doc::maybe), field("note", &Doc::note, omitEmptyValue), embed(&Doc::base));
}

// encode -> decodeStrict -> encode gives the same text.
void requireFixedPoint(const Doc& doc) {
  std::string first = json::encode(doc);
  Doc again;
  ZORV_FUZZ_REQUIRE(json::decodeStrict(first, again));
  ZORV_FUZZ_REQUIRE(json::encode(again) == first);
  Doc indented;
  ZORV_FUZZ_REQUIRE(json::decodeStrict(json::encode(doc, true), indented));
  ZORV_FUZZ_REQUIRE(json::encode(indented) == first);
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  std::string_view input = fuzz::text(data, size);

  fuzz::Doc strict;
  bool strictOk = json::decodeStrict(input, strict).has_value();
  bool valid = json::checkValid(input).has_value();
  if (strictOk) {
    ZORV_FUZZ_REQUIRE(valid);
    fuzz::requireFixedPoint(strict);
  }

  fuzz::Doc plain;
  if (json::decodePlain(input, plain)) {
    fuzz::requireFixedPoint(plain);
    // What the strict reader takes, the plain reader reads the same.
    if (strictOk) ZORV_FUZZ_REQUIRE(json::encode(plain) == json::encode(strict));
  } else {
    ZORV_FUZZ_REQUIRE(!strictOk);
  }

  auto raw = json::RawJSON::parse(input);
  ZORV_FUZZ_REQUIRE(raw.has_value() == valid);
  return 0;
}
