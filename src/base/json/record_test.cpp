/*
 * Tests a JSON record layer in which each struct lists its members through a jsonFields overload
 * that builds record<T>(name, field..., embed...), and encode, decodeStrict and decodePlain are
 * checked against hand-written text and exact error strings. Strict reading refuses duplicate
 * keys, unknown members, trailing content and numbers that do not fit. Plain reading matches keys
 * exactly and then by case folding, takes the last repeated key, and is tuned through
 * PlainOptions. Decode hooks and a Codec specialization show how a type takes over its own reading
 * or writing.
 */
#include "base/json/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::json::testing {
namespace {

// With n marked omitEmpty, a zero n is dropped when writing, so {"p",0} is written as {"id":"p"}.
struct Inner {
  std::string id;
  std::int64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The record name given here is the one used in error paths, and the field order is the order in
// which members are written.
constexpr auto jsonFields(Tag<Inner>) {
  return record<Inner>("Inner", field("id", &Inner::id), field("n", &Inner::n, omitEmpty));
}

// Embedded into Everything, its "kind" member is written flat at the end of the outer object
// rather than under a key of its own.
struct Base {
  std::string kind;
  friend bool operator==(const Base&, const Base&) = default;
};
constexpr auto jsonFields(Tag<Base>) { return record<Base>("Base", field("kind", &Base::kind)); }

// Holds one member of each supported kind. The tests show count (Int) taking the whole signed
// 64-bit range while its errors still name the type int.
struct Everything {
  std::string name;
  bool flag = false;
  Int count = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<bool> maybe;
  std::optional<Inner> child;
  Inner inner;
  std::vector<Inner> items;
  std::optional<std::vector<std::string>> roles;
  RawJSON extra;
  Bytes blob;
  std::string note;
  Base base;
  friend bool operator==(const Everything&, const Everything&) = default;
};
// child, items and note are omitEmpty, so they are the only members missing from kZero. embed
// comes last, which puts "kind" last in the output.
constexpr auto jsonFields(Tag<Everything>) {
  using E = Everything;
  return record<E>("Everything", field("name", &E::name), field("flag", &E::flag), field("count", &E::count),
                   field("u32", &E::u32), field("i64", &E::i64), field("u64", &E::u64), field("i8", &E::i8),
                   field("ratio", &E::ratio), field("tags", &E::tags), field("labels", &E::labels),
                   field("maybe", &E::maybe), field("child", &E::child, omitEmpty), field("inner", &E::inner),
                   field("items", &E::items, omitEmpty), field("roles", &E::roles), field("extra", &E::extra),
                   field("blob", &E::blob), field("note", &E::note, omitEmpty), embed(&E::base));
}

// Turns a Status into empty text on success, so ASSERT_EQ against "" prints the real error message
// when a check fails.
std::string errorOf(const Status& st) { return st ? "" : st.error().text(); }

// The zero record, written by hand from the rules: required members always,
// an absent optional as null, an absent raw member as null.
constexpr std::string_view kZero =
    R"({"name":"","flag":false,"count":0,"u32":0,"i64":0,"u64":0,"i8":0,"ratio":0,"tags":[],"labels":{},)"
    R"("maybe":null,"inner":{"id":""},"roles":null,"extra":null,"blob":"","kind":""})";

// inner is always written, but its zero n is dropped by Inner's own omitEmpty, which gives
// {"id":""}.
TEST(JsonRecord, ZeroRecordGolden) { EXPECT_EQ(encode(Everything{}), kZero); }

TEST(JsonRecord, RoundTripOfEveryFieldKind) {
  Everything e;
  e.name = "a<b>";
  e.flag = true;
  e.count = -7;
  // Each integer is set to a limit of its width so that writing and reading are tested at the
  // edges: uint32 max, int64 min, uint64 max and int8 min.
  e.u32 = 4294967295u;
  e.i64 = -9223372036854775807 - 1;
  e.u64 = 18446744073709551615u;
  e.i8 = -128;
  e.ratio = 0.25;
  e.tags = {"x", "y"};
  // std::map orders its keys, so "a" is written before "z" whatever the insertion order.
  e.labels = {{"z", "1"}, {"a", "2"}};
  e.maybe = false;
  e.child = Inner{};
  e.inner = {"in", 3};
  e.items = {{"p", 0}, {"q", 1}};
  // An engaged optional holding an empty vector is written as [] rather than null.
  e.roles = std::vector<std::string>{};
  // The source text has spaces; the expected output shows that encode writes the raw value
  // compactly as {"k":[1,2]}.
  e.extra = *RawJSON::parse(R"( {"k" : [1, 2]} )");
  // Bytes are written as standard base64, so these six bytes become eight characters.
  e.blob = {0, 1, 2, 253, 254, 255};
  e.note = "n";
  e.base.kind = "k";
  const std::string want =
      R"({"name":"a\u003cb\u003e","flag":true,"count":-7,"u32":4294967295,"i64":-9223372036854775808,)"
      R"("u64":18446744073709551615,"i8":-128,"ratio":0.25,"tags":["x","y"],"labels":{"a":"2","z":"1"},)"
      R"("maybe":false,"child":{"id":""},"inner":{"id":"in","n":3},"items":[{"id":"p"},{"id":"q","n":1}],)"
      R"("roles":[],"extra":{"k":[1,2]},"blob":"AAEC/f7/","note":"n","kind":"k"})";
  const std::string text = encode(e);
  EXPECT_EQ(text, want);

  Everything back;
  ASSERT_EQ(errorOf(decodeStrict(text, back)), "");
  // After reading, the raw member holds compacted bytes rather than the spaced text it was built
  // from, so it is reset before the whole struct is compared.
  EXPECT_EQ(back.extra.bytes(), R"({"k":[1,2]})");
  back.extra = e.extra;
  EXPECT_EQ(back, e);

  Everything plain;
  ASSERT_EQ(errorOf(decodePlain(text, plain)), "");
  // Same reset as above, because plain reading also holds the compacted raw text.
  plain.extra = e.extra;
  EXPECT_EQ(plain, e);

  Everything zero;
  ASSERT_EQ(errorOf(decodeStrict(kZero, zero)), "");
  // A raw member keeps the null it was given; it is written back the same.
  EXPECT_EQ(zero.extra.bytes(), "null");
  // Reading kZero and writing it again gives identical text, null raw member included.
  EXPECT_EQ(encode(zero), kZero);
  // A RawJSON holding "null" does not compare equal to a default one, so it is cleared before
  // comparing with the zero record.
  zero.extra = RawJSON();
  EXPECT_EQ(zero, Everything{});
}

// Both members are omitEmpty, so Flags{} is written as {}.
struct Flags {
  bool on = false;
  std::string tag;
};
constexpr auto jsonFields(Tag<Flags>) {
  return record<Flags>("Flags", field("on", &Flags::on, omitEmpty), field("tag", &Flags::tag, omitEmpty));
}

// Pairs omitEmpty and plain members of optional, vector, map and integer kinds so their writing
// can be contrasted.
struct Options {
  std::optional<Flags> left;
  std::optional<Flags> nulled;
  std::optional<bool> maybe;
  std::optional<std::vector<int>> list;
  std::vector<int> plainList;
  std::map<std::string, int> counts;
  std::int64_t zero = 0;
};
constexpr auto jsonFields(Tag<Options>) {
  using O = Options;
  return record<O>("Options", field("left", &O::left, omitEmpty), field("nulled", &O::nulled),
                   field("maybe", &O::maybe, omitEmpty), field("list", &O::list),
                   field("plainList", &O::plainList, omitEmpty), field("counts", &O::counts, omitEmpty),
                   field("zero", &O::zero, omitEmpty));
}

TEST(JsonRecord, OptionGoldens) {
  Options o;
  // Without omitEmpty an absent optional is written as null; with it, absent optionals, empty
  // containers and a zero integer are all dropped.
  EXPECT_EQ(encode(o), R"({"nulled":null,"list":null})");
  o.left = Flags{};
  o.nulled = Flags{};
  o.maybe = false;
  o.list = std::vector<int>{};
  // An engaged optional is written even under omitEmpty when its contents are empty or false, as
  // "left":{} and "maybe":false show.
  EXPECT_EQ(encode(o), R"({"left":{},"nulled":{},"maybe":false,"list":[]})");
  o.plainList = {1};
  o.counts = {{"b", 2}, {"a", 1}};
  o.zero = -1;
  o.left->on = true;
  // The second argument asks for indented output: two spaces per level, a space after each colon,
  // and one array element per line.
  EXPECT_EQ(encode(o, true), R"({
  "left": {
    "on": true
  },
  "nulled": {},
  "maybe": false,
  "list": [],
  "plainList": [
    1
  ],
  "counts": {
    "a": 1,
    "b": 2
  },
  "zero": -1
})");

