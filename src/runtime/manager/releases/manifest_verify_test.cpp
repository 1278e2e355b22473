/*
 * Tests VerifyManifest, which takes raw manifest bytes, a detached signature, a key map and the
 * device's project and profile ids, and returns either a decoded Manifest or an error whose exact
 * text every test compares. managed() builds a baseline that passes. Each case edits one field of
 * a fresh copy, re-encodes it and signs those exact bytes through Verify, so only the edited rule
 * can fail. The size and signature-length gate answers first, and a wrong signature hides any
 * content fault. Later tests cover the order of the content rules, integers at and past 64 bits,
 * and how absent and empty optional lists are written and read back.
 */
#include <functional>

#include <gtest/gtest.h>

#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/integer_edges.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::manager {
namespace {

// Sixty-four hex characters, the length of a hex SHA-256; the same value serves as the compiler
// digest, the artifact hash and the payload report checksum.
const std::string kDigest(64, 'a');

using Signer = zorv::testing::Ed25519Signer;

// Baseline accepted under the enrollment "plant-7"/"line.a": format 4, one runtime artifact whose
// name matches the single hash entry, a web-only runtime contract, and key id "company-2026"
// matching Verify's key map. Every ContentRulesInOrder case starts from it, so changing a field
// here can shift which rule a case reaches.
Manifest managed() {
  Manifest m;
  m.formatVersion = 4;
  m.product = "r4417_0018";
  m.projectId = "plant-7";
  m.profileId = "line.a";
  m.buildId = "build-1";
  m.target = "web-linux-amd64";
  m.compiler = {"studio", "1.2.3", kDigest};
  m.protocolVersion = "1";
  m.signingKeyId = "company-2026";
  m.artifacts = {{.name = "runtime-dist.tar.gz",
                  .component = "runtime",
                  .applicationVersion = "",
                  .image = "",
                  .imageId = ""}};
  // Hash entries must match the artifacts by name; the "hash count" case adds a hash with no
  // artifact to reach the inventory rule.
  m.hashes = {{"runtime-dist.tar.gz", kDigest}};
  m.payloadReportSha256 = kDigest;
  RuntimeContract c;
  c.managerProtocol = 1;
  c.engine = "go";
  c.schemaVersion = 1;
  // The readable schemas must include schemaVersion: {2,1} is accepted below, while {2} is
  // refused.
  c.readableSchemas = {1};
  c.storageProvider = "sqlite";
  c.renderers = {"web"};
  c.defaultRenderer = "web";
  m.runtime = c;
  return m;
}

// Holds one Ed25519 signer and a key map naming its public key under the baseline's key id. raw
// signs exactly the bytes it verifies, so an error from raw or of is never a signature error;
// tests that need a bad signature call VerifyManifest directly.
struct Verify {
  Signer signer;
  // The initializer reads signer, so signer must stay declared before keys.
  std::map<std::string, std::string> keys{{"company-2026", signer.pem()}};
  Result<Manifest> raw(const std::string& raw) const {
    return VerifyManifest(raw, signer.sign(raw), keys, "plant-7", "line.a");
  }
  // json::encode writes an absent optional as null, as WrittenFormKeepsAbsentApartFromEmpty
  // checks.
  Result<Manifest> of(const Manifest& m) const { return raw(json::encode(m)); }
};

// An empty string means accepted, so every expectation compares one string.
std::string errorOf(const Result<Manifest>& r) { return r ? "" : r.error().text(); }

// A valid signature must come before any content rule is reported.
TEST(VerifyManifest, SignatureGatesEveryContentRule) {
  Verify v;
  ASSERT_EQ(errorOf(v.of(managed())), "");
  std::string raw = json::encode(managed());
  const std::string oversized = "signed project metadata missing or oversized";
  // Empty input and signatures one byte short of or past Ed25519's 64 bytes all share the size
  // message.
  EXPECT_EQ(errorOf(VerifyManifest("", v.signer.sign(""), v.keys, "plant-7", "line.a")), oversized);
  std::vector<std::uint8_t> sig = v.signer.sign(raw);
  for (std::size_t n : {63u, 65u}) {
    std::vector<std::uint8_t> s = sig;
    s.resize(n);
    EXPECT_EQ(errorOf(VerifyManifest(raw, s, v.keys, "plant-7", "line.a")), oversized) << n;
  }
  // Exactly 1 MiB of signed bytes passes step 1 (white space after the value).
  std::string big = raw + std::string(1048576 - raw.size(), ' ');
  EXPECT_EQ(errorOf(v.raw(big)), "");
  EXPECT_EQ(errorOf(v.raw(big + " ")), oversized);

  // Dropping the closing brace and appending a member tests strict decoding: an unknown member and
  // a second "product" are refused. A second value after the object is refused as trailing
  // content.
  EXPECT_EQ(errorOf(v.raw(raw.substr(0, raw.size() - 1) + R"(,"extra":1})")),
            "invalid package manifest: json: unknown field \"extra\"");
  EXPECT_EQ(errorOf(v.raw(raw.substr(0, raw.size() - 1) + R"(,"product":"x"})")),
            "invalid package manifest: duplicate JSON property");
  EXPECT_EQ(errorOf(v.raw(raw + "{}")), "invalid package manifest: trailing JSON content");

  // A content fault under a wrong signature is reported as the signature.
  Manifest foreign = managed();
  // foreign is checked against sig, the signature of the baseline bytes. Its product alone would
  // break the marker rule, yet the signature error comes back.
  foreign.product = "other";
  std::string foreignRaw = json::encode(foreign);
  EXPECT_EQ(errorOf(VerifyManifest(foreignRaw, sig, v.keys, "plant-7", "line.a")),
            "project package signature invalid");
  // A key id absent from the map is refused; no other key is tried.
  Manifest unknownKey = managed();
  unknownKey.signingKeyId = "someone";
  EXPECT_EQ(errorOf(v.of(unknownKey)), "unknown signing key; explicit company key enrollment required");
  Verify rsa;
  // An RSA public key stored under the right id gets its own message, separate from a malformed
  // key.
  rsa.keys["company-2026"] = testing::publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  EXPECT_EQ(errorOf(rsa.of(managed())),
            "project package signing requires Ed25519, not application-update RSA keys");
  // One stray byte after the Ed25519 PEM is enough to fail key parsing.
  rsa.keys["company-2026"] = v.signer.pem() + "x";
  EXPECT_EQ(errorOf(rsa.of(managed())), "Ed25519 SPKI public key required");
}

// Each case edits a fresh baseline and expects acceptance ("") or exactly one message. Where an
// edit breaks more than one rule, the expected message records which check runs first.
TEST(VerifyManifest, ContentRulesInOrder) {
  Verify v;
  using Edit = std::function<void(Manifest&)>;
  // Dereferences the optional contract, which managed() always sets.
  auto contract = [](Manifest& m) -> RuntimeContract& { return *m.runtime; };
  // Builds n distinct names ref0, ref1, ..., so the 1000 and 1001 cases hit the count limit and
  // never the duplicate rule.
  auto refs = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("ref" + std::to_string(i));
    return out;
  };
  struct Case {
    std::string label;
    Edit edit;
    std::string want;
  };
  const Case cases[] = {
      {"marker", [](Manifest& m) { m.product = "r4417"; }, "unsupported project package marker"},
      {"compiler id", [](Manifest& m) { m.compiler.id = ".."; }, "unsafe package identity"},
      {"other device", [](Manifest& m) { m.projectId = "plant-8"; },
       "package project/profile does not match device enrollment"},
      {"protocol", [](Manifest& m) { m.protocolVersion = std::string(65, '1'); },
       "compiler/protocol identity required"},
      {"1000 refs", [&](Manifest& m) { m.credentialRefs = refs(1000); }, ""},
      {"1001 refs", [&](Manifest& m) { m.credentialRefs = refs(1001); }, "too many credential references"},
      {"repeated ref",
       [](Manifest& m) {
         // Two equal references share the message of an invalid one.
         m.credentialRefs = {{"a", "a"}};
       },
       "invalid or duplicate credential reference"},
      {"bad type",
       [](Manifest& m) {
         // The reference has a types entry, but "ftp" is not an accepted type.
         m.credentialRefs = {{"a"}};
         m.credentialTypes = {{{"a", "ftp"}}};
       },
       "unsupported credential type"},
      {"same component",
       [](Manifest& m) {
         // The second artifact has a matching hash, so the counts agree and the
         // duplicate-component rule is the one that answers.
         m.artifacts.push_back(
             {.name = "b", .component = "runtime", .applicationVersion = "", .image = "", .imageId = ""});
         m.hashes["b"] = kDigest;
       },
       "invalid or duplicate signed artifact"},
      {"hash count", [](Manifest& m) { m.hashes["b"] = kDigest; }, "signed artifact inventory mismatch"},
      {"no report first",
       [](Manifest& m) {
         // Artifact and hash are renamed together, so the inventory stays consistent while the
         // report checksum is empty; the report rule answers.
         m.payloadReportSha256.clear();
         m.artifacts[0].name = "x";
         m.hashes = {{"x", kDigest}};
       },
       "signed payload report checksum required"},
      {"legacy with contract", [](Manifest& m) { m.formatVersion = 2; },
       "legacy Web release must include web/API/gateway exactly once"},
      {"format 1", [](Manifest& m) { m.formatVersion = 1; }, "unsupported project package format"},
      {"format 6", [](Manifest& m) { m.formatVersion = 6; }, "unsupported project package format"},
      {"initialization",
       [](Manifest& m) {
         // Even an empty catalog is refused in this managed release.
         m.initialization = runtimecatalog::Catalog{.formatVersion = 1, .lines = {}, .machines = {}};
       },
       "inline initialization only belongs to a compiled module release"},
      {"image", [](Manifest& m) { m.artifacts[0].image = "a:b"; },
       "managed/native artifacts cannot be container images"},
      {"engine", [&](Manifest& m) { contract(m).engine = "node"; },
       "unsupported managed backend/archive contract"},
      {"windows lock", [&](Manifest& m) { m.target = "web-windows-amd64"; },
       "Windows Runtime requires explicit signed state-root lock compatibility; recompile with an updated "
       "compiler"},
      {"target", [&](Manifest& m) { m.target = "web-linux-x64"; }, "unsupported managed platform/target"},
      {"schemas [2,1]",
       [&](Manifest& m) {
         // Order does not matter: {2,1} still contains schema 1 and is accepted.
         contract(m).readableSchemas = {2, 1};
       },
       ""},
      {"schemas [2]", [&](Manifest& m) { contract(m).readableSchemas = {2}; },
       "incomplete renderer/archive contract"},
      {"schemas repeated",
       [&](Manifest& m) {
         // A repeated schema is refused even though it is the right one.
         contract(m).readableSchemas = {1, 1};
       },
       "invalid readable schemas"},
      {"schemas none", [&](Manifest& m) { contract(m).readableSchemas = {}; },
       "explicit readable schema inventory required"},
      // Integers are 64 bits wide: 2^32 + 1 is not 1, and 2^63 - 1 reaches the rules.
      {"schemas [2^32 + 1]", [&](Manifest& m) { contract(m).readableSchemas = {4294967297LL}; },
       "invalid readable schemas"},
      {"schemas [2^63 - 1]", [&](Manifest& m) { contract(m).readableSchemas = {INT64_MAX}; },
       "invalid readable schemas"},
      {"schema 2^32 + 1", [&](Manifest& m) { contract(m).schemaVersion = 4294967297LL; },
       "unsupported managed backend/archive contract"},
      {"manager protocol 2^31", [&](Manifest& m) { contract(m).managerProtocol = 2147483648LL; },
       "unsupported managed backend/archive contract"},
      {"format 2^32 + 4", [](Manifest& m) { m.formatVersion = 4294967300LL; },
       "unsupported project package format"},
      {"format 2^63 - 1", [](Manifest& m) { m.formatVersion = INT64_MAX; },
       "unsupported project package format"},
      {"revision 2^63 - 1 is carried", [](Manifest& m) { m.projectRevision = INT64_MAX; }, ""},
      {"renderer", [&](Manifest& m) { contract(m).renderers = {"vnc"}; }, "invalid renderers"},
      {"remote without web",
       [&](Manifest& m) {
         // remoteWeb set on a native-only renderer set is the mismatch here; the target, default
         // and native protocol are otherwise consistent.
         m.target = "native-linux-amd64";
         contract(m).renderers = {"native"};
         contract(m).defaultRenderer = "native";
         contract(m).nativeProtocol = 32;
         contract(m).remoteWeb = true;
       },
       "renderer/remote/native protocol mismatch"},
      {"native with web second",
       [&](Manifest& m) {
         // A native target may list web too, as long as native is the default.
         m.target = "native-linux-amd64";
         contract(m).renderers = {"web", "native"};
         contract(m).defaultRenderer = "native";
         contract(m).nativeProtocol = 32;
       },
       ""},
      {"native defaulting to web",
       [&](Manifest& m) {
         // defaultRenderer stays "web" from managed(), which a native target refuses.
         m.target = "native-linux-amd64";
         contract(m).renderers = {"web", "native"};
         contract(m).nativeProtocol = 32;
       },
       "target and renderer composition mismatch"},
      {"web with both",
       [&](Manifest& m) {
         // The web target keeps its web default but also lists native, which is refused.
         contract(m).renderers = {"web", "native"};
         contract(m).nativeProtocol = 32;
       },
       "target and renderer composition mismatch"},
  };
  // A fresh baseline per case keeps the edits from accumulating.
  for (const auto& c : cases) {
    Manifest m = managed();
    c.edit(m);
    EXPECT_EQ(errorOf(v.of(m)), c.want) << c.label;
  }
}

