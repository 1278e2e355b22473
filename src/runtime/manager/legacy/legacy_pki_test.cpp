/*
 * Tests the checks on a legacy OPC UA client identity: VerifyClientIdentity on a directory holding
 * client.der and client-key.pem, and LoadLegacyNodePKI on a gateway pki tree. Each case writes its
 * files into a fresh test tree with chosen content, permission mode or symlink. It then calls the
 * reader and compares either the success value or the exact error text. Keys and certificates come
 * from one lazily built Identities instance, so the costly key generation is shared by every test.
 * Cases with slow keys run the reader through quickTextInChild with time limits.
 */
#include "runtime/manager/legacy/legacy_pki.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_wait.hpp"
#include "tests/support/crafted_rsa_keys.hpp"
#include "tests/support/huge_rsa_key.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::manager {
namespace {

using zorv::testing::X509Maker;

// Keys and certificates shared by the cases: making them is the slow part.
struct Identities {
  // Declared before the key members because default member initializers run in declaration order,
  // and each key is made through maker.
  X509Maker maker;
  // keyA is passed below as the -in argument of an openssl command, so it names a key file rather
  // than holding PEM text.
  std::string keyA = maker.key(X509Maker::rsaKey(2048));
  std::string keyB = maker.key(X509Maker::rsaKey(2048));
  // Below 2048 bits; its case expects the RSA-required refusal.
  std::string key1024 = maker.key(X509Maker::rsaKey(1024));
  std::string keyEC = maker.key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256");

