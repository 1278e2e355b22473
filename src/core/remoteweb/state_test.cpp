/*
 * Tests reading bounded state files under a data directory, and loading and checking the remote
 * Web TLS identity. The StateFile fixture drives readStateFile with a 16-byte limit and a
 * private-permission check. It covers refused paths and entries, and changes injected through the
 * afterExamination hook between examining and opening an entry. The Identities fixture makes one
 * P-256 key per suite, writes remote-web.json plus a certificate and key file, and loads them
 * through readIdentity at a fixed fake time. Later tests take the Report of a loaded identity and
 * pass it to ValidateAt and renews.
 */
#include "core/remoteweb/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/pem.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/platform/private_unix.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::remoteweb {
namespace {

using fs::testing::writeFile;
namespace sfs = std::filesystem;

// read() passes this as the byte limit, so a file of exactly 16 bytes is accepted and one of 17 is
// refused; keeping it small lets tests build both sides cheaply.
constexpr std::size_t kLimit = 16;
// The expected error texts are compared exactly against error().text(), so any change of wording
// in the reader must be mirrored here.
constexpr const char* kPath = "relative normalized remote Web state path required";
constexpr const char* kHidden = "hidden/traversing remote Web state path refused";
constexpr const char* kLink = "remote Web state symlink or non-directory refused";
constexpr const char* kBounded = "bounded regular remote Web state file with private permissions required";
constexpr const char* kChanged = "remote Web state changed while opening";
constexpr const char* kExceeded = "remote Web state read limit exceeded";

// Check callback handed to readStateFile; it is what produces the current-user-only refusal for
// the group-readable file below.
Status privateFile(const fs::File& f) { return platform::checkPrivateHandle(f, false); }

// Each test gets a fresh TestTree holding data/sub/key.pem with six bytes at mode 0600.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directories builds data as well as data/sub in one call.
    sfs::create_directories(dir + "/sub");
    writeFile(dir + "/sub/key.pem", "secret", 0600);
  }
  // Permission checking is on unless a test passes check=false, and hooks default to none, so
  // plain calls exercise the full reader.
  Result<std::string> read(const std::string& rel, bool check = true, const StateReadHooks& hooks = {}) {
    return readStateFile(dir, rel, check, kLimit, privateFile, hooks);
  }
  fs::testing::TestTree t;
  // t is declared before dir, so the tree already exists when this initializer runs.
  std::string dir = t / "data";
};

// The cases share one tree that is never reset, so each arrange only adds entries under names no
// earlier case used. The expected text shows which step rejected the path first. A leading ".." is
// reported as hidden/traversing, while "sub/../sub" already fails the earlier normalized-path
// rule.
TEST_F(StateFile, RefusesEachPathAndEntryInStepOrder) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string rel;
    std::string want;
  };
  // Arrange step for cases that need only the tree SetUp made.
  const auto none = [] {};
  // The NUL case is built with an explicit length of 5, since a plain literal would end at the
  // NUL. A zero-byte file fails the same bounded-regular rule as one byte over the limit, and so
  // does a FIFO or a directory. The missing case shows the lstat call and the full path in its
  // text.
  const std::vector<Case> cases = {
      {"empty path", none, "", kPath},
      {"absolute", none, "/a", kPath},
      {"backslash", none, "a\\b", kPath},
      {"colon", none, "a:b", kPath},
      {"doubled slash", none, "sub//key.pem", kPath},
      {"dot-dot inside", none, "sub/../sub/key.pem", kPath},
      {"trailing slash", none, "sub/", kPath},
      {"NUL", none, std::string("sub\0x", 5), kPath},
      {"parent", none, "../a", kHidden},
      {"hidden directory", none, ".x/y", kHidden},
      {"final link inside", [&] { sfs::create_symlink(dir + "/sub/key.pem", dir + "/sub/link.pem"); },
       "sub/link.pem", kLink},
      {"middle link inside", [&] { sfs::create_directory_symlink(dir + "/sub", dir + "/alias"); },
       "alias/key.pem", kLink},
      {"file as middle element", [&] { writeFile(dir + "/plain", "x", 0600); }, "plain/key.pem", kLink},
      {"empty file", [&] { writeFile(dir + "/empty", "", 0600); }, "empty", kBounded},
      {"one byte too many", [&] { writeFile(dir + "/big", std::string(kLimit + 1, 'x'), 0600); }, "big",
       kBounded},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0); }, "fifo", kBounded},
      {"directory", none, "sub", kBounded},
      {"missing", none, "sub/none.pem", "lstat " + dir + "/sub/none.pem: no such file or directory"},
      {"group-readable with the check", [&] { writeFile(dir + "/sub/shared.pem", "k", 0640); },
       "sub/shared.pem", "current-user-only private file/directory required"},
  };
  // Arrange runs before each read, so files from earlier cases stay in place.
  for (const auto& c : cases) {
    c.arrange();
    auto got = read(c.rel);
    // Success is mapped to "ok" so one string comparison covers both outcomes, and the case name
    // is streamed to identify a failing row.
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
  }
  // Beyond its text, the missing-file error must also classify as not found.
  EXPECT_TRUE(read("sub/none.pem").error().isNotFound());
}

