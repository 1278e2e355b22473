/*
 * Table tests for the bounded text rule, the id pattern, the messages and check order of
 * Catalog::Validate, and JSON encoding of catalogs. Validation cases each edit a fresh sample
 * catalog. Encoding cases check exact output and that strict decoding then re-encoding reproduces
 * the same text.
 */
#include "core/runtimecatalog/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/record.hpp"

namespace zorv::runtimecatalog {
namespace {

// Builds n copies of unit, for boundary-length strings.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Length is counted in code points, not bytes, so a multibyte run of 120 passes. Whitespace-only
// text, tab and non-ASCII spaces included, fails when content is required, while a zero-width
// space and a byte order mark count as content. Overlong and surrogate encodings are refused as
// invalid UTF-8.
TEST(RuntimeCatalogText, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    bool required;
    bool want;
  };
  const Case cases[] = {
      {"120 ascii", repeat("a", 120), 120, true, true},
      {"121 ascii", repeat("a", 121), 120, true, false},
      {"120 CJK (360 bytes)", repeat("\xe6\xbc\xa2", 120), 120, true, true},
      {"121 CJK", repeat("\xe6\xbc\xa2", 121), 120, true, false},
      {"120 astral", repeat("\xf0\x9f\x98\x80", 120), 120, true, true},
      {"121 astral", repeat("\xf0\x9f\x98\x80", 121), 120, true, false},
      {"empty required", "", 120, true, false},
      {"empty optional", "", 100, false, true},
      {"spaces required", "   ", 120, true, false},
      {"spaces optional", "   ", 100, false, true},
      {"ideographic spaces required", "\xe3\x80\x80\xe3\x80\x80", 120, true, false},
      {"nbsp and tab required", "\xc2\xa0\t", 120, true, false},
      {"zero width space is content", "\xe2\x80\x8b", 120, true, true},
      {"byte order mark is content", "\xef\xbb\xbf", 120, true, true},
      {"NUL", std::string("a\0b", 3), 120, true, false},
      {"CR", "a\rb", 120, true, false},
      {"LF", "a\nb", 120, true, false},
      {"invalid byte", "a\xff", 120, true, false},
      {"overlong slash", "\xc0\xaf", 120, true, false},
      {"encoded surrogate", "\xed\xa0\x80", 120, true, false},
      {"padded content", "  Linea 1  ", 120, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.text, c.max, c.required), c.want) << c.name;
  }
}

// Ids are 1 to 36 characters and must start with a letter or digit.
TEST(RuntimeCatalogPattern, Ids) {
  EXPECT_TRUE(catalogIDPattern.matches("a"));
  EXPECT_TRUE(catalogIDPattern.matches("L1_a.b-c"));
  EXPECT_TRUE(catalogIDPattern.matches(repeat("x", 36)));
  EXPECT_FALSE(catalogIDPattern.matches(repeat("x", 37)));
  EXPECT_FALSE(catalogIDPattern.matches(""));
  EXPECT_FALSE(catalogIDPattern.matches("-a"));
  EXPECT_FALSE(catalogIDPattern.matches(".a"));
  EXPECT_FALSE(catalogIDPattern.matches("a b"));
  EXPECT_FALSE(catalogIDPattern.matches("a\n"));
  EXPECT_FALSE(catalogIDPattern.matches(std::string("a\0", 2)));
}

// Position, revision and enabled keep their defaults.
Machine machine(std::string id, std::string lineId, std::string name, std::string moduleType = "") {
  Machine m;
  m.id = std::move(id);
  m.lineId = std::move(lineId);
  m.name = std::move(name);
  m.moduleType = std::move(moduleType);
  return m;
}

// A machine shares its id with a line on purpose: the two id spaces are apart.
Catalog sample() {
  Catalog c;
  c.formatVersion = 1;
  // The first description holds an LF, which is allowed since descriptions are not run through
  // Text; the second is empty.
  c.lines = std::vector<Line>{{"L1", "Linea 1", "prima\nseconda riga"}, {"L2", "Linea 2", ""}};
  // The second machine has an empty moduleType, allowed because module types do not require
  // content.
  c.machines = std::vector<Machine>{machine("M1", "L1", "Pressa", "press"), machine("L1", "L2", "Forno")};
  return c;
}

