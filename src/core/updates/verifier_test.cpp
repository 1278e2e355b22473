#include "core/updates/verifier.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/tools.hpp"
#include "core/updates/updates_test_support.hpp"
#include "core/updates/verifier_internal.hpp"
#include "tests/support/crafted_rsa_keys.hpp"
#include "tests/support/huge_rsa_key.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::updates {
namespace {

using testing::envelopeOf;
using testing::managerRelease;
using testing::managerSource;
using zorv::testing::HugeRSAKey;
using zorv::testing::RsaSigner;
using zorv::testing::shellOutput;

// An empty text stands for success, so a table can list "" as the expected error of an accepted
// case.
std::string errorOf(const Result<Release>& r) { return r ? std::string() : r.error().text(); }

// Made once on first use, like the RSA keys of the support header, so every case reuses the same
// non-RSA key.
const std::string& ecPem() {
  static const std::string pem =
      zorv::testing::publicKeyPem("-algorithm ec -pkeyopt ec_paramgen_curve:P-256");
  return pem;
}

const std::string& ed25519Pem() {
  static const std::string pem = zorv::testing::publicKeyPem("-algorithm ed25519");
  return pem;
}

TEST(PublicKey, OnlyAnRsaKeyWithinBoundsInOnePublicKeyBlock) {
  // Static, so these slow key generations happen only once in the program.
  static const RsaSigner rsa2047(2047);
  static const RsaSigner rsa3072(3072);
  const std::string pem = testing::releaseKey().pem();
  // The release key re-exported as a PKCS #1 "RSA PUBLIC KEY" block, which PublicKey must refuse
  // for its block type alone.
  const std::string pkcs1 = shellOutput("openssl pkey -in " + testing::releaseKey().key() +
                                        " -pubout | openssl rsa -pubin -RSAPublicKey_out 2>/dev/null");
  const std::string kPem = "release public key PEM required";
  const std::string kRsa = "RSA release key of at least 2048 bits required";
  struct Case {
    std::string what;
    std::string text;
    std::string error;
    int bits = 0;
  };
  // bits is checked only for accepted keys, and refused rows leave it 0. The rows cover block
  // framing (kPem) and RSA bounds (kRsa), where the test expects 16384 bits to be accepted and
  // 16385 refused. They also cover exponents 1, even and above 2^32, plus a DER parse error passed
  // through unchanged.
  std::vector<Case> cases = {
      {"2048 bits", pem, "", 2048},
      {"3072 bits", rsa3072.pem(), "", 3072},
      {"text before the block", "release key of the plant\n" + pem, "", 2048},
      {"white space after", pem + " \n\t\n", "", 2048},
      {"2047 bits", rsa2047.pem(), kRsa},
      {"EC P-256", ecPem(), kRsa},
      {"Ed25519", ed25519Pem(), kRsa},
      {"no block", "not a key", kPem},
      {"empty", "", kPem},
      {"PKCS #1 block", pkcs1, kPem},
      {"a second block", pem + pem, kPem},
      {"text after", pem + "x", kPem},
      {"block of garbage DER", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "x509: malformed public key"},
      {"16384 bits", HugeRSAKey(16384).publicPem(), "", 16384},
      {"16385 bits", HugeRSAKey(16385).publicPem(), kRsa},
      {"262144 bits", HugeRSAKey(262144).publicPem(), kRsa},
      {"exponent 3", HugeRSAKey(2048, 3).publicPem(), "", 2048},
      {"exponent 1", HugeRSAKey(2048, 1).publicPem(), kRsa},
      {"even exponent", HugeRSAKey(2048, 65538).publicPem(), kRsa},
      {"exponent 2^32+3", HugeRSAKey(2048, (std::uint64_t{1} << 32) + 3).publicPem(), kRsa},
  };
  // A genuine key must be accepted, then each crafted variant of it refused with the RSA sentence.
  const zorv::testing::CraftedRSAKey genuine = zorv::testing::genuineRSAKey(2048);
  cases.push_back({"a genuine key of our own", genuine.publicPem(), "", 2048});
  for (const auto& crafted : zorv::testing::craftedRSAPublicKeys(genuine)) {
    cases.push_back({crafted.what, crafted.key.publicPem(), kRsa});
  }
  for (const Case& c : cases) {
    auto key = PublicKey(c.text);
    EXPECT_EQ(key ? std::string() : key.error().text(), c.error) << c.what;
    if (key) {
      EXPECT_EQ(key->bits, c.bits) << c.what;
    }
  }
}

TEST(Fingerprint, MatchesTheOpensslDigestOfTheDer) {
  const auto& key = testing::releaseKey();
  // openssl's SHA-256 of the SubjectPublicKeyInfo DER, base64-encoded, with tr removing the
  // padding and line breaks.
  std::string expected =
      shellOutput("openssl pkey -in " + key.key() +
                  " -pubout -outform DER | openssl dgst -sha256 -binary | base64 | tr -d '=\\n'");
  auto fp = Fingerprint(key.pem());
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, "SHA256:" + expected);
  // 7 characters for "SHA256:" and 43 for the unpadded base64 of 32 bytes.
  EXPECT_EQ(fp->size(), 7u + 43u);
  // Fingerprint goes through PublicKey first, so a non-RSA key fails with PublicKey's sentence.
  EXPECT_EQ(Fingerprint(ecPem()).error().text(), "RSA release key of at least 2048 bits required");
}

