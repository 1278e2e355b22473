/*
 * Tests the Native34 provider profile checks, the project feature builders, the embedded reviewed
 * texts, the lookups and the closed decoder. Each Validate table case also runs validateContract,
 * so the table separates errors from the reviewed version list from errors from the contract. The
 * embedded tests pin the exact file list, the byte-for-byte re-encoding, and that the Linux texts
 * differ only in the Manager version. The decode tests cover size, syntax, unknown keys, trailing
 * data and integer widths.
 */
#include "core/managerwire/provider_profile.hpp"

#include "core/managerwire/provider_profile_fixture.hpp"
#include "core/managerwire/reviewed_profile_texts.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/integer_edges.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zorv::managerwire {
namespace {

using fixture::linuxProfile;
using fixture::Strings;
using fixture::windowsProfile;

// These must equal the implementation's texts byte for byte; kWindows is the text
// validateWindowsContract reports.
const std::string kContract = "exact reviewed Native34 provider contract required";
const std::string kSource = "exact reviewed Native34 source provider declaration required";
const std::string kWindows = "exact Windows compiled provider identity and capabilities required";

// validate and contract hold the expected error texts of Validate and validateContract for the
// same profile.
struct ProviderProfileCase {
  std::string name;
  std::function<Native34ProviderProfile()> make;
  std::string validate;  // empty: valid
  std::string contract;
};

TEST(ProviderProfileValidate, Table) {
  // Returns a maker, so each case builds and edits a fresh profile when it runs instead of sharing
  // one object.
  auto linuxWith = [](std::function<void(Native34ProviderProfile&)> edit) {
    return [edit] {
      Native34ProviderProfile p = linuxProfile();
      edit(p);
      return p;
    };
  };
  // Same as linuxWith, but starting from the reviewed Windows profile.
  auto windowsWith = [](std::function<void(Native34ProviderProfile&)> edit) {
    return [edit] {
      Native34ProviderProfile p = windowsProfile();
      edit(p);
      return p;
    };
  };
  // "0.47.33" is well formed and carries the exact contract, so only Validate, which adds the
  // reviewed list, refuses it.
  const ProviderProfileCase cases[] = {
      {"linux 0.47.32", [] { return linuxProfile(); }, "", ""},
      {"linux 0.47.11", [] { return linuxProfile("0.47.11"); }, "", ""},
      {"linux 0.47.33 passes only the contract", [] { return linuxProfile("0.47.33"); }, kSource, ""},
      {"linux 0.47.13 unreviewed", [] { return linuxProfile("0.47.13"); }, kSource, ""},
      {"linux 0.47.31 is Windows only", [] { return linuxProfile("0.47.31"); }, kSource, ""},
      {"linux version not a version", [] { return linuxProfile("0.47"); }, kSource, kContract},
      {"format 2", linuxWith([](auto& p) { p.formatVersion = 2; }), kContract, kContract},
      {"backend protocol", linuxWith([](auto& p) { p.backendProtocol = "3.12"; }), kContract, kContract},
      {"manager protocol", linuxWith([](auto& p) { p.managerProtocol = 2; }), kContract, kContract},
      {"native protocol", linuxWith([](auto& p) { p.nativeProtocol = 33; }), kContract, kContract},
      {"presentation ABI", linuxWith([](auto& p) { p.nativePresentationABI = 1; }), kContract, kContract},
      {"compiled ABI", linuxWith([](auto& p) { p.compiledPresentationABI = 2; }), kContract, kContract},
      {"catalog version", linuxWith([](auto& p) { p.managerFeatureCatalogVersion = 2; }), kContract,
       kContract},
      {"platform linux-arm64", linuxWith([](auto& p) { p.platform = "linux-arm64"; }), kContract, kContract},
      {"qualification", linuxWith([](auto& p) { p.qualificationId += "x"; }), kContract, kContract},
      {"runtime 0.11.14", linuxWith([](auto& p) { p.runtimeVersion = "0.11.14"; }), kContract, kContract},
      {"features reordered", linuxWith([](auto& p) { std::swap((*p.features)[0], (*p.features)[1]); }),
       kContract, kContract},
      {"feature missing", linuxWith([](auto& p) { p.features->pop_back(); }), kContract, kContract},
      {"feature added", linuxWith([](auto& p) { p.features->push_back("native-protocol-33-v1"); }), kContract,
       kContract},
      {"no features", linuxWith([](auto& p) { p.features->clear(); }), kContract, kContract},
      {"features absent", linuxWith([](auto& p) { p.features.reset(); }), kContract, kContract},
      {"windows", [] { return windowsProfile(); }, "", ""},
      {"windows 0.47.32", windowsWith([](auto& p) { p.managerVersion = "0.47.32"; }), kWindows, kWindows},
      {"windows features reordered",
       windowsWith([](auto& p) { std::swap((*p.features)[0], (*p.features)[11]); }), kWindows, kWindows},
      {"windows runtime 0.11.13", windowsWith([](auto& p) { p.runtimeVersion = "0.11.13"; }), kWindows,
       kWindows},
      {"windows with the linux qualification",
       windowsWith([](auto& p) { p.qualificationId = linuxProfile().qualificationId; }), kWindows, kWindows},
      {"windows common check first", windowsWith([](auto& p) {
         // Both a common field and the Windows version are wrong. The common check runs first, so
         // the generic contract error is expected, not the Windows one.
         p.backendProtocol = "3.10";
         p.managerVersion = "0.47.32";
       }),
       kContract, kContract},
      {"windows bad version text", windowsWith([](auto& p) { p.managerVersion = "v0.47.31"; }), kContract,
       kContract},
  };
  // The cases where the two columns differ are exactly those decided by the reviewed Linux version
  // list.
  for (const ProviderProfileCase& c : cases) {
    const Native34ProviderProfile p = c.make();
    EXPECT_EQ(errorText(p.Validate()), c.validate) << c.name;
    EXPECT_EQ(errorText(p.validateContract()), c.contract) << c.name;
  }
}

// The smallest and largest builder outputs are pinned literally. Each middle set is derived by
// removing one family from the next larger set.
TEST(ProviderProfileFeatures, BuildersGiveTheListedSets) {
  const Strings widget = {"manager-native-state-compatibility-v1",
                          "native-builder-image-anchors-v1",
                          "native-protocol-34-v1",
                          "native-runtime-personal-widget-layout-v1",
                          "runtime-internal-composites-v1",
                          "runtime-internal-indexed-arrays-v1"};
  const Strings runtimeVariables = {"extended-native-capacity-v1",
                                    "manager-native-state-compatibility-v1",
                                    "native-alarm-configuration-widgets-v1",
                                    "native-builder-auth-actions-v1",
                                    "native-builder-image-anchors-v1",
                                    "native-history-mapping-selection-v1",
                                    "native-project-global-pages-v1",
                                    "native-protocol-34-v1",
                                    "native-runtime-personal-widget-layout-v1",
                                    "native-runtime-variables-v1",
                                    "native-telemetry-monitoring-v1",
                                    "native-variable-list-member-tree-v1",
                                    "runtime-internal-composites-v1",
                                    "runtime-internal-indexed-arrays-v1"};
  EXPECT_EQ(Native34WidgetLayoutProjectFeatures(), widget);
  EXPECT_EQ(Native34RuntimeVariablesProjectFeatures(), runtimeVariables);

  // Each set is the one before it plus its family, sorted.
  auto without = [](Strings set, std::initializer_list<std::string> drop) {
    // std::erase removes every equal element. The set is taken by value, so the earlier sets stay
    // untouched.
    for (const auto& d : drop) std::erase(set, d);
    return set;
  };
  const Strings telemetry = without(runtimeVariables, {"native-runtime-variables-v1"});
  const Strings capacity = without(telemetry, {"native-telemetry-monitoring-v1"});
  const Strings tree = without(capacity, {"extended-native-capacity-v1"});
  const Strings operatorPresentation = without(tree, {"native-variable-list-member-tree-v1"});
  EXPECT_EQ(Native34TelemetryMonitoringProjectFeatures(), telemetry);
  EXPECT_EQ(Native34ExtendedCapacityProjectFeatures(), capacity);
  EXPECT_EQ(Native34VariableTreeProjectFeatures(), tree);
  EXPECT_EQ(Native34OperatorPresentationProjectFeatures(), operatorPresentation);
  // Closes the chain: removing the four operator-presentation features must give back the widget
  // set.
  EXPECT_EQ(without(operatorPresentation,
                    {"native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
                     "native-project-global-pages-v1", "native-builder-auth-actions-v1"}),
            widget);
}

// The catalog list has 28 entries. The provider's own list must equal the fixture's twelve Windows
// features, in the same order.
TEST(ProviderProfileFeatures, WindowsLists) {
  const Strings catalog = {"compiled-presentation-abi2-v1",
                           "compiled-presentation-v1",
                           "compiled-windows-native-v1",
                           "compiled-windows-web-v1",
                           "extended-native-capacity-v1",
                           "manager-native-state-compatibility-v1",
                           "native-alarm-configuration-widgets-v1",
                           "native-builder-auth-actions-v1",
                           "native-builder-image-anchors-v1",
                           "native-history-mapping-selection-v1",
                           "native-project-global-pages-v1",
                           "native-protocol-33-v1",
                           "native-protocol-34-v1",
                           "native-runtime-personal-widget-layout-v1",
                           "native-runtime-variables-v1",
                           "native-telemetry-monitoring-v1",
                           "native-variable-list-member-tree-v1",
                           "recovery-bootstrap-v1",
                           "runtime-frame-origin-policy-v1",
                           "runtime-internal-composites-v1",
                           "runtime-internal-indexed-arrays-v1",
                           "runtime-internal-variables-v1",
                           "typed-list-catalog-bindings-v1",
                           "typed-list-sources-v1",
                           "windows-native-enrollment-v1",
                           "windows-native-supervision-v1",
                           "windows-recovery-refresh-v1",
                           "windows-state-root-lock-v1"};
  EXPECT_EQ(WindowsCompiledProviderCatalogFeatures(), catalog);
  EXPECT_EQ(windowsCompiledProviderFeatures(), *windowsProfile().features);
}

// Must equal kClosedBounded in the implementation.
const std::string kClosed = "closed bounded Native34 provider declaration required";

// The 18 reviewed Linux versions, in the order the embedded table is expected to list their files.
const Strings kLinuxVersions = {"0.47.11", "0.47.12", "0.47.15", "0.47.17", "0.47.18", "0.47.19",
                                "0.47.20", "0.47.21", "0.47.22", "0.47.23", "0.47.24", "0.47.25",
                                "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"};

// Replaces non-overlapping occurrences left to right. The search resumes after the inserted text,
// so a replacement that contains from is not rescanned.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Every embedded text must decode without error and re-encode with the true flag plus a newline to
// exactly its own bytes.
TEST(ProviderProfileEmbedded, EachTextDecodesValidatesAndReencodesToItsBytes) {
  Strings names;
  for (const auto& [name, text] : embedded::kReviewedProfileTexts) {
    names.emplace_back(name);
    SCOPED_TRACE(std::string(name));
    const Native34ProviderProfileResult decoded = DecodeNative34ProviderProfile(text);
    // A failed ASSERT returns from the test function, ending the loop rather than only this entry.
    ASSERT_TRUE(decoded.status.has_value()) << decoded.status.error().text();
    EXPECT_EQ(json::encode(decoded.profile, true) + "\n", text);
  }
  Strings want;
  // Expected table order: the Linux files in kLinuxVersions order, then the single Windows file.
  for (const auto& v : kLinuxVersions) want.push_back("linux-amd64-" + v + ".json");
  want.push_back("windows-amd64-0.47.31.json");
  EXPECT_EQ(names, want);
}

TEST(ProviderProfileEmbedded, LinuxTextsDifferOnlyInManagerVersion) {
  const std::string first(ReviewedNative34ProviderProfileForManagerVersion("0.47.11").profile.managerVersion);
  ASSERT_EQ(first, "0.47.11");
  // Entry 0 is the 0.47.11 text, per the file order the previous test pins.
  const std::string_view firstText = embedded::kReviewedProfileTexts[0].second;
  for (const auto& [name, text] : embedded::kReviewedProfileTexts) {
    if (!name.starts_with("linux-amd64-")) continue;
    // Skips the 12 characters of "linux-amd64-" and takes 7; for example,
    // "linux-amd64-0.47.32.json" gives "0.47.32". Every reviewed Linux version is 7 characters
    // long.
    const std::string version(name.substr(12, 7));
    // Swapping the quoted version for "0.47.11" must reproduce the first text exactly, so no other
    // byte differs between the Linux texts.
    EXPECT_EQ(replaceAll(std::string(text), "\"" + version + "\"", "\"0.47.11\""), firstText) << name;
  }
  // The texts say what the reviewed contract says, field by field.
  EXPECT_EQ(ReviewedNative34ProviderProfileForManagerVersion("0.47.32").profile, linuxProfile("0.47.32"));
  // Ties the embedded texts to the fixtures: the decoded profiles must equal them field by field.
  EXPECT_EQ(ReviewedNative34ProviderProfileForPlatform("0.47.31", "windows-amd64").profile, windowsProfile());
}

// Lookup by version alone accepts only the reviewed Linux list, so 0.47.31 fails without the
// Windows platform. Near misses fail exact comparison, such as "0.47.3", "0.47.320" or a trailing
// space.
TEST(ProviderProfileLookup, Table) {
  const std::string version = "unreviewed Native34 Manager version";
  const std::string versionOrPlatform = "unreviewed Native34 Manager version or platform";
  struct LookupCase {
    std::string version;
    std::string platform;  // empty: lookup by version
    std::string want;      // empty: found
  };
  std::vector<LookupCase> cases = {
      {"0.47.13", "", version},
      {"0.47.14", "", version},
      {"0.47.16", "", version},
      {"0.47.3", "", version},
      {"0.47.320", "", version},
      {"0.47.31", "", version},
      {"0.47.32 ", "", version},
      {"", "", version},
      {"0.47.31", "linux-amd64", version},
      {"0.47.13", "linux-amd64", version},
      {"0.47.31", "windows-amd64", ""},
      {"0.47.32", "windows-amd64", versionOrPlatform},
      {"0.47.31", "Windows-amd64", versionOrPlatform},
      {"0.47.31", "windows-arm64", versionOrPlatform},
  };
  // Each reviewed Linux version must be found both by version and as linux-amd64, and refused on
  // linux-arm64 with the combined message.
  for (const auto& v : kLinuxVersions) {
    cases.push_back({v, "", ""});
    cases.push_back({v, "linux-amd64", ""});
    cases.push_back({v, "linux-arm64", versionOrPlatform});
  }
  for (const LookupCase& c : cases) {
    const Native34ProviderProfileResult got =
        c.platform.empty() ? ReviewedNative34ProviderProfileForManagerVersion(c.version)
                           : ReviewedNative34ProviderProfileForPlatform(c.version, c.platform);
    SCOPED_TRACE(c.version + " " + c.platform);
    EXPECT_EQ(errorText(got.status), c.want);
    // A hit must carry the requested version; a miss must return a default profile, not a partial
    // one.
    if (c.want.empty()) {
      EXPECT_EQ(got.profile.managerVersion, c.version);
    } else {
      EXPECT_EQ(got.profile, Native34ProviderProfile{});
    }
  }
}

TEST(ProviderProfileDecode, Table) {
  // The indented encoding of a valid profile; most failing inputs are derived from it.
  const std::string valid = json::encode(linuxProfile(), true);
  std::string fits = valid;
  // Pads with spaces to exactly the 16384-byte limit. Trailing white space is allowed, so fits
  // decodes, and one more byte makes it too long.
  fits.resize(16384, ' ');
  std::string tooLong = fits + " ";
  std::string unknown = valid;
  // Inserts an unknown key right after the opening brace.
  unknown.insert(1, "\"comment\": \"x\",");
  std::string trailingComma = valid;
  // Adds a comma after the last ']' in the text.
  trailingComma.insert(valid.rfind(']') + 1, ",");
  struct DecodeCase {
    std::string name;
    std::string input;
    std::string want;
  };
  // The last two cases decode cleanly and fail in Validate, so its error passes through. "null"
  // gives a default profile, whose empty version is not on the reviewed list.
  const DecodeCase cases[] = {
      {"indented", valid, ""},
      {"compact with white space around", " \n" + json::encode(linuxProfile()) + "\n\t ", ""},
      {"16384 bytes", fits, ""},
      {"16385 bytes", tooLong, kClosed},
      {"empty", "", kClosed},
      {"cut off", valid.substr(0, 40), kClosed},
      {"bad syntax", "{\"formatVersion\" 1}", kClosed},
      {"unknown key", unknown, kClosed},
      {"unknown nested in nothing", "{\"features\": [], \"x\": {}}", kClosed},
      {"second value", valid + "{}", kClosed},
      {"trailing garbage", valid + "x", kClosed},
      {"trailing comma", trailingComma, kClosed},
      {"wrong member type", "{\"formatVersion\": \"1\"}", kClosed},
      {"fractional integer", "{\"formatVersion\": 1.5}", kClosed},
      {"array", "[]", kClosed},
      {"validate passes through", json::encode(linuxProfile("0.47.33")), kSource},
      {"null decodes to a zero profile, refused by validate", "null", kSource},
  };
  for (const DecodeCase& c : cases) {
    const Native34ProviderProfileResult got = DecodeNative34ProviderProfile(c.input);
    EXPECT_EQ(errorText(got.status), c.want) << c.name;
    // Only closed-reading refusals must return a default profile; a Validate refusal keeps the
    // decoded one, as checked below.
    if (c.want == kClosed) {
      EXPECT_EQ(got.profile, Native34ProviderProfile{}) << c.name;
    }
  }
  // A refused profile comes back beside its error.
  EXPECT_EQ(DecodeNative34ProviderProfile(json::encode(linuxProfile("0.47.33"))).profile,
            linuxProfile("0.47.33"));
}

// The profile's integers are 64 bits wide: a value past 32 bits is refused
// by the contract, and only a value past 64 bits fails to decode, which the
// closed reading reports in its own words.
TEST(ProviderProfileDecode, IntegerEdges) {
  const std::string valid = json::encode(linuxProfile());
  for (std::string_view key : {"formatVersion", "managerProtocol", "nativeProtocol", "nativePresentationABI",
                               "compiledPresentationABI", "managerFeatureCatalogVersion"}) {
    // Numbers that fit in 64 bits decode, then fail the contract, because each of these fields
    // must equal a small fixed value.
    for (std::string_view number : {edges::kPast32Bits, edges::kLargestInt}) {
      EXPECT_EQ(errorText(DecodeNative34ProviderProfile(edges::withNumber(valid, key, number)).status),
                kContract)
          << key << " " << number;
    }
    // Past 64 bits the decode itself fails, so the closed-reading message is reported and Validate
    // never runs.
    EXPECT_EQ(
        errorText(DecodeNative34ProviderProfile(edges::withNumber(valid, key, edges::kPast64Bits)).status),
        kClosed)
        << key;
  }
}

}  // namespace
}  // namespace zorv::managerwire