// Accept side of the bounds: exactly kLimit bytes come back whole.
TEST_F(StateFile, ReturnsTheExactBytesUpToTheLimit) {
  writeFile(dir + "/sub/full.pem", std::string(kLimit, 'z'), 0600);
  writeFile(dir + "/sub/public.pem", "certificate", 0644);
  EXPECT_EQ(read("sub/key.pem").value(), "secret");
  EXPECT_EQ(read("sub/full.pem").value(), std::string(kLimit, 'z'));
  // With check=false the private-permission callback is skipped, so the 0644 file is returned.
  EXPECT_EQ(read("sub/public.pem", false).value(), "certificate");
}

// What changes between the examination and the opening is caught without
// following it and without blocking on a pipe.
TEST_F(StateFile, AnEntryChangedAfterItsExamination) {
  // Every case rereads this path after its swap; the loop rebuilds the tree first so each swap
  // starts from the SetUp state.
  const std::string key = dir + "/sub/key.pem";
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string want;
  };
  // Each swap runs through afterExamination, after the reader has examined the entry but before it
  // opens it. A link, a FIFO, a file renamed over the key and a directory turned into a link all
  // give the changed-while-opening error. A regular file at the same path grown past the limit
  // instead fails on the read limit.
  const std::vector<Case> cases = {
      {"link to a file inside",
       [&] {
         // other.pem holds the same bytes and mode, so the refusal comes from the entry changing,
         // not from its content.
         writeFile(dir + "/other.pem", "secret", 0600);
         sfs::remove(key);
         sfs::create_symlink(dir + "/other.pem", key);
       },
       kChanged},
      {"FIFO",
       [&] {
         sfs::remove(key);
         // Opening a FIFO for reading can wait for a writer; the five-second bound below shows the
         // reader does not wait on it.
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
       },
       kChanged},
      {"another file",
       [&] {
         writeFile(dir + "/other.pem", "secret", 0600);
         // rename puts a different file with identical bytes and mode at the same path.
         sfs::rename(dir + "/other.pem", key);
       },
       kChanged},
      {"middle directory made a link",
       [&] {
         // sub now reaches the same directory through a link, so the path still leads to the same
         // key.pem, yet it must be refused.
         sfs::rename(dir + "/sub", dir + "/moved");
         sfs::create_directory_symlink(dir + "/moved", dir + "/sub");
       },
       kChanged},
      {"grown past the limit", [&] { writeFile(key, std::string(kLimit + 1, 'x'), 0600); }, kExceeded},
  };
  for (const auto& c : cases) {
    // The previous swap left the tree altered, so it is removed and SetUp is called directly to
    // recreate data/sub/key.pem.
    sfs::remove_all(dir);
    SetUp();
    // Elapsed time is measured to show that no swap made the read block.
    const auto started = std::chrono::steady_clock::now();
    // The designated initializer sets only afterExamination in StateReadHooks.
    auto got = read("sub/key.pem", true, {.afterExamination = c.swap});
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
}