// Empty want means the edited catalog must validate.
TEST(RuntimeCatalogValidate, Table) {
  const std::string bounded = "bounded schema-1 Runtime archive catalog required";
  const std::string badLine = "invalid or duplicate compiled archive line";
  const std::string badMachine = "invalid, duplicate or out-of-scope compiled archive machine";
  struct Case {
    std::string name;
    std::function<void(Catalog&)> edit;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"sample", [](Catalog&) {}, ""},
      {"empty catalog",
       [](Catalog& c) {
         c.lines.emplace();
         c.machines.emplace();
       },
       ""},
      {"absent lists",
       [](Catalog& c) {
         c.lines.reset();
         c.machines.reset();
       },
       ""},
      {"format 0", [](Catalog& c) { c.formatVersion = 0; }, bounded},
      {"format 2", [](Catalog& c) { c.formatVersion = 2; }, bounded},
      {"256 lines",
       [](Catalog& c) {
         // emplace replaces the sample's machines with an empty list and rebuilds the lines from
         // scratch.
         c.machines.emplace();
         c.lines.emplace();
         for (int i = 0; i < 256; ++i) c.lines->push_back({fmt::format("L{}", i), "n", ""});
       },
       ""},
      {"257 lines",
       [](Catalog& c) {
         c.machines.emplace();
         c.lines.emplace();
         for (int i = 0; i < 257; ++i) c.lines->push_back({fmt::format("L{}", i), "n", ""});
       },
       bounded},
      {"4096 machines",
       [](Catalog& c) {
         c.machines.emplace();
         // The sample's lines remain, so every machine's line id L1 is known.
         for (int i = 0; i < 4096; ++i) c.machines->push_back(machine(fmt::format("M{}", i), "L1", "m"));
       },
       ""},
      {"4097 machines",
       [](Catalog& c) {
         c.machines.emplace();
         for (int i = 0; i < 4097; ++i) c.machines->push_back(machine(fmt::format("M{}", i), "L1", "m"));
       },
       bounded},
      {"line id 37 chars", [](Catalog& c) { (*c.lines)[1].id = repeat("a", 37); }, badLine},
      {"line id leading hyphen", [](Catalog& c) { (*c.lines)[1].id = "-L"; }, badLine},
      {"duplicate line id", [](Catalog& c) { (*c.lines)[1].id = "L1"; }, badLine},
      {"line name 121 chars", [](Catalog& c) { (*c.lines)[0].name = repeat("\xc3\xa8", 121); }, badLine},
      {"line name only spaces", [](Catalog& c) { (*c.lines)[0].name = "   "; }, badLine},
      {"line name with LF", [](Catalog& c) { (*c.lines)[0].name = "a\nb"; }, badLine},
      {"description 65535 bytes", [](Catalog& c) { (*c.lines)[0].description = repeat("d", 65535); }, ""},
      {"description 65536 bytes", [](Catalog& c) { (*c.lines)[0].description = repeat("d", 65536); },
       badLine},
      {"description with NUL", [](Catalog& c) { (*c.lines)[0].description = std::string("a\0", 2); },
       badLine},
      {"description invalid UTF-8", [](Catalog& c) { (*c.lines)[0].description = "\xc3"; }, badLine},
      {"line checked before machines",
       [](Catalog& c) {
         (*c.lines)[0].id = "";
         (*c.machines)[0].lineId = "nope";
       },
       badLine},
      {"machine id invalid", [](Catalog& c) { (*c.machines)[0].id = "_M"; }, badMachine},
      {"duplicate machine id", [](Catalog& c) { (*c.machines)[1].id = "M1"; }, badMachine},
      {"machine of unknown line", [](Catalog& c) { (*c.machines)[0].lineId = "L3"; }, badMachine},
      {"machine name empty", [](Catalog& c) { (*c.machines)[0].name = ""; }, badMachine},
      {"module type 101 chars", [](Catalog& c) { (*c.machines)[0].moduleType = repeat("t", 101); },
       badMachine},
      {"module type 100 chars", [](Catalog& c) { (*c.machines)[0].moduleType = repeat("t", 100); }, ""},
      {"module type with CR", [](Catalog& c) { (*c.machines)[0].moduleType = "a\r"; }, badMachine},
      {"position, revision and enabled unrestricted",
       [](Catalog& c) {
         (*c.machines)[0].position = UINT32_MAX;
         (*c.machines)[0].revision = UINT32_MAX;
         (*c.machines)[0].enabled = true;
       },
       ""},
  };
  for (const Case& c : cases) {
    Catalog catalog = sample();
    c.edit(catalog);
    Status got = catalog.Validate();
    // gtest evaluates the streamed message only on failure, so error() is read only when there is
    // one.
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(RuntimeCatalogJson, FieldsAndAbsentLists) {
  // A default Catalog encodes absent lists as null.
  EXPECT_EQ(json::encode(Catalog{}), R"({"formatVersion":0,"lines":null,"machines":null})");
  Catalog one;
  one.formatVersion = 1;
  one.lines = std::vector<Line>{{"L1", "Linea", ""}};
  Machine m = machine("M1", "L1", "Pressa");
  // The largest 32-bit value must encode as a plain number.
  m.position = 4294967295u;
  m.revision = 2;
  m.enabled = true;
  one.machines = std::vector<Machine>{m};
  EXPECT_EQ(json::encode(one),
            R"({"formatVersion":1,"lines":[{"id":"L1","name":"Linea","description":""}],)"
            R"("machines":[{"id":"M1","lineId":"L1","name":"Pressa","moduleType":"","position":4294967295,)"
            R"("revision":2,"enabled":true}]})");
  // Strict decoding followed by encoding must reproduce the text exactly, covering null lists and
  // a description with an LF.
  for (const Catalog& original : {one, sample(), Catalog{}}) {
    const std::string text = json::encode(original);
    Catalog read;
    ASSERT_TRUE(json::decodeStrict(text, read)) << text;
    EXPECT_EQ(json::encode(read), text);
  }
}

}  // namespace
}  // namespace zorv::runtimecatalog
