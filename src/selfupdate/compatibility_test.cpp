/*
 * Tests the release compatibility record against host capabilities. `Compatibility::Check` tests
 * its requirements in a fixed order and reports the first mismatch as one error whose text has a
 * fixed prefix and which still matches `ErrIncompatible` after wrapping.
 * `Info::CheckCompatibility` adds a policy that can skip checking, or can demand that a record be
 * present. The comparison helpers `sameOptionalValue` and `compareNumericVersion` are pinned on
 * their own. So are the JSON forms of `Info`, `Compatibility` and `HostCapabilities`, including
 * that a strictly decoded copy equals the encoded value.
 */
#include "selfupdate/compatibility.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"

namespace zorv::selfupdate {
namespace {

// What the Manager's verifier offers: no libc and no os version.
HostCapabilities thisSystem() {
  // A host with neither libc nor os version set, so any libc or minimum os version requirement
  // fails against it, as the "on this system" cases show.
  return {.os = "linux", .arch = "amd64", .variant = "go", .updateGuardProtocol = 1};
}

HostCapabilities glibcHost() {
  HostCapabilities h = thisSystem();
  h.libcFamily = "glibc";
  h.libcVersion = "2.36";
  h.osVersion = "6.1.0-18-amd64";
  return h;
}

// Each case expects one detail, and the order of the cases shows which check wins when several
// would fail. Schema comes first, so a schema-2 record that also has a wrong os is reported for
// its schema. Then come os, arch, variant, libc, minimum os version and update guard protocol, in
// that order. Features are never checked.
TEST(Compatibility, CheckRulesInOrder) {
  struct Case {
    std::string name;
    Compatibility record;
    HostCapabilities host;
    std::string detail;  // empty: accepted
  };
  // An os, arch or variant value is quoted and escaped in the detail, so a quote becomes \" and a
  // newline becomes \n. Versions in "or newer" messages appear exactly as written: " GLIBC" keeps
  // its space, and a blank minimum leaves three spaces in a row.
  const Case cases[] = {
      {"os with capital and trailing space",
       {.schema = 1, .os = "Linux ", .arch = "AMD64"},
       thisSystem(),
       ""},
      {"any os and arch", {.schema = 1}, thisSystem(), ""},
      {"variant go", {.schema = 1, .variant = "go"}, thisSystem(), ""},
      {"features never fail", {.schema = 1, .features = {"", "no-such-feature", "\xFF"}}, thisSystem(), ""},
      {"schema 2 before everything else",
       {.schema = 2, .os = "windows", .libc = LibcRequirement{"glibc", ""}, .updateGuardProtocol = 9},
       thisSystem(),
       "unsupported compatibility schema 2"},
      {"schema missing", {.os = "linux"}, thisSystem(), "unsupported compatibility schema 0"},
      {"os first",
       {.schema = 1, .os = "Windows", .arch = "arm64"},
       thisSystem(),
       "operating system \"Windows\" is required"},
      {"os quoted as written",
       {.schema = 1, .os = " win\"dows\n"},
       thisSystem(),
       "operating system \" win\\\"dows\\n\" is required"},
      {"dotless i is no i",
       {.schema = 1, .os = "L\xC4\xB1nux"},
       thisSystem(),
       "operating system \"L\xC4\xB1nux\" is required"},
      {"arch", {.schema = 1, .arch = "arm64"}, thisSystem(), "architecture \"arm64\" is required"},
      {"variant", {.schema = 1, .variant = "native"}, thisSystem(), "variant \"native\" is required"},
      {"libc without version, host without libc",
       {.schema = 1, .libc = LibcRequirement{"glibc", ""}},
       thisSystem(),
       "incomplete libc requirement"},
      {"libc with blank family",
       {.schema = 1, .libc = LibcRequirement{" \t", "2.31"}},
       glibcHost(),
       "incomplete libc requirement"},
      {"libc on this system",
       {.schema = 1, .libc = LibcRequirement{"glibc", "2.31"}},
       thisSystem(),
       "libc family \"glibc\" is required"},
      {"libc family differs",
       {.schema = 1, .libc = LibcRequirement{"musl", "1.2"}},
       glibcHost(),
       "libc family \"musl\" is required"},
      {"libc old enough", {.schema = 1, .libc = LibcRequirement{" GLIBC", "2.36"}}, glibcHost(), ""},
      {"libc too old",
       {.schema = 1, .libc = LibcRequirement{" GLIBC", "2.36.1"}},
       glibcHost(),
       " GLIBC 2.36.1 or newer is required"},
      {"libc version of the host blank",
       {.schema = 1, .libc = LibcRequirement{"glibc", "0"}},
       {.os = "linux", .arch = "amd64", .libcFamily = "glibc", .libcVersion = " "},
       "glibc 0 or newer is required"},
      {"minimum os version on this system",
       {.schema = 1, .minimumOsVersion = "0"},
       thisSystem(),
       "operating system version 0 or newer is required"},
      {"minimum os version of white space is still one",
       {.schema = 1, .minimumOsVersion = " "},
       thisSystem(),
       "operating system version   or newer is required"},
      {"minimum os version met", {.schema = 1, .minimumOsVersion = "6.1"}, glibcHost(), ""},
      {"minimum os version not met",
       {.schema = 1, .minimumOsVersion = "6.2"},
       glibcHost(),
       "operating system version 6.2 or newer is required"},
      {"update guard protocol 1", {.schema = 1, .updateGuardProtocol = 1}, thisSystem(), ""},
      {"update guard protocol 2",
       {.schema = 1, .updateGuardProtocol = 2},
       thisSystem(),
       "update guard protocol 2 is required"},
      {"libc before os version and guard",
       {.schema = 1,
        .libc = LibcRequirement{"glibc", "2.31"},
        .minimumOsVersion = "1",
        .updateGuardProtocol = 2},
       thisSystem(),
       "libc family \"glibc\" is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.record.Check(c.host);
    if (c.detail.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is
      // reached only when there is no value.
      EXPECT_TRUE(st.has_value()) << st.error().text();
      continue;
    }
    // ASSERT rather than EXPECT, so that error() below is never called on a success.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "update release is incompatible with this host: " + c.detail);
    // Wrapping twice keeps the error's identity: callers that add context can still classify it as
    // ErrIncompatible.
    EXPECT_TRUE(is(st.error().wrap("staging release").wrap("update"), ErrIncompatible()));
    // The two sentinels are distinct, so a mismatch is never mistaken for missing metadata.
    EXPECT_FALSE(is(st.error(), ErrCompatibilityMetadataRequired()));
  }
}

// A null policy skips every check. The lenient policy accepts a missing record but checks one that
// is present. The strict policy also demands that the record exist.
TEST(Compatibility, InfoUnderPolicy) {
  const Info without{.version = "1.2.3"};
  Info incompatible = without;
  incompatible.compatibility = Compatibility{.schema = 1, .os = "windows"};
  Info compatible = without;
  compatible.compatibility = Compatibility{.schema = 1, .os = "linux"};
  const CompatibilityPolicy lenient{.host = thisSystem()};
  const CompatibilityPolicy strict{.host = thisSystem(), .requireMetadata = true};

  // With no policy, even the windows record passes on this linux host.
  EXPECT_TRUE(without.CheckCompatibility(nullptr).has_value());
  EXPECT_TRUE(incompatible.CheckCompatibility(nullptr).has_value());
  EXPECT_TRUE(without.CheckCompatibility(&lenient).has_value());
  EXPECT_TRUE(compatible.CheckCompatibility(&strict).has_value());

  // Only the strict policy with no record gives the metadata error, and its text carries no
  // incompatibility prefix.
  const Status missing = without.CheckCompatibility(&strict);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "update compatibility metadata is required");
  // Classification survives wrapping here too, and the error stays separate from ErrIncompatible.
  EXPECT_TRUE(is(missing.error().wrap("verifying release"), ErrCompatibilityMetadataRequired()));
  EXPECT_FALSE(is(missing.error(), ErrIncompatible()));

  // A record that is present is checked the same way under both policies.
  for (const auto* policy : {&lenient, &strict}) {
    const Status st = incompatible.CheckCompatibility(policy);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(),
              "update release is incompatible with this host: operating system \"windows\" is required");
  }
}

// A requirement that is empty or white space alone matches anything. Otherwise both sides are
// trimmed and compared without regard to case, so "go" fails against an empty value and inner
// spaces still count.
TEST(Compatibility, SameOptionalValue) {
  struct Case {
    std::string_view required;
    std::string_view actual;
    bool same;
  };
  const Case cases[] = {
      {"Linux ", "linux", true},   {"linux", "\tLINUX\xE3\x80\x80", true},  // U+3000 is white space too
      {"\xC4\xB0", "i", true},                                              // U+0130 lowers to "i"
      {"i", "\xC4\xB0", true},     {"\xC5\xBF", "s", false},                // U+017F only folds to "s"
      {"\xE2\x84\xAA", "k", true},                                          // Kelvin sign
      {"", "anything", true},      {" \n", "", true},
      {"go", "", false},           {"go", "g o", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameOptionalValue(c.required, c.actual), c.same)
        << "\"" << c.required << "\" \"" << c.actual << "\"";
  }
}

// Runs of ASCII digits compare as numbers, part by part, giving -1, 0 or 1. A missing part counts
// as zero: "2.31" equals "2.31.0" and "" equals "0", but "" is below "0.0.1". Any other character
// only separates, and leading zeros vanish. A part past 9223372036854775807 saturates to that
// value. So "9223372036854775808.1" ties with 9223372036854775807 in the first part and loses to
// "...807.2" because 1 is less than 2.
TEST(Compatibility, CompareNumericVersion) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int order;
  };
  const Case cases[] = {
      {"2.31", "2.31.0", 0},
      {"2.9", "2.10", -1},
      {"2.10", "2.9", 1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"2.35-0ubuntu3", "2.35.0.3", 0},
      {"v007", "7", 0},
      {"1\xD9\xA3"
       "2",
       "1.2", 0},  // an Arabic-Indic digit only separates
      {"99999999999999999999", "9223372036854775807", 0},
      {"99999999999999999999", "9223372036854775806", 1},
      {"1.99999999999999999999", "1.99999999999999999998", 0},
      {"9223372036854775808.1", "9223372036854775807.2", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareNumericVersion(c.a, c.b), c.order) << "\"" << c.a << "\" \"" << c.b << "\"";
    // Swapping the arguments must negate the result.
    EXPECT_EQ(compareNumericVersion(c.b, c.a), -c.order) << "\"" << c.b << "\" \"" << c.a << "\"";
  }
}