  Options back;
  // A key that is absent leaves its optional empty, while a present empty object, false or []
  // leaves it engaged.
  ASSERT_EQ(errorOf(decodeStrict(R"({"left":{},"maybe":false,"list":[]})", back)), "");
  EXPECT_TRUE(back.left.has_value());
  EXPECT_FALSE(back.nulled.has_value());
  EXPECT_EQ(back.maybe, std::optional<bool>(false));
  EXPECT_EQ(back.list, std::optional<std::vector<int>>(std::vector<int>{}));
}

// One input and the exact error text expected, with empty text meaning success.
struct RecordCase {
  std::string input;
  std::string want;
};

TEST(JsonStrict, Refusals) {
  const std::vector<RecordCase> cases = {
      {"", "EOF"},
      {R"({"name":)", "EOF"},
      {R"({"name":"a)", "unexpected EOF"},
      {R"({"name":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"name":"a","name":"b"})", "duplicate JSON property"},
      {R"({"items":[{"id":"a"},{"id":"b","id":"c"}]})", "duplicate JSON property"},
      {R"({"zzz":1,"name":"a","name":"b"})", "duplicate JSON property"},
      {R"({"name":"a","zzz":1})", "json: unknown field \"zzz\""},
      {R"({"Name":"a"})", "json: unknown field \"Name\""},
      {R"({"inner":{"id":"x","q":1}})", "json: unknown field \"q\""},
      {R"({"items":[{"id":"a"},{"x\u0041":1}]})", "json: unknown field \"xA\""},
      {R"({"child":{"n":1,"z":{}}})", "json: unknown field \"z\""},
      {R"({"a\"b\n\u00a0\u00e9":1})", R"(json: unknown field "a\"b\n\u00a0é")"},
      {R"({} x)", "trailing JSON content"},
      {R"({}{})", "trailing JSON content"},
      {R"({} ])", "trailing JSON content"},
      {R"({"count":1.0})", "json: cannot unmarshal number into Everything.count of type int"},
      {R"({"count":1e0})", "json: cannot unmarshal number into Everything.count of type int"},
      {R"({"count":9223372036854775808})", "json: cannot unmarshal number into Everything.count of type int"},
      {R"({"count":-9223372036854775809})",
       "json: cannot unmarshal number into Everything.count of type int"},
      {R"({"u32":-1})", "json: cannot unmarshal number into Everything.u32 of type uint32"},
      {R"({"u32":4294967296})", "json: cannot unmarshal number into Everything.u32 of type uint32"},
      {R"({"i64":9223372036854775808})", "json: cannot unmarshal number into Everything.i64 of type int64"},
      {R"({"u64":18446744073709551616})", "json: cannot unmarshal number into Everything.u64 of type uint64"},
      {R"({"i8":128})", "json: cannot unmarshal number into Everything.i8 of type int8"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number into Everything.ratio of type float64"},
      {R"({"name":1})", "json: cannot unmarshal number into Everything.name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Everything.flag of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into Everything.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Everything.tags of type string"},
      {R"({"labels":[]})", "json: cannot unmarshal array into Everything.labels of type map[string]string"},
      {R"({"labels":{"k":true}})", "json: cannot unmarshal bool into Everything.labels.k of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into Everything.inner of type Inner"},
      {R"({"inner":{"n":"1"}})", "json: cannot unmarshal string into Everything.inner.n of type int64"},
      {R"({"items":[{"n":{}}]})", "json: cannot unmarshal object into Everything.items.n of type int64"},
      {R"({"maybe":0})", "json: cannot unmarshal number into Everything.maybe of type bool"},
      {R"({"blob":"!!"})", "json: cannot unmarshal string into Everything.blob of type []uint8"},
      {R"({"kind":7})", "json: cannot unmarshal number into Everything.kind of type string"},
      {"[]", "json: cannot unmarshal array into value of type Everything"},
      {"\"x\"", "json: cannot unmarshal string into value of type Everything"},
  };
  // Each case uses a fresh Everything, so no state carries from one input to the next.
  for (const auto& c : cases) {
    Everything e;
    EXPECT_EQ(errorOf(decodeStrict(c.input, e)), c.want) << "input: " << c.input;
  }
  // Only a member declared 32 bits wide is; its name says so.
  Options o;
  // plainList holds int, which is 32 bits wide, so 2147483648 is refused here while count accepts
  // it.
  EXPECT_EQ(errorOf(decodeStrict(R"({"plainList":[2147483648]})", o)),
            "json: cannot unmarshal number into Options.plainList of type int32");
}

// Top-level null, null members, -0, 1e-400 and equal keys in separate objects are all accepted by
// the strict reader.
TEST(JsonStrict, Acceptances) {
  const std::vector<std::string> inputs = {
      "{}\n",
      " null ",
      R"({"i64":-9223372036854775808,"u64":18446744073709551615,"ratio":1e-400,"count":-0})",
      R"({"count":2147483648})",
      R"({"count":9223372036854775807})",
      R"({"count":-9223372036854775808})",
      R"({"items":[{"id":"a"},{"id":"a"}],"inner":{"id":"a"},"child":{"id":"a"}})",
      R"({"name":null,"tags":null,"maybe":null,"inner":null,"labels":null,"extra":null})",
  };
  for (const auto& in : inputs) {
    Everything e;
    EXPECT_EQ(errorOf(decodeStrict(in, e)), "") << "input: " << in;
  }
  Everything e;
  // A raw member given null keeps the four bytes "null" instead of staying empty.
  ASSERT_TRUE(decodeStrict(R"({"extra":null,"tags":["a"]})", e));
  EXPECT_EQ(e.extra.bytes(), "null");
  EXPECT_EQ(e.tags, std::vector<std::string>{"a"});
}

// The byte 0xff and each lone surrogate become U+FFFD, a proper surrogate pair becomes one
// four-byte character, and both readers agree.
TEST(JsonReaders, InvalidUtf8AndLoneSurrogatesReadAsReplacement) {
  const std::string in =
      "{\"name\":\"a\xff"
      R"(b\ud800c\udc00\ud83d\ude00\u00e9")"
      "}";
  const std::string want =
      "a\xef\xbf\xbd"
      "b\xef\xbf\xbd"
      "c\xef\xbf\xbd\xf0\x9f\x98\x80\xc3\xa9";
  Everything strict;
  ASSERT_TRUE(decodeStrict(in, strict));
  EXPECT_EQ(strict.name, want);
  Everything plain;
  ASSERT_TRUE(decodePlain(in, plain));
  EXPECT_EQ(plain.name, want);
}

