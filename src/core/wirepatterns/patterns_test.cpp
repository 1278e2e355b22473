/*
 * Checks the shared text patterns and the UUID check only through their public calls. One test
 * makes every pattern compile, one runs a table of texts against the patterns, and one runs a
 * table of UUID candidates through validUUID. Each row states the expected verdict, and a mismatch
 * prints the row's text so the failing row can be found. The rows probe boundaries: the longest
 * accepted length and one more, a first character outside the leading class, trailing newline or
 * space, an embedded NUL, and non-ASCII bytes.
 */
#include "core/wirepatterns/patterns.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zorv::wirepatterns {
namespace {

using namespace std::string_literals;

// One row of the match table; pattern points at one of the namespace-scope patterns, which outlive
// every test.
struct PatternCase {
  const Pattern* pattern;
  // A std::string rather than a view, so that rows can be built by concatenation and can hold a
  // NUL byte.
  std::string text;
  bool matches;
};

// compiled() forces the lazy compile, so a broken expression fails here by name instead of showing
// up only as every text in its table failing.
TEST(PatternsTest, AllCompile) {
  for (const Pattern* p : {&identifierPattern, &sha256Pattern, &versionPattern, &featurePattern,
                           &platformPattern, &targetPattern}) {
    EXPECT_TRUE(p->compiled());
  }
}

TEST(PatternsTest, WholeTextMatches) {
  // Sixty-four 'a' characters form a valid digest; the rows build the 63- and 65-character cases
  // from it by dropping or adding one character.
  const std::string digest(64, 'a');
  // "a" plus 200 'b' is 201 characters, the most that one leading character and {0,200} allow, so
  // 202 must fail. The "s" literal keeps the NUL in "proj\0x"; a plain literal would stop at the
  // NUL and test "proj".
  const PatternCase cases[] = {
      {&identifierPattern, "a" + std::string(200, 'b'), true},
      {&identifierPattern, "a" + std::string(201, 'b'), false},
      {&identifierPattern, "Proj_1.2-x", true},
      {&identifierPattern, ".proj", false},
      {&identifierPattern, "-proj", false},
      {&identifierPattern, "_proj", false},
      {&identifierPattern, "", false},
      {&identifierPattern, "proj\n", false},
      {&identifierPattern, "proj id", false},
      {&identifierPattern, "proj\0x"s, false},
      // Non-ASCII bytes never satisfy a class, whether valid UTF-8 or not.
      {&identifierPattern, "caf\xc3\xa9", false},
      {&identifierPattern, "caf\xe9", false},
      {&identifierPattern, "a\xff", false},
      {&sha256Pattern, digest, true},
      {&sha256Pattern, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {&sha256Pattern, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {&sha256Pattern, digest.substr(1), false},
      {&sha256Pattern, digest + "a", false},
      {&sha256Pattern, std::string(63, 'a') + "g", false},
      {&versionPattern, "0.47.32", true},
      {&versionPattern, "10.200.3000", true},
      {&versionPattern, "1.2", false},
      {&versionPattern, "1.2.3.4", false},
      {&versionPattern, "v1.2.3", false},
      {&versionPattern, "1.2.3-rc1", false},
      {&versionPattern, "1.2.3\n", false},
      {&versionPattern, "1x2.3", false},
      {&featurePattern, "a", true},
      {&featurePattern, "opc-ua2", true},
      {&featurePattern, "a" + std::string(79, 'b'), true},
      {&featurePattern, "a" + std::string(80, 'b'), false},
      {&featurePattern, "Opc", false},
      {&featurePattern, "1opc", false},
      {&featurePattern, "opc_ua", false},
      {&platformPattern, "linux-amd64", true},
      {&platformPattern, "linux-arm64", true},
      {&platformPattern, "linux-arm", true},
      {&platformPattern, "windows-amd64", true},
      {&platformPattern, "windows-arm64", true},
      {&platformPattern, "windows-arm", false},
      {&platformPattern, "linux-arm6", false},
      {&platformPattern, "linux-amd64 ", false},
      {&platformPattern, "Linux-amd64", false},
      {&targetPattern, "both-linux-arm", true},
      {&targetPattern, "web-windows-arm64", true},
      {&targetPattern, "native-linux-amd64", true},
      {&targetPattern, "web-windows-arm", false},
      {&targetPattern, "all-linux-amd64", false},
      {&targetPattern, "linux-amd64", false},
      {&targetPattern, "web-linux-amd64-x", false},
  };
  for (const auto& c : cases) {
    // Streaming the text labels the failing row; rows with control or non-ASCII bytes may print
    // unreadably but still mark which row failed.
    EXPECT_EQ(c.pattern->matches(c.text), c.matches) << c.text;
  }
}

// The valid rows cover each accepted form and both hex cases. Each invalid row breaks one form by
// a single change: a moved hyphen, a non-hex digit, a wrong bracket, a wrong prefix, or one digit
// too few or too many.
TEST(PatternsTest, UuidForms) {
  const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {id, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{" + id + "}", true},
      {"urn:uuid:" + id, true},
      {"URN:UUID:" + id, true},
      {"Urn:Uuid:" + id, true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      // Version and variant bits are not checked.
      {"00000000-0000-0000-0000-000000000000", true},
      // One hyphen moved by one position.
      {"6ba7b81-09dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9da-d11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b400-c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"(" + id + ")", false},
      {"{" + id + "{", false},
      {"{" + id, false},
      {"urn:uid:" + id + "0", false},
      {"uuid:" + id, false},
      {"6ba7b8109dad11d180b400c04fd430c", false},
      {"6ba7b8109dad11d180b400c04fd430c8a", false},
      {"6ba7b8109dad11d180b400c04fd430cz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUUID(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace zorv::wirepatterns