TEST(Newer, StrictOrderOfThreeLeadingNumbers) {
  struct Case {
    std::string candidate;
    std::string current;
    bool newer;
  };
  // Leading zeros and a leading "+" read as numbers, and text after the third number is ignored
  // ("1.2.3-beta" is 1.2.3). A leading space or a missing part makes the text unreadable, and an
  // unreadable side is never newer: 2^63-1 reads, 10^20 does not.
  const std::vector<Case> cases = {
      {"1.2.10", "1.2.9", true},
      {"1.2.3", "1.2.3", false},
      {"01.2.3", "1.2.3", false},
      {"1.2.4", "01.2.3", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.3", "1.2.4", false},
      {"0.0.1", "0.0.0", true},
      {"1.2.3-beta", "1.2.2", true},
      {"+1.2.3", "1.2.2", true},
      {"-1.2.3", "0.0.0", false},
      {"1.2", "0.0.0", false},
      {"1.2.", "0.0.0", false},
      {"", "0.0.0", false},
      {" 1.2.3", "0.0.0", false},
      {"9223372036854775807.0.0", "0.47.32", true},
      {"99999999999999999999.0.0", "0.47.32", false},
      {"1.2.3", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// A verifier whose getconf is a stand-in script.
struct GetconfCase {
  std::string what;
  std::string script;
  std::string family;
  std::string version;
};

TEST(New, DefaultHostAsksGetconfWithinASecond) {
  fs::testing::TestTree tree;
  // Each script prints what a getconf might; only "glibc <version>" from a successful run within
  // one second is taken.
  const std::vector<GetconfCase> cases = {
      {"glibc", "echo 'glibc 2.36'", "glibc", "2.36"},  {"other family", "echo 'musl 1.2.4'", "", ""},
      {"three words", "echo 'glibc 2.36 x'", "", ""},   {"one word", "echo glibc", "", ""},
      {"failure", "echo 'glibc 2.36'; exit 1", "", ""}, {"too slow", "sleep 5; echo 'glibc 2.36'", "", ""},
  };
  for (const GetconfCase& c : cases) {
    process::Tools tools;
    // Rewritten at the same path for each case, with mode 0755 so it runs as a program.
    tools.getconf = fs::testing::writeFile(tree / "getconf", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto started = std::chrono::steady_clock::now();
    // An empty Source names no host os, so the default host and getconf apply.
    Manager m = Manager::Internal::newWithTools(nullptr, {}, {}, tools);
    // The sleep-5 script must be cut off by the one-second timeout; the three-second bound leaves
    // room for process start.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.what;
    selfupdate::HostCapabilities want{.os = "linux",
                                      .arch = "amd64",
                                      .variant = "go",
                                      .libcFamily = c.family,
                                      .libcVersion = c.version,
                                      .updateGuardProtocol = 1};
    EXPECT_EQ(m.Source.Host, want) << c.what;
  }
  // A getconf that does not exist leaves the C library empty, and New still returns a verifier.
  process::Tools missing;
  missing.getconf = tree / "absent";
  EXPECT_EQ(Manager::Internal::newWithTools(nullptr, {}, {}, missing).Source.Host.libcFamily, "");
}

TEST(New, AGivenHostIsKeptAndGetconfNotRun) {
  fs::testing::TestTree tree;
  process::Tools tools;
  // The script would create a file named ran if it were ever executed.
  tools.getconf = fs::testing::writeFile(tree / "getconf", "#!/bin/sh\ntouch " + (tree / "ran") + "\n", 0755);
  platform::Paths paths;
  paths.Releases = "/r";
  Manager m = Manager::Internal::newWithTools(nullptr, managerSource(), paths, tools);
  EXPECT_EQ(m.Source.Host, testing::linuxHost());
  EXPECT_EQ(m.Paths.Releases, "/r");
  EXPECT_FALSE(m.Progress);
  // access failing means ran was never created, so getconf did not run.
  EXPECT_NE(::access((tree / "ran").c_str(), F_OK), 0);
}

// Every refusal of Verify in the order its steps run; each envelope is
// signed after its change.
TEST(Verify, EveryRefusalInStepOrder) {
  using Mutate = std::function<void(Release&)>;
  struct Case {
    std::string what;
    std::string error;
    // The envelope itself, or built from a changed release, or from a
    // changed payload text.
    std::string envelope{};
    Mutate mutate{};
    // Defaults to the test source at version 0.0.0, so release 1.2.3 counts as newer.
    Source source = managerSource();
  };
  // The unchanged release's payload. The white-space case signs this text but sends it with a
  // space inserted, so the bytes checked differ from the bytes signed.
  const std::string payload = json::encode(managerRelease());
  // Signs any payload text, so a malformed payload, such as a JSON string, passes the signature
  // step and fails at decoding.
  auto signedPayload = [](const std::string& p) { return envelopeOf(p); };
  // Each helper here changes one field of managerSource and keeps the rest.
  auto withKey = [](std::string pem) {
    Source s = managerSource();
    s.PublicKey = std::move(pem);
    return s;
  };
  auto windowsSource = [](bool allowUnsigned) {
    Source s = managerSource();
    s.Host.os = "windows";
    s.AllowUnsignedWindowsTest = allowUnsigned;
    return s;
  };
  // Changes both the platform and the compatibility os, so a Windows release gets through the
  // scope and compatibility checks on a Windows host.
  auto windows = [](Release& r) {
    r.platform = "windows-amd64";
    r.info.compatibility->os = "windows";
  };
  const std::string kScope = "release scope/platform mismatch";
  const std::string kContract = "unsupported Manager control/state contract";
  const std::string kIdentity = "signed Manager binary identity required";
  const std::string kCapabilities = "Manager software lifecycle capabilities required";
  const std::string kInfo = "invalid signed release metadata";
  // Fifteen extra names plus the two required ones make seventeen, one over the limit of sixteen;
  // the required features are present, so only the count fails.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 15; ++i) seventeen.push_back("f" + std::to_string(i));
  seventeen.insert(seventeen.end(), {"software-update-v1", "software-boot-recovery-v1"});

  // Rows with a mutate are signed after the change, rows with an explicit envelope are sent as
  // written, and the rest get the signed unchanged payload. Steps are numbered in the order Verify
  // runs them.
  const std::vector<Case> cases = {
      // 1: the envelope's JSON.
      {"empty input", "unexpected end of JSON input", ""},
      {"cut off", "unexpected end of JSON input", R"({"payload":)"},
      {"trailing text", "trailing JSON content", signedPayload(payload) + " x"},
      {"a list", "json: cannot unmarshal array into value of type Envelope", "[]"},
      // 2: the release key.
      {"no key", "release public key PEM required", signedPayload(payload), {}, withKey("")},
      {"EC key",
       "RSA release key of at least 2048 bits required",
       signedPayload(payload),
       {},
       withKey(ecPem())},
      // 3: the signature's base64.
      {"signature cut short", "illegal base64 data at input byte 3", R"({"payload":{},"signature":"QUJ"})"},
      {"signature with a stray byte", "illegal base64 data at input byte 2",
       R"({"payload":{},"signature":"QU!D"})"},
      {"signature with white space", "illegal base64 data at input byte 4",
       R"({"payload":{},"signature":"QUJD\nQUJD"})"},
      {"signature with stray bits", "illegal base64 data at input byte 2",
       R"({"payload":{},"signature":"QUJ="})"},
      {"data after padding", "illegal base64 data at input byte 4",
       R"({"payload":{},"signature":"QQ==QUJD"})"},
      // 4: the signature over the payload bytes.
      {"another key", "release metadata signature invalid", envelopeOf(payload, testing::otherKey())},
      {"white space inside the payload", "release metadata signature invalid",
       R"({"payload":)" + payload.substr(0, 1) + " " + payload.substr(1) + R"(,"signature":")" +
           encoding::base64Encode(testing::releaseKey().sign(payload)) + "\"}"},
      {"no payload", "release metadata signature invalid", R"({"signature":""})"},
      // 5: the payload's JSON.
      {"payload as a string", "json: cannot unmarshal string into value of type Release",
       signedPayload("\"" + encoding::base64Encode(encoding::bytesOf(payload)) + "\"")},
      {"schema as text", "json: cannot unmarshal string into Release.schema of type int",
       signedPayload(R"({"schema":"1"})")},
      {"sha256 not base64", "json: cannot unmarshal string into Release.info.sha256 of type []uint8",
       signedPayload(R"({"info":{"sha256":"!"}})")},
      {"modTime not RFC 3339",
       "invalid RFC 3339 time \"yesterday\"",
       {},
       [](Release& r) { r.info.modTime = "yesterday"; }},
      // 6 and 7: scope and platform.
      {"schema 2", kScope, {}, [](Release& r) { r.schema = 2; }},
      {"another product", kScope, {}, [](Release& r) { r.product = "Q71549"; }},
      {"another component", kScope, {}, [](Release& r) { r.component = "connector"; }},
      {"another platform", kScope, {}, [](Release& r) { r.platform = "linux-arm64"; }},
      // 8: the Manager contract.
      {"no manager contract", kContract, {}, [](Release& r) { r.manager.reset(); }},
      {"protocol 2", kContract, {}, [](Release& r) { r.manager->protocol = 2; }},
      {"state schema 2", kContract, {}, [](Release& r) { r.manager->stateSchema = 2; }},
      {"readable [1, 1]",
       kContract,
       {},
       [](Release& r) {
         // Exactly {1} is required, so a repeated 1 is refused just like an empty list.
         r.manager->readableStateSchemas = {1, 1};
       }},
      {"readable []", kContract, {}, [](Release& r) { r.manager->readableStateSchemas = {}; }},
      {"upper-case binary digest",
       kIdentity,
       {},
       [](Release& r) { r.manager->binarySha256 = std::string(64, 'A'); }},
      {"empty binary", kIdentity, {}, [](Release& r) { r.manager->binarySize = 0; }},
      {"binary one byte over 128 MiB", kIdentity, {}, [](Release& r) { r.manager->binarySize = 134217729; }},
      {"17 features", kCapabilities, {}, [&](Release& r) { r.manager->features = seventeen; }},
      {"a repeated feature",
       kCapabilities,
       {},
       [](Release& r) { r.manager->features.push_back("software-update-v1"); }},
      {"an upper-case feature",
       kCapabilities,
       {},
       [](Release& r) { r.manager->features.push_back("Extra"); }},
      {"a feature of 65 bytes",
       kCapabilities,
       {},
       [](Release& r) { r.manager->features.emplace_back(65, 'a'); }},
      {"no boot recovery",
       kCapabilities,
       {},
       [](Release& r) { r.manager->features = {"software-update-v1"}; }},
      // 9 and 10: the bundle contracts.
      {"with a connector contract",
       "unsupported Connector application/Host bundle contract",
       {},
       [](Release& r) { r.connector = ConnectorContract{}; }},
      {"with a studio contract",
       "complete Studio application bundle contract required",
       {},
       [](Release& r) { r.studio = StudioContract{}; }},
      // 11: the release file.
      {"two-part version", kInfo, {}, [](Release& r) { r.info.version = "1.2"; }},
      {"artifact not a zip", kInfo, {}, [](Release& r) { r.artifact = "release.tar"; }},
      {"artifact beginning with a dot", kInfo, {}, [](Release& r) { r.artifact = ".x.zip"; }},
      {"empty archive", kInfo, {}, [](Release& r) { r.info.size = 0; }},
      {"archive one byte over 200 MiB", kInfo, {}, [](Release& r) { r.info.size = 209715201; }},
      {"digest of 31 bytes", kInfo, {}, [](Release& r) { r.info.sha256.pop_back(); }},
      {"no archive signature", kInfo, {}, [](Release& r) { r.info.signature.clear(); }},
      // 12: host compatibility.
      {"no compatibility record",
       "update compatibility metadata is required",
       {},
       [](Release& r) { r.info.compatibility.reset(); }},
      {"another os",
       "update release is incompatible with this host: operating system \"windows\" is required",
       {},
       [](Release& r) { r.info.compatibility->os = "windows"; }},
      {"guard protocol 2",
       "update release is incompatible with this host: update guard protocol 2 is required",
       {},
       [](Release& r) { r.info.compatibility->updateGuardProtocol = 2; }},
      // 13: version order and Authenticode.
      {"the same version", "no newer release available", {}, {}, managerSource("1.2.3")},
      {"an older version", "release is older; downgrade refused", {}, {}, managerSource("1.2.4")},
      {"leading zero",
       "release is older; downgrade refused",
       {},
       [](Release& r) { r.info.version = "01.2.3"; },
       managerSource("1.2.3")},
      {"version beyond int64",
       "release is older; downgrade refused",
       {},
       [](Release& r) { r.info.version = "99999999999999999999.0.0"; },
       managerSource("0.47.32")},
      {"0.0.0 against 0.0.0", "no newer release available", {}, [](Release& r) { r.info.version = "0.0.0"; }},
      {"windows without Authenticode",
       "Windows release lacks Authenticode; automatic update refused",
       {},
       windows,
       windowsSource(false)},
      {"windows downgrade without Authenticode",
       "release is older; downgrade refused",
       {},
       [&](Release& r) {
         // Passes platform and compatibility as a Windows release, so the refusal must come from a
         // later step.
         windows(r);
         r.info.version = "0.0.1";
       },
       [&] {
         Source s = windowsSource(false);
         // Against 1.0.0, release 0.0.1 is older; the version step runs before the Authenticode
         // step, so the downgrade sentence is the one returned.
         s.Version = "1.0.0";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    std::string envelope = c.envelope;
    if (c.mutate) {
      Release r = managerRelease();
      c.mutate(r);
      envelope = envelopeOf(r);
    } else if (envelope.empty() && c.what != "empty input") {
      envelope = envelopeOf(payload);
    }
    // managerSource names a host, so New keeps it and getconf is not consulted.
    Manager m = New(nullptr, c.source, {});
    auto got = m.Verify(envelope);
    EXPECT_EQ(errorOf(got), c.error) << c.what;
  }
}

TEST(Verify, AcceptedReleasesCarryTheirEnvelope) {
  using Mutate = std::function<void(Release&)>;
  struct Case {
    std::string what;
    Mutate mutate{};
    Source source = managerSource();
  };
  auto component = [](std::string_view name) {
    Source s = managerSource();
    s.Component = std::string(name);
    return s;
  };
  // Sixty-four lower-case hex digits, which the contract validity checks accept as a digest.
  const std::string h = std::string(64, 'a');
  // Each row sits on an accepted edge: the inclusive size bounds, sixteen features (two plus
  // fourteen), an empty modification time, the Windows cases, and connector or studio releases
  // whose Manager contract is removed as their component requires.
  const std::vector<Case> cases = {
      {"as made"},
      {"binary of 128 MiB", [](Release& r) { r.manager->binarySize = 134217728; }},
      {"archive of 200 MiB", [](Release& r) { r.info.size = 209715200; }},
      {"sixteen features",
       [](Release& r) {
         for (int i = 0; i < 14; ++i) r.manager->features.push_back("f-" + std::to_string(i));
       }},
      {"no modification time", [](Release& r) { r.info.modTime.clear(); }},
      {"variant go, os in capitals",
       [](Release& r) {
         // The test expects the compatibility check to accept os "Linux ", even though its case
         // and trailing space differ from the host's "linux".
         r.info.compatibility->variant = "go";
         r.info.compatibility->os = "Linux ";
       }},
      {"windows without Authenticode, allowed for tests",
       [](Release& r) {
         r.platform = "windows-amd64";
         r.info.compatibility->os = "windows";
       },
       [] {
         Source s = managerSource();
         s.Host.os = "windows";
         s.AllowUnsignedWindowsTest = true;
         return s;
       }()},
      {"windows with Authenticode",
       [](Release& r) {
         r.platform = "windows-amd64";
         r.info.compatibility->os = "windows";
         r.authenticode = true;
       },
       [] {
         Source s = managerSource();
         s.Host.os = "windows";
         return s;
       }()},
      {"connector without its contract",
       [](Release& r) {
         r.component = "connector";
         // A connector release is accepted without a connector contract, since that contract is
         // optional while the Manager one is forbidden.
         r.manager.reset();
       },
       component("connector")},
      {"connector with a valid contract",
       [&](Release& r) {
         r.component = "connector";
         r.manager.reset();
         r.connector = ConnectorContract{.protocol = 1,
                                         .directory = "Application",
                                         .inventorySha256 = h,
                                         .hostSha256 = h,
                                         .binarySha256 = h,
                                         .binarySize = 1};
       },
       component("connector")},
      {"studio with a valid contract",
       [&](Release& r) {
         r.component = "studio";
         r.manager.reset();
         r.studio = StudioContract{.protocol = 1,
                                   .directory = "Application",
                                   .inventorySha256 = h,
                                   .binarySha256 = h,
                                   .binarySize = 1};
       },
       component("studio")},
  };
  for (const Case& c : cases) {
    Release want = managerRelease();
    if (c.mutate) c.mutate(want);
    std::string envelope = envelopeOf(want);
    auto got = New(nullptr, c.source, {}).Verify(envelope);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->envelope, envelope) << c.what;
    // Apart from the envelope copy, the returned release must equal the signed one field by field.
    want.envelope = envelope;
    EXPECT_EQ(*got, want) << c.what;
  }
}

TEST(Verify, BundleComponentsRefuseForeignOrIncompleteContracts) {
  const std::string h = std::string(64, 'a');
  struct Case {
    std::string what;
    std::string component;
    std::function<void(Release&)> mutate;
    std::string error;
  };
  const ConnectorContract connector{.protocol = 1,
                                    .directory = "Application",
                                    .inventorySha256 = h,
                                    .hostSha256 = h,
                                    .binarySha256 = h,
                                    .binarySize = 1};
  const StudioContract studio{
      .protocol = 1, .directory = "Application", .inventorySha256 = h, .binarySha256 = h, .binarySize = 1};
  // managerRelease carries a Manager contract, so rows that give the release another contract
  // reset it first. The last row shows the Connector check running before the Studio one.
  const std::vector<Case> cases = {
      {"connector with a Manager contract", "connector", [](Release&) {},
       "Manager contract on another application component"},
      {"connector contract in another directory", "connector",
       [&](Release& r) {
         r.manager.reset();
         r.connector = connector;
         // The directory must be exactly "Application".
         r.connector->directory = "App";
       },
       "unsupported Connector application/Host bundle contract"},
      {"connector contract without host digest", "connector",
       [&](Release& r) {
         r.manager.reset();
         r.connector = connector;
         // An empty Host digest fails validHash, so the whole contract is invalid.
         r.connector->hostSha256.clear();
       },
       "unsupported Connector application/Host bundle contract"},
      {"connector with a studio contract", "connector",
       [&](Release& r) {
         r.manager.reset();
         r.studio = studio;
       },
       "complete Studio application bundle contract required"},
      {"studio without its contract", "studio", [](Release& r) { r.manager.reset(); },
       "complete Studio application bundle contract required"},
      {"studio contract of protocol 2", "studio",
       [&](Release& r) {
         r.manager.reset();
         r.studio = studio;
         // Only protocol 1 makes a Studio contract valid.
         r.studio->protocol = 2;
       },
       "complete Studio application bundle contract required"},
      {"studio with a connector contract", "studio",
       [&](Release& r) {
         r.manager.reset();
         r.studio = studio;
         r.connector = connector;
       },
       "unsupported Connector application/Host bundle contract"},
  };
  for (const Case& c : cases) {
    Release r = managerRelease();
    // The component is set on both the release and the source, so the scope step passes and only
    // the contract checks decide.
    r.component = c.component;
    c.mutate(r);
    Source s = managerSource();
    s.Component = c.component;
    EXPECT_EQ(errorOf(New(nullptr, s, {}).Verify(envelopeOf(r))), c.error) << c.what;
  }
}

TEST(Verify, ThePayloadIsTakenAsItStandsInTheEnvelope) {
  const std::string payload = json::encode(managerRelease());
  const std::string sig = encoding::base64Encode(testing::releaseKey().sign(payload));
  // The encoding of an empty Release, never signed; the signed payload member after it replaces
  // it.
  const std::string other = json::encode(Release{});
  struct Case {
    std::string what;
    std::string envelope;
  };
  // Every envelope carries the same signed payload text. Only the JSON around it varies: white
  // space, member order, unknown members, key case, and a duplicated payload member where the last
  // one counts.
  const std::vector<Case> cases = {
      {"white space around the payload",
       "{ \"payload\" :\n\t" + payload + "\n , \"signature\":\"" + sig + "\" }\n"},
      {"members in another order", R"({"signature":")" + sig + R"(","payload":)" + payload + "}"},
      {"unknown members", R"({"comment":{"a":[1]},"payload":)" + payload + R"(,"signature":")" + sig + "\"}"},
      {"keys in another case", R"({"PAYLOAD":)" + payload + R"(,"Signature":")" + sig + "\"}"},
      {"the last payload counts",
       R"({"payload":)" + other + R"(,"payload":)" + payload + R"(,"signature":")" + sig + "\"}"},
  };
  for (const Case& c : cases) {
    auto got = New(nullptr, managerSource(), {}).Verify(c.envelope);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    // The envelope kept is the exact input text, not a re-encoding of it.
    EXPECT_EQ(got->envelope, c.envelope) << c.what;
    EXPECT_EQ(got->info.version, "1.2.3") << c.what;
  }
}

TEST(Verify, UnknownPayloadMembersAreIgnoredAndKeysFolded) {
  std::string payload = json::encode(managerRelease());
  // Inserted just after the opening brace, ahead of the first member; the payload is signed only
  // after this edit and the next.
  payload.insert(1, R"("comment":{"by":"build"},)");
  auto at = payload.find(R"("artifact")");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "artifact" with its quotes, and the upper-case key still fills the
  // artifact field.
  payload.replace(at, 10, R"("ARTIFACT")");
  auto got = New(nullptr, managerSource(), {}).Verify(envelopeOf(payload));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->artifact, "zorv-runtime-manager-1.2.3.zip");
}

}  // namespace
}  // namespace zorv::updates