// Name of the subdirectory install writes both identity files into; expected paths below are built
// from it.
constexpr const char* kKeyDir = "remote-web-0123456789abcdef0123456789abcdef";
constexpr const char* kCover = "remote Web TLS certificate must cover every configured origin";
constexpr const char* kValid = "currently valid remote Web TLS certificate required";

// Certificates valid through 2028, made once for the suite.
class Identities : public ::testing::Test {
 protected:
  // Key generation runs once per suite; the maker and key text live behind static raw pointers
  // that TearDownTestSuite deletes in reverse order.
  static void SetUpTestSuite() {
    maker_ = new zorv::testing::X509Maker();
    key_ = new std::string(maker_->key(kP256));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete maker_;
  }
  // Options passed to X509Maker::key; each call makes a fresh key, which the "another
  // certificate's key" case relies on.
  static constexpr const char* kP256 = "-algorithm ec -pkeyopt ec_paramgen_curve:P-256";

  // The default validity window is filled in only when startDate is empty, and both of its ends
  // are then set, so a caller wanting its own window must give startDate. The key defaults to the
  // suite key.
  static std::string certificate(zorv::testing::CertificateOptions o, const std::string& key = *key_) {
    if (o.startDate.empty()) {
      o.startDate = "20280101000000Z";
      o.endDate = "20290101000000Z";
    }
    return maker_->pem(maker_->certificate(key, o));
  }
  static std::string plantCertificate() {
    // Subject alternative names cover one DNS name, an IPv4 and an IPv6 address, matching the
    // default origins install writes.
    return certificate({.altNames = {"DNS:plant.local", "IP:10.0.0.5", "IP:::1"}});
  }

  // Creates the key directory install writes into; the loops call this again after remove_all.
  void SetUp() override { sfs::create_directories(dir + "/" + kKeyDir); }

  // remote-web.json naming kKeyDir's two files, and those files.
  void install(const std::string& certificatePem, const std::string& keyPem,
               std::vector<std::string> origins = {"https://plant.local:9443", "https://10.0.0.5:9443"},
               mode_t certificateMode = 0600, mode_t keyMode = 0600) {
    // Both file paths in the configuration are relative to dir. The default origins use the
    // listener's port, which the origin check requires.
    Config config{1, "0.0.0.0:9443", std::move(origins), std::string(kKeyDir) + "/certificate.pem",
                  std::string(kKeyDir) + "/private-key.pem"};
    // Written at 0600, since the configuration itself must be private, as the group-readable
    // configuration case shows.
    writeFile(dir + "/remote-web.json", json::encode(config, true) + "\n", 0600);
    // Separate modes for the certificate and the key let a case make just one of them public.
    writeFile(dir + "/" + config.certificateFile, certificatePem, certificateMode);
    writeFile(dir + "/" + config.privateKeyFile, keyPem, keyMode);
  }

  // A FakeClock fixed at `when` makes validity checks deterministic; the default instant lies
  // inside the default window.
  Result<std::optional<Identity>> load(std::string_view when = "2028-06-01T00:00:00Z") {
    time::FakeClock clock(zorv::testing::at(when));
    return readIdentity(dir, reader, clock);
  }

  // Adapts readStateFile to the StateReader signature readIdentity takes, always using privateFile
  // and no hooks.
  const StateReader reader = [](std::string_view b, std::string_view rel, bool check, std::size_t limit) {
    return readStateFile(b, rel, check, limit, privateFile);
  };
  fs::testing::TestTree t;
  std::string dir = t / "data";
  static zorv::testing::X509Maker* maker_;
  static std::string* key_;
};
// Null until SetUpTestSuite runs.
zorv::testing::X509Maker* Identities::maker_ = nullptr;
std::string* Identities::key_ = nullptr;

// With no remote-web.json, readIdentity succeeds with an empty optional instead of failing.
TEST_F(Identities, NoConfigurationIsNoIdentity) {
  auto got = load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value());
}