struct Cased {
  std::string lower;
  std::string upper;
};
constexpr auto jsonFields(Tag<Cased>) {
  return record<Cased>("Cased", field("v", &Cased::lower), field("V", &Cased::upper));
}

// Keys that differ only by case, including non-ASCII letters that fold, still reach name, tags and
// the embedded kind. "Zzz" matches nothing and is ignored.
TEST(JsonPlain, KeysMatchExactlyThenByCaseFolding) {
  Everything e;
  ASSERT_TRUE(decodePlain("{\"NAME\":\"n\",\"tag\xc5\xbf\":[\"t\"],\"\xe2\x84\xaaind\":\"k\",\"Zzz\":1}", e));
  EXPECT_EQ(e.name, "n");
  EXPECT_EQ(e.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(e.base.kind, "k");

  // An exact match wins over folding, so "V" and "v" each fill their own member rather than both
  // landing in the first.
  Cased c;
  ASSERT_TRUE(decodePlain(R"({"V":"up","v":"low"})", c));
  EXPECT_EQ(c.upper, "up");
  EXPECT_EQ(c.lower, "low");
}

// A repeated key decodes into the same member again: strings and vectors are replaced, but records
// and maps merge. Here inner keeps id "i" from the first value and takes n 2 from the second, and
// labels keeps "a" while "b" is overwritten.
TEST(JsonPlain, RepeatedKeysDecodeAgainIntoTheSameMember) {
  Everything e;
  ASSERT_TRUE(
      decodePlain(R"({"name":"a","name":"b","tags":["x","y"],"tags":["z"],)"
                  R"("inner":{"id":"i"},"inner":{"n":2},"labels":{"a":"1","b":"1"},"labels":{"b":"2"},)"
                  R"("child":{"id":"c"},"child":{"n":5}})",
                  e));
  EXPECT_EQ(e.name, "b");
  EXPECT_EQ(e.tags, std::vector<std::string>{"z"});
  EXPECT_EQ(e.inner, (Inner{"i", 2}));
  EXPECT_EQ(e.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(e.child, (Inner{"c", 5}));
}

// In plain reading, null leaves strings and records as they were, empties vectors, maps and bytes,
// and clears optionals. A whole-document null changes nothing.
TEST(JsonPlain, NullLeavesRecordsAndScalarsAndEmptiesCollections) {
  Everything e;
  e.name = "keep";
  e.inner = {"keep", 1};
  e.tags = {"gone"};
  e.labels = {{"gone", "x"}};
  e.maybe = true;
  e.blob = {1};
  ASSERT_TRUE(
      decodePlain(R"({"name":null,"inner":null,"tags":null,"labels":null,"maybe":null,"blob":null})", e));
  EXPECT_EQ(e.name, "keep");
  EXPECT_EQ(e.inner, (Inner{"keep", 1}));
  EXPECT_TRUE(e.tags.empty());
  EXPECT_TRUE(e.labels.empty());
  EXPECT_FALSE(e.maybe.has_value());
  EXPECT_TRUE(e.blob.empty());

  Everything whole;
  whole.name = "keep";
  ASSERT_TRUE(decodePlain("null", whole));
  EXPECT_EQ(whole.name, "keep");
}

// By default plain reading ignores unknown keys and any trailing text. refuseUnknown still folds
// case and allows repeats. onlySpaceAfter supplies the message used when something other than
// white space follows. Plain end-of-input errors read "unexpected end of JSON input", not the
// strict "EOF".
TEST(JsonPlain, Switches) {
  const PlainOptions refuse = PlainOptions().refuseUnknown();
  const PlainOptions trailing = PlainOptions().onlySpaceAfter("trailing native metadata");
  struct PlainCase {
    std::string input;
    PlainOptions options;
    std::string want;
  };
  const std::vector<PlainCase> cases = {
      {R"({"zzz":{"deep":[1]},"name":"a"})", {}, ""},
      {R"({"zzz":1})", refuse, "json: unknown field \"zzz\""},
      {R"({"inner":{"zzz":1}})", refuse, "json: unknown field \"zzz\""},
      {R"({"NAME":"a"})", refuse, ""},
      {R"({} garbage)", {}, ""},
      {"{} \n\t", trailing, ""},
      {R"({} x)", trailing, "trailing native metadata"},
      {R"({}{})", trailing, "trailing native metadata"},
      {"", {}, "unexpected end of JSON input"},
      {R"({"name":"a")", trailing, "unexpected end of JSON input"},
      {R"({"name":"a)", {}, "unexpected end of JSON input"},
      {R"({"name" 1})", {}, "invalid character '1' after object key"},
      {R"({"name":"a","name":"b"})", refuse, ""},
      {R"({"count":1.5})", {}, "json: cannot unmarshal number into Everything.count of type int"},
  };
  for (const auto& c : cases) {
    Everything e;
    EXPECT_EQ(errorOf(decodePlain(c.input, e, c.options)), c.want) << "input: " << c.input;
  }
}

// A raw member is kept as read and decoded again later, perhaps by a reader
// that takes the first of two keys: its own duplicates are refused unless
// the caller keeps them, while the plain record around it still takes the
// last of its repeated members.
TEST(JsonPlain, RawMemberHoldingADuplicateKeyRefused) {
  // extra is the raw text expected in Everything.extra when want is empty.
  struct RawCase {
    std::string input;
    std::string want;
    std::string extra;
  };
  // Duplicates inside a raw value are found after unescaping and at any depth. Equal keys in
  // sibling objects, or keys that differ by case, are not duplicates. A repeated raw member is
  // replaced whole, and a string is kept with its quotes.
  const std::vector<RawCase> cases = {
      {R"({"extra":{"k":1,"k":2}})", "duplicate JSON property", ""},
      {R"({"extra":{"k":1,"\u006b":2}})", "duplicate JSON property", ""},
      {R"({"extra":{"a":[{"k":1,"k":1}]}})", "duplicate JSON property", ""},
      {R"({"extra":[{"k":1},{"k":1}]})", "", R"([{"k":1},{"k":1}])"},
      {R"({"extra":{"k":1,"K":2}})", "", R"({"k":1,"K":2})"},
      {R"({"extra":{"k":1},"extra":{"k":2}})", "", R"({"k":2})"},
      {R"({"extra":"k"})", "", R"("k")"},
  };
  for (const auto& c : cases) {
    Everything e;
    EXPECT_EQ(errorOf(decodePlain(c.input, e)), c.want) << "input: " << c.input;
    if (c.want.empty()) {
      EXPECT_EQ(e.extra.bytes(), c.extra) << "input: " << c.input;
    }
  }
  std::map<std::string, RawJSON> members;
  // The same refusal applies when raw values are map entries rather than record members.
  EXPECT_EQ(errorOf(decodePlain(R"({"a":{},"b":{"x":1,"x":1}})", members)), "duplicate JSON property");

  // For a caller that walks the raw text with a refusal of its own.
  Everything kept;
  // keepRawDuplicates stores the raw text exactly as read, repeated key included.
  ASSERT_TRUE(decodePlain(R"({"extra":{"k":1,"k":2}})", kept, PlainOptions().keepRawDuplicates()));
  EXPECT_EQ(kept.extra.bytes(), R"({"k":1,"k":2})");
}

// A status that checks its own raw members, as a reply type must do
// wherever it is read.
struct Gated {
  // Filled by the hook only after the gate check passes.
  std::string state;
  bool started = false;
};
// Declared ahead because jsonFields below names the hook before its body appears.
Status decodeGated(std::string_view raw, Gated& out);
// withDecodeHook makes reading Gated run decodeGated in place of the generated member reader,
// wherever Gated appears.
constexpr auto jsonFields(Tag<Gated>) {
  return record<Gated>("Gated", field("state", &Gated::state), field("started", &Gated::started))
      .withDecodeHook(&decodeGated);
}

// Reads the typed members first, so a wrong kind such as "started":"false" reports the type error.
// It then reads the same text as a map of raw members to demand that "started" is literally true
// or false. The tests show that the outer strict pass still refuses duplicates and unknown keys at
// the Parent level, while the plain read here accepts the extra key inside status.
Status decodeGated(std::string_view raw, Gated& out) {
  Gated g;
  // ignoreOwnHook makes this call decode the members instead of entering this hook again.
  ZORV_TRY(decodePlain(raw, g, PlainOptions().ignoreOwnHook()));
  std::map<std::string, RawJSON> members;
  ZORV_TRY(decodePlain(raw, members));
  const auto it = members.find("started");
  // The map lookup is exact, so "Started", which case folding would accept, still fails the gate,
  // as do a null or missing value.
  if (it == members.end() || (it->second.bytes() != "true" && it->second.bytes() != "false")) {
    return fail("explicit gate required");
  }
  // out is written only after both checks pass, so a refusal leaves the caller's value untouched.
  out = g;
  return ok();
}

struct Parent {
  std::string name;
  Gated status;
  std::vector<Gated> history;
};
constexpr auto jsonFields(Tag<Parent>) {
  return record<Parent>("Parent", field("name", &Parent::name), field("status", &Parent::status),
                        field("history", &Parent::history));
}

// The hook runs for a nested member, for each vector element, for a null member and at top level.
TEST(JsonHook, RunsWhereverTheTypeIsDecoded) {
  const std::vector<RecordCase> cases = {
      {R"({"status":{"state":"s","started":true,"extra":1}})", ""},
      {R"({"status":{"state":"s","Started":false}})", "explicit gate required"},
      {R"({"status":{"state":"s","started":"false"}})",
       "json: cannot unmarshal string into Gated.started of type bool"},
      {R"({"status":{"state":"s","started":null}})", "explicit gate required"},
      {R"({"status":{"state":"s"}})", "explicit gate required"},
      {R"({"status":null})", "explicit gate required"},
      {R"({"history":[{"started":true},{"started":1}]})",
       "json: cannot unmarshal number into Gated.started of type bool"},
      {R"({"history":[{"started":true},{"state":"s"}]})", "explicit gate required"},
      {R"({"status":{"started":true,"started":true}})", "duplicate JSON property"},
      {R"({"status":{"started":true},"other":1})", "json: unknown field \"other\""},
  };
  for (const auto& c : cases) {
    Parent p;
    EXPECT_EQ(errorOf(decodeStrict(c.input, p)), c.want) << "input: " << c.input;
  }
  Parent p;
  ASSERT_TRUE(decodeStrict(R"({"status":{"state":"s","started":true}})", p));
  EXPECT_EQ(p.status.state, "s");
  EXPECT_TRUE(p.status.started);
  Gated top;
  EXPECT_EQ(errorOf(decodeStrict(R"({"state":"s"})", top)), "explicit gate required");
}

// A reply whose hook sees the member's raw bytes, null included, and a raw
// member that must tell null apart from absence.
struct Answer {
  std::string state;
  bool wasNull = false;
};
// The hook receives the member's raw text, so a literal null can be seen and recorded; other input
// is read normally.
Status decodeAnswer(std::string_view raw, Answer& out) {
  if (raw == "null") {
    out = Answer{"", true};
    return ok();
  }
  return decodePlain(raw, out, PlainOptions().ignoreOwnHook());
}
// state is omitEmpty, so an Answer with empty state is written as {}.
constexpr auto jsonFields(Tag<Answer>) {
  return record<Answer>("Answer", field("state", &Answer::state, omitEmpty)).withDecodeHook(&decodeAnswer);
}
// detail is omitEmpty, yet a raw null that was read is still written back, while an absent one is
// dropped.
struct Carrier {
  Answer answer;
  RawJSON detail;
};
constexpr auto jsonFields(Tag<Carrier>) {
  return record<Carrier>("Carrier", field("answer", &Carrier::answer),
                         field("detail", &Carrier::detail, omitEmpty));
}

// The first row shows the hook does not run when answer is absent. The last row shows the raw text
// kept as read ("[ 1 ]") but written compactly.
TEST(JsonNull, HookRunsOnNullAndRawNullStaysPresent) {
  struct Row {
    std::string input;
    bool hookSawNull;
    std::string detail;
    std::string written;
  };
  for (const Row& r : {
           Row{R"({})", false, "", R"({"answer":{}})"},
           Row{R"({"detail":null})", false, "null", R"({"answer":{},"detail":null})"},
           Row{R"({"answer":null,"detail":null})", true, "null", R"({"answer":{},"detail":null})"},
           Row{R"({"answer":{"state":"s"},"detail":[ 1 ]})", false, "[ 1 ]",
               R"({"answer":{"state":"s"},"detail":[1]})"},
       }) {
    Carrier c;
    ASSERT_EQ(errorOf(decodeStrict(r.input, c)), "") << r.input;
    EXPECT_EQ(c.answer.wasNull, r.hookSawNull) << r.input;
    EXPECT_EQ(c.detail.bytes(), r.detail) << r.input;
    EXPECT_EQ(encode(c), r.written) << r.input;
  }
}

// A scalar type of another package with its own text form.
struct Stamp {
  // Has no jsonFields; its reading and writing come from the Codec specialization below.
  std::string text;
};
struct Stamped {
  Stamp at;
  std::optional<Stamp> until;
};
// With until empty and omitEmpty, Stamped{} writes only "at".
constexpr auto jsonFields(Tag<Stamped>) {
  return record<Stamped>("Stamped", field("at", &Stamped::at), field("until", &Stamped::until, omitEmpty));
}

}  // namespace
}  // namespace zorv::json::testing

