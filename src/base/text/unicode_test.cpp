#include "base/text/unicode.hpp"

#include <gtest/gtest.h>

namespace zorv::text {
namespace {

TEST(TextUnicode, SpaceSetIsExact) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                             0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(isSpace(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                             0x200B, 0x200C, 0x2027, 0x202A, 0x202E, 0x2060, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t c : others) EXPECT_FALSE(isSpace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TextUnicode, SplitAndTrim) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> fields;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", {}, ""},
      {" \t\n\v\f\r", {}, ""},
      {"a", {"a"}, "a"},
      {"  a  b\tc \n", {"a", "b", "c"}, "a  b\tc"},
      {"\xC2\x85" "a\xC2\xA0" "b\xE3\x80\x80", {"a", "b"}, "a\xC2\xA0" "b"},
      {"\xE2\x80\xA8x\xE2\x80\xAFy\xE1\x9A\x80", {"x", "y"}, "x\xE2\x80\xAFy"},
      // Zero-width space and byte order mark are not white space.
      {"\xE2\x80\x8B" "a \xEF\xBB\xBF", {"\xE2\x80\x8B" "a", "\xEF\xBB\xBF"}, "\xE2\x80\x8B" "a \xEF\xBB\xBF"},
      // An invalid byte is a field of its own kind, never a separator; a lone
      // 0x85 or 0xA0 byte is not U+0085 or U+00A0.
      {"\x85" "a\xA0 b", {"\x85" "a\xA0", "b"}, "\x85" "a\xA0 b"},
      {" \xFF ", {"\xFF"}, "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitSpace(c.in), c.fields) << "\"" << c.in << "\"";
    EXPECT_EQ(trimSpace(c.in), c.trimmed) << "\"" << c.in << "\"";
  }
}

TEST(TextUnicode, Validity) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\x7F", true},
      {"\xC2\x80", true},                 // U+0080
      {"\xDF\xBF", true},                 // U+07FF
      {"\xE0\xA0\x80", true},             // U+0800
      {"\xED\x9F\xBF", true},             // U+D7FF
      {"\xEE\x80\x80", true},             // U+E000
      {"\xEF\xBF\xBF", true},             // U+FFFF
      {"\xF0\x90\x80\x80", true},         // U+10000
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xC0\x80", false},                // overlong NUL
      {"\xC1\xBF", false},                // overlong U+007F
      {"\xE0\x9F\xBF", false},            // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},        // overlong U+FFFF
      {"\xED\xA0\x80", false},            // U+D800
      {"\xED\xBF\xBF", false},            // U+DFFF
      {"\xF4\x90\x80\x80", false},        // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                    // stray continuation
      {"\xC2", false},                    // truncated
      {"\xE2\x82", false},
      {"\xE2\x82" "a", false},
      {"a\xF0\x9F\x98", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.valid) << "\"" << c.in << "\"";
}

TEST(TextUnicode, Lengths) {
  struct Case {
    std::string_view in;
    std::size_t codePoints;
    std::size_t utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA9", 1, 1},                          // U+00E9
      {"\xE2\x82\xAC", 1, 1},                      // U+20AC
      {"\xEF\xBF\xBF", 1, 1},                      // U+FFFF
      {"\xF0\x90\x80\x80", 1, 2},                  // U+10000
      {"a\xF0\x9F\x98\x80" "b", 3, 4},             // U+1F600 between letters
      {"\xFF\xFE", 2, 2},                          // invalid bytes count one each
      {"\xF0\x9F\x98", 3, 3},                      // truncated four-byte form
      {"\xED\xA0\x80", 3, 3},                      // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePointCount(c.in), c.codePoints) << "\"" << c.in << "\"";
    EXPECT_EQ(utf16Length(c.in), c.utf16) << "\"" << c.in << "\"";
  }
}

TEST(TextUnicode, SimpleLowerMapsEachCodePoint) {
  struct Case {
    std::string_view in;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Linux AMD64", "linux amd64"},
      {"\xC4\xB0", "i"},                                             // U+0130 has a simple mapping, unlike its folding
      {"\xC5\xBF", "\xC5\xBF"},                                      // U+017F folds to "s" but has no lowercase
      {"\xC4\xB1", "\xC4\xB1"},                                      // U+0131 is already lower case
      {"\xE2\x84\xAA", "k"},                                         // U+212A Kelvin sign
      {"\xC7\x85", "\xC7\x86"},                                      // title case U+01C5
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // no final-sigma context
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                        // alternating pairs
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                 // U+1E9E shrinks to two bytes
      {"\xE2\xB1\xAF", "\xC9\x90"},                                 // U+2C6F shrinks to two bytes
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},                             // Cherokee U+13A0 to U+AB70
      {"\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2"},                       // Adlam U+1E900, the last mapped block
      // Invalid bytes stay as they are; a real U+FFFD too.
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
      {"\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(simpleLower(c.in), c.lowered) << "\"" << c.in << "\"";
}

}  // namespace
}  // namespace zorv::text