// Each case starts from a rebuilt tree and expects the first refusal in the loader's order.
// Configuration file, strict JSON and origins come first, then each file, key match, validity
// time, key usage and coverage of origins. File errors carry a prefix naming the file that failed.
TEST_F(Identities, EachRefusalInStepOrder) {
  // Suite key as PKCS#8 PEM, the form written as the private-key file.
  const std::string keyPem = zorv::testing::X509Maker::pkcs8Pem(*key_);
  const std::string plant = plantCertificate();
  const std::string json = dir + "/remote-web.json";
  const std::string keyFile = dir + "/" + kKeyDir + "/private-key.pem";
  const std::string certificateFile = dir + "/" + kKeyDir + "/certificate.pem";
  // Matching certificate and key with both default origins; cases that break one thing start from
  // this.
  const auto good = [&] { install(plant, keyPem); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::string when = "2028-06-01T00:00:00Z";
  };
  // The validity window includes its start and excludes its end: one millisecond before the start
  // and exactly at the end are refused, one millisecond before the end is accepted. A
  // world-readable certificate is allowed, a world-readable key is not.
  const std::vector<Case> cases = {
      {"valid", good, "ok"},
      {"empty configuration", [&] { good(), writeFile(json, "", 0600); },
       "remote Web configuration: bounded regular remote Web state file with private permissions required"},
      {"group-readable configuration", [&] { good(), ::chmod(json.c_str(), 0640); },
       "remote Web configuration: current-user-only private file/directory required"},
      {"unknown member", [&] { good(), writeFile(json, R"({"formatVersion":1,"extra":true})", 0600); },
       "strict remote Web configuration required"},
      {"repeated member", [&] { good(), writeFile(json, R"({"formatVersion":1,"formatVersion":1})", 0600); },
       "strict remote Web configuration required"},
      {"not JSON", [&] { good(), writeFile(json, "{", 0600); }, "strict remote Web configuration required"},
      {"trailing text",
       [&] {
         good();
         // Appends one byte after the encoded JSON and its newline; this gets its own message,
         // distinct from malformed JSON.
         writeFile(json, fs::testing::slurp(json) + "x", 0600);
       },
       "trailing remote Web configuration content"},
      {"origin of another port", [&] { install(plant, keyPem, {"https://plant.local:9444"}); },
       "unique exact HTTPS origins on the remote Web listener port required"},
      {"origin whose host is no URL host",
       [&] {
         // An origin with a second port suffix has no valid URL host, so it fails the same origin
         // rule as a wrong port.
         install(plant, keyPem, {"https://plant.local:9443", "https://plant.local:9443:9443"});
       },
       "unique exact HTTPS origins on the remote Web listener port required"},
      {"no certificate", [&] { good(), sfs::remove(certificateFile); },
       "remote Web certificate: lstat " + certificateFile + ": no such file or directory"},
      {"no key", [&] { good(), sfs::remove(keyFile); },
       "remote Web private key: lstat " + keyFile + ": no such file or directory"},
      {"public certificate", [&] { install(plant, keyPem, {"https://plant.local:9443"}, 0644); }, "ok"},
      {"public key", [&] { install(plant, keyPem, {"https://plant.local:9443"}, 0600, 0644); },
       "remote Web private key: current-user-only private file/directory required"},
      {"another certificate's key",
       [&] { install(plant, zorv::testing::X509Maker::pkcs8Pem(maker_->key(kP256))); },
       "matching remote Web TLS certificate and private key required"},
      {"no certificate block", [&] { install("text\n", keyPem); },
       "matching remote Web TLS certificate and private key required"},
      {"before its start", good, kValid, "2027-12-31T23:59:59.999Z"},
      {"at its end", good, kValid, "2029-01-01T00:00:00Z"},
      {"just before its end", good, "ok", "2028-12-31T23:59:59.999Z"},
      {"client only",
       [&] {
         // An extended key usage of clientAuth alone is refused for a server.
         install(certificate({.altNames = {"DNS:plant.local"}, .extendedKeyUsage = "clientAuth"}), keyPem,
                 {"https://plant.local:9443"});
       },
       "remote Web certificate must permit TLS server authentication"},
      {"unknown usage only",
       [&] {
         // An extended key usage holding only an unrecognised identifier is refused.
         install(certificate({.altNames = {"DNS:plant.local"}, .extendedKeyUsage = "1.2.3.4"}), keyPem,
                 {"https://plant.local:9443"});
       },
       "remote Web certificate must permit TLS server authentication"},
      {"any purpose",
       [&] {
         // anyExtendedKeyUsage next to an unknown identifier is accepted.
         install(certificate(
                     {.altNames = {"DNS:plant.local"}, .extendedKeyUsage = "1.2.3.4,anyExtendedKeyUsage"}),
                 keyPem, {"https://plant.local:9443"});
       },
       "ok"},
      {"server and client",
       [&] {
         // serverAuth anywhere in the list is enough.
         install(certificate({.altNames = {"DNS:plant.local"}, .extendedKeyUsage = "clientAuth,serverAuth"}),
                 keyPem, {"https://plant.local:9443"});
       },
       "ok"},
      {"IPv6 origin", [&] { install(plant, keyPem, {"https://[::1]:9443"}); }, "ok"},
      {"a host left out",
       [&] {
         // Every origin host must appear among the certificate's alternative names; the second
         // host is absent.
         install(plant, keyPem, {"https://plant.local:9443", "https://other.local:9443"});
       },
       kCover},
      {"common name only",
       [&] { install(certificate({.subject = "/CN=plant.local"}), keyPem, {"https://plant.local:9443"}); },
       kCover},
  };
  // The tree is rebuilt per case because arrange edits or removes files.
  for (const auto& c : cases) {
    sfs::remove_all(dir);
    SetUp();
    c.arrange();
    auto got = load(c.when);
    // Three outcomes map to "ok" for an identity, "none" for no configuration, or the error text.
    EXPECT_EQ(got ? (got->has_value() ? "ok" : "none") : got.error().text(), c.want) << c.name;
  }
  // After the loop, a missing key must also classify as not found, as with StateFile.
  good();
  sfs::remove(keyFile);
  EXPECT_TRUE(load().error().isNotFound());
}