template <>
struct zorv::json::Codec<zorv::json::testing::Stamp> {
  // This name appears in error messages, as in "of type stamp".
  static constexpr std::string_view typeName = "stamp";
  static void write(Writer& w, const testing::Stamp& v) { w.string("@" + v.text); }
  // Receives the token kind and its text. ErrWrongKind lets the layer build the usual "cannot
  // unmarshal" message with its path, while other failure text is passed through as is, as "bad
  // stamp x" shows.
  static Status read(TokenKind kind, std::string_view text, testing::Stamp& out) {
    if (kind != TokenKind::string) return fail(ErrWrongKind());
    if (!text.starts_with('@')) return fail(fmt::format("bad stamp {}", text));
    // Drops the leading "@"; a lone "@" reads back as empty text, the form encode writes for a
    // default Stamp.
    out.text = text.substr(1);
    return ok();
  }
};

namespace zorv::json::testing {
namespace {

TEST(JsonCodec, ExtendsTheScalarKinds) {
  Stamped s{{"t1"}, Stamp{"t2"}};
  EXPECT_EQ(encode(s), R"({"at":"@t1","until":"@t2"})");
  // Even an empty Stamp is written, as "@", because at is not omitEmpty.
  EXPECT_EQ(encode(Stamped{}), R"({"at":"@"})");
  Stamped back;
  ASSERT_TRUE(decodeStrict(R"({"at":"@x","until":"@y"})", back));
  EXPECT_EQ(back.at.text, "x");
  EXPECT_EQ(back.until->text, "y");
  EXPECT_EQ(errorOf(decodeStrict(R"({"at":1})", back)),
            "json: cannot unmarshal number into Stamped.at of type stamp");
  EXPECT_EQ(errorOf(decodeStrict(R"({"until":[]})", back)),
            "json: cannot unmarshal array into Stamped.until of type stamp");
  EXPECT_EQ(errorOf(decodeStrict(R"({"at":"x"})", back)), "bad stamp x");
}

}  // namespace
}  // namespace zorv::json::testing