// An `Info` with no compatibility omits the key. Its byte fields are written as base64, and a size
// of 2^33 survives exactly. `HostCapabilities` always writes os and arch, even when empty, and
// drops unset libc, os version, variant and guard fields.
TEST(Compatibility, JsonForm) {
  Info info{.version = "1.2.3",
            .path = "releases/zorv-runtime-manager-1.2.3.zip",
            .sha256 = {0xAB, 0xCD},
            .signature = {0x01},
            .size = 8589934592,
            .modTime = "2026-12-14T10:00:00.5Z"};
  EXPECT_EQ(
      json::encode(info),
      R"({"version":"1.2.3","path":"releases/zorv-runtime-manager-1.2.3.zip","sha256":"q80=","signature":"AQ==",)"
      R"("size":8589934592,"modTime":"2026-12-14T10:00:00.5Z"})");

  info.compatibility = Compatibility{.schema = 1};
  // A record holding only the schema encodes only the schema.
  EXPECT_EQ(json::encode(*info.compatibility), R"({"schema":1})");
  info.compatibility = Compatibility{.schema = 1,
                                     .os = "linux",
                                     .arch = "amd64",
                                     .variant = "go",
                                     .libc = LibcRequirement{"glibc", ""},
                                     .minimumOsVersion = "6.1",
                                     .updateGuardProtocol = 1,
                                     .features = {"a"}};
  const std::string full = json::encode(info);
  // Compares from the compatibility key on, since the earlier part is already pinned. A libc with
  // an empty version still writes that version.
  EXPECT_EQ(full.substr(full.find("\"compatibility\"")),
            R"("compatibility":{"schema":1,"os":"linux","arch":"amd64","variant":"go",)"
            R"("libc":{"family":"glibc","version":""},"minimumOsVersion":"6.1","updateGuardProtocol":1,)"
            R"("features":["a"]}})");
  Info back;
  // A strict decode of the full form must succeed and give back an equal `Info`.
  ASSERT_TRUE(json::decodeStrict(full, back).has_value());
  EXPECT_EQ(back, info);

  EXPECT_EQ(json::encode(thisSystem()),
            R"({"os":"linux","arch":"amd64","variant":"go","updateGuardProtocol":1})");
  EXPECT_EQ(json::encode(HostCapabilities{}), R"({"os":"","arch":""})");
  EXPECT_EQ(json::encode(glibcHost()),
            R"({"os":"linux","arch":"amd64","variant":"go","libcFamily":"glibc","libcVersion":"2.36",)"
            R"("osVersion":"6.1.0-18-amd64","updateGuardProtocol":1})");
}

}  // namespace
}  // namespace zorv::selfupdate