TEST_F(Identities, TheReceiptOfALoadedIdentity) {
  const std::string keyPem = zorv::testing::X509Maker::pkcs8Pem(*key_);
  // caCertificate returns a file path, which is why the CA's PEM text is read with slurp below.
  const std::string caKey = maker_->key(kP256);
  const std::string ca = maker_->caCertificate(caKey);
  // A self-signed leaf with a SHA-1 signature still loads and is reported self-signed.
  const std::string sha1 = certificate({.altNames = {"DNS:plant.local"}, .digest = "sha1"});
  const std::string byCa =
      certificate({.altNames = {"DNS:plant.local"}, .issuerKey = caKey, .issuerCertificate = ca});
  const std::string caPem = fs::testing::slurp(ca);
  struct Case {
    const char* name;
    std::string file;
    std::string pem;  // the chain as reported
    bool self;
  };
  // file is what install writes; pem is what the report must return: the certificate blocks in
  // order, with leading text and the private key block dropped.
  for (const auto& c : std::vector<Case>{
           {"SHA-1 self-signed", sha1, sha1, true},
           {"signed by a CA, with it", byCa + caPem, byCa + caPem, false},
           {"other blocks passed over", "junk\n" + byCa + "\n" + keyPem + caPem, byCa + caPem, false},
       }) {
    install(c.file, keyPem, {"https://plant.local:9443"});
    auto got = load();
    ASSERT_TRUE(got && got->has_value()) << c.name << ": " << (got ? "none" : got.error().text());
    // report(dir) makes certificateFile absolute under dir.
    const Report r = (*got)->report(dir);
    EXPECT_EQ(r.selfSigned, c.self) << c.name;
    EXPECT_EQ(r.certificatePem, c.pem) << c.name;
    EXPECT_EQ(r.certificateFile, dir + "/" + kKeyDir + "/certificate.pem");
    EXPECT_EQ(r.expiresAt, "2029-01-01T00:00:00Z");
    EXPECT_EQ(r.address, "0.0.0.0:9443");
    EXPECT_EQ(r.origins, std::vector<std::string>{"https://plant.local:9443"});
    const auto der = crypto::pemDecode(c.pem).block->bytes;
    // Reference fingerprint: the PEM is cut at its first END marker and the marker re-added, so
    // only the leaf is converted to DER and hashed. cut keeps the 64 hex digits, and the output
    // keeps a newline, hence the appended newline below.
    const std::string want =
        zorv::testing::shellOutput("printf '%s' '" + c.pem.substr(0, c.pem.find("-----END")) +
                                   "-----END CERTIFICATE-----' | openssl x509 -outform DER "
                                   "| sha256sum | cut -c1-64");
    EXPECT_EQ(r.certificateSha256 + "\n", want) << c.name;
    // The report flags that browser trust is needed and records no services started and no PLC
    // contact.
    EXPECT_TRUE(r.browserTrustNeeded && !r.servicesStarted && !r.plcContacted);
  }
}