// A number too wide for 64 bits is edited straight into the JSON text and validly signed. The
// decoder refuses it, and the error names the field path: Manifest.formatVersion at the top level,
// Manifest.runtime.<key> for contract fields.
TEST(VerifyManifest, IntegersPast64BitsAreTheDecodersToRefuse) {
  Verify v;
  const std::string raw = json::encode(managed());
  for (std::string_view key : {"formatVersion", "schemaVersion", "readableSchemas", "managerProtocol"}) {
    const std::string path =
        key == "formatVersion" ? "Manifest.formatVersion" : "Manifest.runtime." + std::string(key);
    EXPECT_EQ(errorOf(v.raw(edges::withNumber(raw, key, edges::kPast64Bits))),
              "invalid package manifest: " + edges::pastIntError(path))
        << key;
  }
}

// An absent credentialRefs is written as null in its place between signingKeyId and artifacts, and
// an empty one as []; decoding keeps present-but-empty apart from absent.
TEST(VerifyManifest, WrittenFormKeepsAbsentApartFromEmpty) {
  Verify v;
  Manifest m = managed();
  std::string raw = json::encode(m);
  EXPECT_NE(raw.find(R"("signingKeyId":"company-2026","credentialRefs":null,"artifacts":[)"),
            std::string::npos)
      << raw;
  m.credentialRefs = std::vector<std::string>{};
  m.credentialTypes = std::map<std::string, std::string>{};
  raw = json::encode(m);
  EXPECT_NE(raw.find(R"("credentialRefs":[],"artifacts")"), std::string::npos) << raw;
  // The empty types map is appended by hand; the encoded output is asserted only for
  // credentialRefs.
  auto read = v.raw(raw.substr(0, raw.size() - 1) + R"(,"credentialTypes":{}})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(read->credentialRefs.has_value());
  EXPECT_TRUE(read->credentialTypes.has_value());
  // The baseline decodes with both lists absent.
  auto plain = v.of(managed());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->credentialRefs.has_value());
  EXPECT_FALSE(plain->credentialTypes.has_value());
  // Present and empty is checked as given, so it cannot cover a reference.
  m = managed();
  // The hand-appended types map has no entry for reference "a".
  m.credentialRefs = std::vector<std::string>{"a"};
  raw = json::encode(m);
  EXPECT_EQ(errorOf(v.raw(raw.substr(0, raw.size() - 1) + R"(,"credentialTypes":{}})")),
            "credential type inventory mismatch");
  // manifestDigest is pinned to a fixed 64-digit lowercase hex value for the input "abc".
  EXPECT_EQ(manifestDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorv::manager