  // An empty usage makes a certificate with no extended key usage, which the archive cases accept;
  // expired asks the maker for a certificate past its validity.
  std::string cert(const std::string& key, std::vector<std::string> names, std::string usage,
                   bool expired = false) {
    return maker.certificate(
        key, {.altNames = std::move(names), .extendedKeyUsage = std::move(usage), .expired = expired});
  }
};

// A function-local static is built on the first call and kept for the rest of the process, so the
// keys are generated once.
Identities& ids() {
  static Identities i;
  return i;
}

// The maker takes alternative names with a type prefix, so this becomes the certificate's single
// URI name urn:plant:client.
const std::string kURI = "URI:urn:plant:client";
// A block the PEM decoder passes over in search of the next one.
const std::string kBrokenBlock = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";

struct File {
  std::string content;
  // Owner-only by default; cases with 0644 or 0640 expect the identity to be reported incomplete.
  mode_t mode = 0600;
  bool link = false;  // a link to a file of that content and mode
};

// what labels failure messages; a nullopt file is not written at all.
struct LegacyPkiCase {
  std::string what;
  std::optional<File> cert;
  std::optional<File> key;
  std::string error;  // empty: the identity is present and valid
};

// With link set, the content goes to target-<name> in the same directory and <name> becomes a
// symlink to it, e.g. client-key.pem pointing at target-client-key.pem.
void place(const std::string& dir, const std::string& name, const std::optional<File>& f) {
  if (!f) return;
  std::string path = dir + "/" + name;
  std::string target = f->link ? dir + "/target-" + name : path;
  fs::testing::writeFile(target, f->content, f->mode);
  if (f->link) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
}

// Replaces every occurrence, advancing past the inserted text: "PRIVATE KEY" to "RSA PRIVATE KEY"
// would otherwise find "PRIVATE KEY" again inside the 15-byte replacement and loop forever. Both
// the BEGIN and END lines are retyped.
std::string pemRetyped(std::string pem, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

TEST(VerifyClientIdentity, ArchiveIdentities) {
  Identities& i = ids();
  // An expired certificate is still expected to be accepted by the archive check.
  const std::string expiredClient = i.cert(i.keyA, {kURI}, "clientAuth", true);
  // The baseline valid certificate, with no extended key usage at all.
  const std::string noUsage = i.cert(i.keyA, {kURI}, "");
  const std::string pkcs1 = X509Maker::pkcs1Pem(i.keyA);
  const std::string pkcs8 = X509Maker::pkcs8Pem(i.keyA);
  const std::string otherCert = i.cert(i.keyB, {kURI}, "clientAuth");
  // Traditional PKCS #1 output encrypted with AES-256 carries encryption headers inside the PEM
  // block, which the key reader must refuse as invalid.
  std::string encrypted = zorv::testing::shellOutput("openssl rsa -in " + i.keyA +
                                                     " -aes256 -passout pass:x -traditional 2>/dev/null");
  // Seventeen DER certificates back to back; the case expects this chain length to exceed the
  // reader's bound.
  std::string seventeen;
  for (int n = 0; n < 17; ++n) seventeen += noUsage;

  // Compared verbatim with error().text(), so any change to the reader's wording breaks these
  // cases.
  const std::string incomplete = "incomplete OPC UA client identity in state archive";
  const std::string invalidKey = "invalid OPC UA client private key";
  const std::string rsaRequired = "valid RSA OPC UA client private key required";
  const std::string mismatch = "OPC UA client certificate identity/validity/key mismatch";
  const std::string noClientAuth = "OPC UA client certificate does not permit client authentication";

  // The cases run in groups: accepted identities, incomplete ones (missing file, loose mode, link,
  // oversize), non-RSA or weak keys, malformed key files, certificate and key mismatches, missing
  // client usage, and bad chains. The oversize certificate is padded with NULs to (1 << 20) + 1 =
  // 1,048,577 bytes. In the URI cases, "urn:" plus 2045 x's gives a 2049-byte URI, which is
  // refused, while 2044 x's gives 2048 bytes, which is accepted.
  for (const LegacyPkiCase& c : std::vector<LegacyPkiCase>{
           {"PKCS #1, expired, client authentication", File{expiredClient}, File{pkcs1}, ""},
           {"PKCS #8, no usages", File{noUsage}, File{pkcs8}, ""},
           {"any usage", File{i.cert(i.keyA, {kURI}, "anyExtendedKeyUsage")}, File{pkcs1}, ""},
           {"client among others", File{i.cert(i.keyA, {kURI, "DNS:host"}, "serverAuth,clientAuth")},
            File{pkcs1}, ""},
           {"certificate in PEM", File{i.maker.pem(noUsage)}, File{pkcs1}, ""},
           {"PEM chain", File{i.maker.pem(noUsage) + "\n" + i.maker.pem(otherCert)}, File{pkcs1}, ""},
           {"DER chain", File{noUsage + otherCert}, File{pkcs1}, ""},

           {"only the certificate", File{noUsage}, std::nullopt, incomplete},
           {"only the key", std::nullopt, File{pkcs1}, incomplete},
           {"certificate readable by others", File{noUsage, 0644}, File{pkcs1}, incomplete},
           {"key readable by the group", File{noUsage}, File{pkcs1, 0640}, incomplete},
           {"key a link", File{noUsage}, File{pkcs1, 0600, true}, incomplete},
           {"certificate over 1 MiB", File{noUsage + std::string((1 << 20) + 1 - noUsage.size(), '\0')},
            File{pkcs1}, incomplete},

           {"EC key", File{noUsage}, File{X509Maker::pkcs8Pem(i.keyEC)}, rsaRequired},
           {"EC key in its own form", File{noUsage},
            File{zorv::testing::shellOutput("openssl ec -in " + i.keyEC + " 2>/dev/null")}, rsaRequired},
           {"RSA 1024", File{i.cert(i.key1024, {kURI}, "")}, File{X509Maker::pkcs1Pem(i.key1024)},
            rsaRequired},
           {"RSA PRIVATE KEY holding PKCS #8", File{noUsage},
            File{pemRetyped(pkcs8, "PRIVATE KEY", "RSA PRIVATE KEY")}, rsaRequired},
           {"ENCRYPTED PRIVATE KEY block", File{noUsage},
            File{pemRetyped(pkcs8, "PRIVATE KEY", "ENCRYPTED PRIVATE KEY")}, rsaRequired},

           {"two key blocks", File{noUsage}, File{pkcs1 + pkcs1}, invalidKey},
           {"text after the key", File{noUsage}, File{pkcs1 + "more\n"}, invalidKey},
           {"encrypted PEM headers", File{noUsage}, File{encrypted}, invalidKey},
           {"no block", File{noUsage}, File{"RSA key"}, invalidKey},
           {"a broken block before the key", File{noUsage}, File{kBrokenBlock + pkcs1}, invalidKey},

           {"another key's certificate", File{otherCert}, File{pkcs1}, mismatch},
           {"two URIs", File{i.cert(i.keyA, {kURI, "URI:urn:plant:other"}, "")}, File{pkcs1}, mismatch},
           {"no URI", File{i.cert(i.keyA, {"DNS:client"}, "")}, File{pkcs1}, mismatch},
           {"URI with user information", File{i.cert(i.keyA, {"URI:opc.tcp://user@plant:4840/client"}, "")},
            File{pkcs1}, mismatch},
           {"URI with an authority", File{i.cert(i.keyA, {"URI:opc.tcp://plant:4840/client"}, "")},
            File{pkcs1}, ""},
           {"URI without a scheme", File{i.cert(i.keyA, {"URI:plant-client"}, "")}, File{pkcs1}, mismatch},
           {"URI over 2048 bytes", File{i.cert(i.keyA, {"URI:urn:" + std::string(2045, 'x')}, "")},
            File{pkcs1}, mismatch},
           {"URI of 2048 bytes", File{i.cert(i.keyA, {"URI:urn:" + std::string(2044, 'x')}, "")}, File{pkcs1},
            ""},

           {"only server authentication", File{i.cert(i.keyA, {kURI}, "serverAuth")}, File{pkcs1},
            noClientAuth},
           {"only an unknown usage", File{i.cert(i.keyA, {kURI}, "1.2.3.4")}, File{pkcs1}, noClientAuth},

           {"not a certificate", File{"not DER"}, File{pkcs1}, "invalid bounded OPC UA certificate chain"},
           {"seventeen certificates", File{seventeen}, File{pkcs1},
            "invalid bounded OPC UA certificate chain"},
           {"PEM of another type", File{pkcs1}, File{pkcs1}, "invalid OPC UA PEM certificate chain"},
           {"a broken block before the certificate", File{kBrokenBlock + i.maker.pem(noUsage)}, File{pkcs1},
            "invalid OPC UA PEM certificate chain"},
           {"PEM then text", File{i.maker.pem(noUsage) + "text"}, File{pkcs1},
            "invalid OPC UA PEM certificate chain"},
       }) {
    // A fresh tree per case, so no file of one case remains for the next.
    fs::testing::TestTree tree;
    std::string dir = tree / "opcua-pki";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The reader looks for these two names; a nullopt case leaves its file absent.
    place(dir, "client.der", c.cert);
    place(dir, "client-key.pem", c.key);
    // Success holds a bool telling whether an identity is present; failure holds an error whose
    // text is compared.
    auto got = VerifyClientIdentity(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      // Every accepting case expects the identity to be reported present, not absent.
      EXPECT_TRUE(*got) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
}

// The key file is the backend account's to write: a 262,144-bit key, whose
// consistency check would hold the reader for the better part of an hour, is
// refused at once, beside a certificate of its own or of another key.
TEST(VerifyClientIdentity, AHugeKeyIsRefusedAtOnce) {
  Identities& i = ids();
  // 262,144 bits; the key is built once for both cases.
  const zorv::testing::HugeRSAKey huge(262144);
  const std::string ownCertificate = huge.certificate("urn:plant:client");
  struct Pair {
    std::string what;
    std::string cert;
    std::string key;
  };
  // Both pairings must give the same refusal, so the size check cannot depend on whether the
  // certificate matches the key.
  for (const Pair& c : std::vector<Pair>{
           {"PKCS #1 beside another key's certificate", i.cert(i.keyA, {kURI}, ""), huge.pkcs1Pem()},
           {"PKCS #8 beside its own certificate", ownCertificate, huge.pkcs8Pem()},
       }) {
    fs::testing::TestTree tree;
    std::string dir = tree / "opcua-pki";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    place(dir, "client.der", File{c.cert});
    place(dir, "client-key.pem", File{c.key});
    // The reader runs inside quickTextInChild with limits of one and ten seconds. Success maps to
    // "accepted", so a wrongly accepted key shows up as a differing text.
    const std::string got = zorv::testing::quickTextInChild(
        [&] {
          auto verified = VerifyClientIdentity(dir);
          return verified ? std::string("accepted") : verified.error().text();
        },
        std::chrono::seconds(1), std::chrono::seconds(10));
    EXPECT_EQ(got, "valid RSA OPC UA client private key required") << c.what;
  }
}

// What the two readers of a client key make of it: the archive's check of a
// directory holding it, and the import of a gateway tree holding it.
struct ReadersSay {
  // "present", "absent" or the error text.
  std::string archive;
  // "imported" or the error text.
  std::string import;
};

// Writes the same certificate and key into both layouts: the archive directory with owner-only
// files, and the gateway's own/certs and own/private with 0644, a mode the archive reader would
// refuse. Each reader runs with the given quick limit and a 60-second outer limit.
ReadersSay readBoth(const std::string& certificate, const std::string& keyPem,
                    std::chrono::milliseconds quick) {
  fs::testing::TestTree tree;
  const std::string dir = tree / "opcua-pki";
  const std::string root = tree / "gateway/pki";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(root + "/own/certs");
  std::filesystem::create_directories(root + "/own/private");
  fs::testing::writeFile(dir + "/client.der", certificate, 0600);
  fs::testing::writeFile(dir + "/client-key.pem", keyPem, 0600);
  fs::testing::writeFile(root + "/own/certs/client_certificate.pem", certificate, 0644);
  fs::testing::writeFile(root + "/own/private/private_key.pem", keyPem, 0644);
  auto timed = [&](const std::function<std::string()>& fn) {
    return zorv::testing::quickTextInChild(fn, quick, std::chrono::seconds(60));
  };
  return {.archive = timed([&] {
            auto verified = VerifyClientIdentity(dir);
            return verified ? std::string(*verified ? "present" : "absent") : verified.error().text();
          }),
          .import = timed([&] {
            auto pki = LoadLegacyNodePKI(root);
            return pki ? std::string("imported") : pki.error().text();
          })};
}

// The client key is the backend account's to write in the data tree that
// every backup verifies, and the legacy gateway's in the tree that the stop
// verification imports again. A key whose modulus and exponent are within
// bounds but whose other numbers are not those of two primes of its size is
// refused by both in under a second, beside a certificate of its own and in
// either encoding: unchecked, the longest prime would hold each reader for
// as long as its primality test takes. Genuine keys pass both.
TEST(ClientKeyReaders, KeysOfOtherNumbersAreRefusedAtOnce) {
  using zorv::testing::CraftedRSAKey;
  // craftedRSAPrivateKeys derives its variants from this key; each carries a label and a key able
  // to issue its own certificate.
  const CraftedRSAKey genuine = zorv::testing::genuineRSAKey(2048);
  const std::string refused = "valid RSA OPC UA client private key required";
  for (const auto& c : zorv::testing::craftedRSAPrivateKeys(genuine)) {
    const std::string certificate = c.key.certificate("urn:plant:client");
    // Each crafted key is tried in both encodings, and both readers must refuse each one.
    for (const std::string& pem : {c.key.pkcs1Pem(), c.key.pkcs8Pem()}) {
      const ReadersSay got = readBoth(certificate, pem, std::chrono::seconds(1));
      const std::string what = c.what + (pem == c.key.pkcs1Pem() ? " as PKCS #1" : " as PKCS #8");
      EXPECT_EQ(got.archive, refused) << what;
      EXPECT_EQ(got.import, refused) << what;
    }
  }

  // The consistency check of an 8192-bit key takes seconds: one encoding.
  const CraftedRSAKey large = zorv::testing::genuineRSAKey8192();
  // Holds a reference; genuine and large outlive the loop.
  struct Genuine {
    std::string what;
    const CraftedRSAKey& key;
    std::string pem;
  };
  // Genuine keys run with a one-minute quick limit, since the 8192-bit check takes seconds.
  for (const Genuine& c : {Genuine{"2048 bits as PKCS #1", genuine, genuine.pkcs1Pem()},
                           Genuine{"2048 bits as PKCS #8", genuine, genuine.pkcs8Pem()},
                           Genuine{"8192 bits as PKCS #8", large, large.pkcs8Pem()}}) {
    const ReadersSay got = readBoth(c.key.certificate("urn:plant:client"), c.pem, std::chrono::minutes(1));
    EXPECT_EQ(got.archive, "present") << c.what;
    EXPECT_EQ(got.import, "imported") << c.what;
  }
}

// A missing directory or missing files give a successful result of absent, not an error. A symlink
// anywhere in the path, or a path that is not absolute and normalized, gives an error.
TEST(VerifyClientIdentity, TheDirectoryAndItsPath) {
  Identities& i = ids();
  const std::string cert = i.cert(i.keyA, {kURI}, "");
  const std::string key = X509Maker::pkcs1Pem(i.keyA);
  fs::testing::TestTree tree;
  const std::string real = tree / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  fs::testing::writeFile(real + "/client.der", cert, 0600);
  fs::testing::writeFile(real + "/client-key.pem", key, 0600);
  ASSERT_EQ(::mkdir((tree / "empty").c_str(), 0700), 0);
  // The link points at a directory holding a valid identity, so only the symlink rule can refuse
  // it.
  ASSERT_EQ(::symlink(real.c_str(), (tree / "link").c_str()), 0);

  struct PathCase {
    std::string what;
    std::string dir;
    std::string error;  // empty: the result is `present`
    // Read only when error is empty.
    bool present = false;
  };
  // link/sub does not exist under real, yet it expects the symlink error rather than absent, so
  // the link is caught before existence is decided. A missing parent, as in missing/deeper, is
  // still absent.
  for (const PathCase& c : std::vector<PathCase>{
           {"the identity", real, "", true},
           {"no directory", tree / "missing", "", false},
           {"no parent either", tree / "missing/deeper", "", false},
           {"neither file", tree / "empty", "", false},
           {"the directory a link", tree / "link", "symlink in OPC UA PKI path"},
           {"a parent a link", tree / "link/sub", "symlink in OPC UA PKI path"},
           {"relative", "opcua-pki", "absolute normalized OPC UA PKI path required"},
           {"not clean", real + "/../real", "absolute normalized OPC UA PKI path required"},
           {"a trailing slash", real + "/", "absolute normalized OPC UA PKI path required"},
       }) {
    auto got = VerifyClientIdentity(c.dir);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, c.present) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace zorv::manager