// Each case applies one change to a copy of a valid report and its matching Setup and checks the
// first message from ValidateAt. selfSigned and certificateFile may differ; version, address,
// origin order and the three flags must match exactly.
TEST_F(Identities, AReceiptIsCheckedAgainstTheRequestInStepOrder) {
  const std::string keyPem = zorv::testing::X509Maker::pkcs8Pem(*key_);
  const std::string leaf = plantCertificate();
  install(leaf, keyPem);
  const Report good = load().value()->report(dir);
  // Same version, address and origins, in the order the configuration gave them.
  const remoteweb::Setup setup{1, "0.0.0.0:9443", {"https://plant.local:9443", "https://10.0.0.5:9443"}};
  const std::string differs = "remote Web receipt differs from the requested offline setup";
  const std::string fingerprint = "remote Web certificate fingerprint or expiry could not be verified";
  const std::string other = certificate({.altNames = {"DNS:other.local"}});
  struct Case {
    const char* name;
    std::function<void(Report&, remoteweb::Setup&)> change;
    std::string want;
    std::string when = "2028-06-01T00:00:00Z";
  };
  // The PEM may be padded with newlines up to 262,144 bytes but not one byte more. It must begin
  // with a certificate, and only certificates may follow the leaf. A wrong fingerprint, wrong
  // expiry, another leaf or a time outside the window share one message.
  const std::vector<Case> cases = {
      {"as made", [](Report&, remoteweb::Setup&) {}, "ok"},
      {"selfSigned", [](Report& r, remoteweb::Setup&) { r.selfSigned = !r.selfSigned; }, "ok"},
      {"certificateFile", [](Report& r, remoteweb::Setup&) { r.certificateFile = "/elsewhere"; }, "ok"},
      {"request refused", [](Report&, remoteweb::Setup& s) { s.formatVersion = 2; }, differs},
      {"formatVersion", [](Report& r, remoteweb::Setup&) { r.formatVersion = 2; }, differs},
      {"address", [](Report& r, remoteweb::Setup&) { r.address = "0.0.0.0:9444"; }, differs},
      {"origins reordered",
       [](Report& r, remoteweb::Setup&) {
         // Same origins swapped still differ, so order is compared.
         r.origins = {"https://10.0.0.5:9443", "https://plant.local:9443"};
       },
       differs},
      {"servicesStarted", [](Report& r, remoteweb::Setup&) { r.servicesStarted = true; }, differs},
      {"plcContacted", [](Report& r, remoteweb::Setup&) { r.plcContacted = true; }, differs},
      {"browserTrustNeeded", [](Report& r, remoteweb::Setup&) { r.browserTrustNeeded = false; }, differs},
      {"262,145 bytes of PEM", [](Report& r, remoteweb::Setup&) { r.certificatePem.resize(262145, '\n'); },
       differs},
      {"262,144 bytes of PEM", [](Report& r, remoteweb::Setup&) { r.certificatePem.resize(262144, '\n'); },
       "ok"},
      {"private key first",
       [&](Report& r, remoteweb::Setup&) { r.certificatePem = keyPem + r.certificatePem; },
       "public remote Web certificate required"},
      {"private key after the leaf", [&](Report& r, remoteweb::Setup&) { r.certificatePem += keyPem; },
       "only public certificates may be returned"},
      {"text after the leaf", [&](Report& r, remoteweb::Setup&) { r.certificatePem += "x\n"; },
       "only public certificates may be returned"},
      {"broken second certificate",
       [&](Report& r, remoteweb::Setup&) {
         // Three bytes wrapped as a CERTIFICATE block are valid PEM but not a certificate.
         r.certificatePem += crypto::pemEncode("CERTIFICATE", {1, 2, 3});
       },
       "invalid public certificate chain"},
      {"certificateSha256", [](Report& r, remoteweb::Setup&) { r.certificateSha256[0] ^= 1; }, fingerprint},
      {"expiresAt", [](Report& r, remoteweb::Setup&) { r.expiresAt = "2029-01-01T00:00:01Z"; }, fingerprint},
      {"another leaf", [&](Report& r, remoteweb::Setup&) { r.certificatePem = other; }, fingerprint},
      {"at its end", [](Report&, remoteweb::Setup&) {}, fingerprint, "2029-01-01T00:00:00Z"},
      {"before its start", [](Report&, remoteweb::Setup&) {}, fingerprint, "2027-12-31T23:59:59Z"},
      {"an origin not covered",
       [](Report& r, remoteweb::Setup& s) {
         // Report and setup are changed together so they agree; the second origin's address is not
         // in the certificate, so only coverage fails.
         r.origins = s.origins = {"https://plant.local:9443", "https://10.0.0.6:9443"};
       },
       "remote Web certificate does not cover the selected origin"},
      {"IPv6", [](Report& r, remoteweb::Setup& s) { r.origins = s.origins = {"https://[::1]:9443"}; }, "ok"},
  };
  // Each case starts from fresh copies of the good report and setup.
  for (const auto& c : cases) {
    Report r = good;
    remoteweb::Setup s = setup;
    c.change(r, s);
    Status st = ValidateAt(r, s, zorv::testing::at(c.when));
    EXPECT_EQ(st ? "ok" : st.error().text(), c.want) << c.name;
  }
}

// The installer takes a changed certificate only for the renewal an
// enrollment makes: the same setup, and a recorded leaf due for it.
TEST_F(Identities, ARenewalIsTheSameSetupWithARecordedLeafDueForIt) {
  install(plantCertificate(), zorv::testing::X509Maker::pkcs8Pem(*key_));
  const Report recorded = load().value()->report(dir);  // 2028-01-01 to 2029-01-01
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    const char* when;
    bool renews;
  };
  // A renewal needs an identical setup, with the current time before the recorded start, after its
  // end, or within thirty days of the end. At exactly thirty days before the end it renews; one
  // second earlier it does not.
  const auto same = [](Report&) {};
  for (const Case& c : std::vector<Case>{
           {"before the recorded start", same, "2027-12-31T23:59:59Z", true},
           {"thirty days and a second left", same, "2028-12-01T23:59:59Z", false},
           {"thirty days left", same, "2028-12-02T00:00:00Z", true},
           {"after the recorded end", same, "2029-06-01T00:00:00Z", true},
           {"another address", [](Report& r) { r.address = "0.0.0.0:9444"; }, "2029-06-01T00:00:00Z", false},
           {"origins reordered", [](Report& r) { std::swap(r.origins[0], r.origins[1]); },
            "2029-06-01T00:00:00Z", false},
       }) {
    Report renewed = recorded;
    c.change(renewed);
    // The new report comes first and the recorded one second.
    EXPECT_EQ(renews(renewed, recorded, zorv::testing::at(c.when)), c.renews) << c.name;
  }
  // When the recorded PEM cannot be parsed, renews returns false even past the recorded end.
  Report unreadable = recorded;
  unreadable.certificatePem = "x\n";
  EXPECT_FALSE(renews(recorded, unreadable, zorv::testing::at("2029-06-01T00:00:00Z")));
}

}  // namespace
}  // namespace zorv::remoteweb
