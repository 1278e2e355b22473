/*
 * Tests LoadLegacyNodePKI and Materialize against a real gateway tree that is rebuilt for each
 * case. It checks the normalised file set and a source digest compared with a Python oracle, that
 * every source change alters the receipt, each refusal message, the key-size guard, the inventory
 * bound, swaps made through the open hook, and materialisation's modes and cleanup. Keys and
 * certificates are made once in a static Material.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fault.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/huge_rsa_key.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::manager {
namespace {

using zorv::testing::X509Maker;

std::string sha256Hex(const std::string& data) { return encoding::hexEncode(crypto::sha256(data)); }

// The identities and certificates the cases share: making them is the slow
// part.
struct Material {
  X509Maker maker;
  // Every certificate here is signed with the same key. caA, caB and caC differ only by their URI.
  std::string key = maker.key(X509Maker::rsaKey(2048));
  std::string client =
      maker.certificate(key, {.altNames = {"URI:urn:plant:client"}, .extendedKeyUsage = "clientAuth"});
  std::string keyPkcs8 = X509Maker::pkcs8Pem(key);
  std::string keyPkcs1 = X509Maker::pkcs1Pem(key);
  std::string caA = maker.certificate(key, {.altNames = {"URI:urn:ca:a"}});
  std::string caB = maker.certificate(key, {.altNames = {"URI:urn:ca:b"}});
  std::string caC = maker.certificate(key, {.altNames = {"URI:urn:ca:c"}});
};

// Static, so the slow key and certificate generation happens once per test process.
Material& material() {
  static Material m;
  return m;
}

// A legacy gateway tree; each case starts from the complete one.
class LegacyImport : public ::testing::Test {
 protected:
  fs::testing::TestTree tree;
  // The root sits two levels down so that its parent, "gateway", can itself be swapped for a link.
  std::string root = tree / "gateway/pki";

  void SetUp() override {
    Material& m = material();
    put("own/certs/client_certificate.pem", m.maker.pem(m.client));
    put("own/private/private_key.pem", m.keyPkcs8);
    // An extra newline between two PEM blocks exercises the trimming between blocks.
    put("trusted/certs/chain.pem", m.maker.pem(m.caA) + m.maker.pem(m.caB) + "\n" + m.maker.pem(m.caC));
    // caB again, this time in DER. Its fingerprint equals the copy in chain.pem, so it must
    // collapse into one entry.
    put("trusted/certs/again.der", m.caB);
    put("issuers/certs/ca.der", m.caA);
    // An empty CRL directory is acceptable and adds nothing to the manifest.
    std::filesystem::create_directories(root + "/trusted/crl");
  }
  // Clears the hook even when a case stops part way through.
  void TearDown() override { detail::setPKIOpenHook(nullptr); }

  void put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    // Files are 0644. Import reads do not demand private handles.
    fs::testing::writeFile(root + "/" + rel, content, 0644);
  }
  // Puts a directory of `rel` aside and leaves a link to it in its place.
  void linkInPlace(const std::string& rel) {
    std::string aside = tree / "aside";
    std::filesystem::rename(root + "/" + rel, aside);
    std::filesystem::create_directory_symlink(aside, root + "/" + rel);
  }
};

TEST_F(LegacyImport, NormalisesTheTreeAndDescribesItsSource) {
  Material& m = material();
  auto pki = LoadLegacyNodePKI(root);
  ASSERT_TRUE(pki) << pki.error().text();
  // The key is expected as PKCS#1 even though the source is PKCS#8. caB appears once under
  // trusted, and caA under both prefixes.
  std::map<std::string, std::string> want = {
      {"client.der", m.client},
      {"client-key.pem", m.keyPkcs1},
      {"legacy-trusted/" + sha256Hex(m.caA) + ".der", m.caA},
      {"legacy-trusted/" + sha256Hex(m.caB) + ".der", m.caB},
      {"legacy-trusted/" + sha256Hex(m.caC) + ".der", m.caC},
      {"legacy-issuers/" + sha256Hex(m.caA) + ".der", m.caA},
  };
  EXPECT_EQ(pki->files(), want);
  const LegacyPKIReceipt& r = pki->Receipt();
  EXPECT_EQ(r.certificateSha256, sha256Hex(m.client));
  EXPECT_EQ(r.applicationUri, "urn:plant:client");
  // Four certificates are read from trusted, but only three are distinct.
  EXPECT_EQ(r.trustedCount, 3);
  EXPECT_EQ(r.issuerCount, 1);
  // The oracle hashes every file under the root by its relative path, then hashes the compact,
  // sorted JSON of that map. Directories, such as the empty crl one, add nothing.
  const std::string oracle = zorv::testing::runPython(
      "import sys, os, json, hashlib\n"
      "root = sys.stdin.read()\n"
      "m = {}\n"
      "for d, _, names in os.walk(root):\n"
      "    for n in names:\n"
      "        p = os.path.join(d, n)\n"
      "        m[os.path.relpath(p, root)] = hashlib.sha256(open(p, 'rb').read()).hexdigest()\n"
      "text = json.dumps(m, sort_keys=True, separators=(',', ':'))\n"
      "print(hashlib.sha256(text.encode()).hexdigest(), end='')\n",
      root);
  EXPECT_EQ(r.sourceSha256, oracle);
}

TEST_F(LegacyImport, EveryChangeOfTheSourceChangesTheReceipt) {
  Material& m = material();
  const LegacyPKIReceipt before = LoadLegacyNodePKI(root)->Receipt();
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  } cases[] = {
      {"a file added", [&] { put("issuers/certs/more.der", m.caB); },
       [&] { std::filesystem::remove(root + "/issuers/certs/more.der"); }},
      {"a file removed", [&] { std::filesystem::remove(root + "/trusted/certs/again.der"); },
       [&] { put("trusted/certs/again.der", m.caB); }},
      {"a file changed", [&] { put("trusted/certs/again.der", m.maker.pem(m.caB)); },
       [&] { put("trusted/certs/again.der", m.caB); }},
      {"a certificate moved to the issuers",
       [&] { std::filesystem::rename(root + "/trusted/certs/again.der", root + "/issuers/certs/again.der"); },
       [&] {
         std::filesystem::rename(root + "/issuers/certs/again.der", root + "/trusted/certs/again.der");
       }},
  };
  for (const auto& c : cases) {
    c.change();
    auto pki = LoadLegacyNodePKI(root);
    ASSERT_TRUE(pki) << c.name << ": " << pki.error().text();
    EXPECT_NE(pki->Receipt(), before) << c.name;
    c.undo();
  }
  // Undoing every change restores the same receipt, so the receipt depends only on the tree.
  EXPECT_EQ(LoadLegacyNodePKI(root)->Receipt(), before);
}

TEST_F(LegacyImport, Refusals) {
  Material& m = material();
  const std::string mismatch = "OPC UA client certificate identity/validity/key mismatch";
  const std::string link = "symlink in OPC UA PKI path";
  const std::string crowded = "bounded original Node OPC UA trust directory required";
  const std::string limit = "original OPC UA PKI exceeds migration limit";
  // Exactly 1 MiB of spaces.
  const std::string mebibyte(1 << 20, ' ');
  const struct {
    const char* name;
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {"an expired client certificate",
       [&] {
         put("own/certs/client_certificate.pem",
             m.maker.certificate(m.key, {.altNames = {"URI:urn:plant:client"}, .expired = true}));
       },
       mismatch},
      {"a client certificate not yet valid",
       [&] {
         put("own/certs/client_certificate.pem",
             m.maker.certificate(m.key, {.altNames = {"URI:urn:plant:client"}, .notYetValid = true}));
       },
       mismatch},
      {"two URIs",
       [&] {
         put("own/certs/client_certificate.pem",
             m.maker.certificate(m.key, {.altNames = {"URI:urn:a", "URI:urn:b"}}));
       },
       mismatch},
      {"no client authentication",
       [&] {
         put("own/certs/client_certificate.pem",
             m.maker.certificate(m.key, {.altNames = {"URI:urn:plant:client"},
                                         .extendedKeyUsage = "serverAuth,codeSigning"}));
       },
       "OPC UA client certificate does not permit client authentication"},
      {"an EC key",
       [&] {
         put("own/private/private_key.pem",
             X509Maker::pkcs8Pem(m.maker.key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256")));
       },
       "valid RSA OPC UA client private key required"},
      {"no client certificate", [&] { std::filesystem::remove(root + "/own/certs/client_certificate.pem"); },
       "original Node OPC UA client certificate unavailable"},
      {"a client certificate over 1 MiB", [&] { put("own/certs/client_certificate.pem", mebibyte + " "); },
       "original Node OPC UA client certificate unavailable"},
      {"no client key", [&] { std::filesystem::remove(root + "/own/private/private_key.pem"); },
       "original Node OPC UA client key unavailable"},
      {"a revocation list", [&] { put("issuers/crl/list.crl", "crl"); },
       "original OPC UA revocation lists require explicit migration review"},
      {"257 trusted entries",
       [&] {
         // 255 new files plus the two already there make 257, one past the listing bound.
         for (int n = 0; n < 255; ++n) put("trusted/certs/" + std::to_string(n) + ".der", m.caA);
       },
       crowded},
      {"the trusted directory a file",
       [&] {
         std::filesystem::remove_all(root + "/trusted/certs");
         // A regular file passes the link walk but fails the O_DIRECTORY open, which reports the
         // crowded message.
         put("trusted/certs", m.caA);
       },
       crowded},
      {"a trusted file of 1 MiB and a byte",
       [&] { put("trusted/certs/big.pem", m.maker.pem(m.caA) + mebibyte); },
       "bounded regular OPC UA PKI file required"},
      {"17 MiB of trusted files",
       [&] {
         // Resizing to exactly 1 MiB keeps each file at the per-file bound. The padding is
         // trailing spaces, which certificate parsing trims away.
         std::string padded = m.maker.pem(m.caA) + mebibyte;
         padded.resize(1 << 20);
         for (int n = 0; n < 17; ++n) put("trusted/certs/big-" + std::to_string(n) + ".pem", padded);
       },
       limit},
      {"a trusted file a link",
       [&] {
         fs::testing::writeFile(tree / "elsewhere.der", m.caA, 0644);
         // The link is found by the lstat walk before any open.
         std::filesystem::create_symlink(tree / "elsewhere.der", root + "/trusted/certs/link.der");
       },
       link},
      {"the issuer directory a link", [&] { linkInPlace("issuers/certs"); }, link},
      {"a parent of the root a link",
       [&] {
         std::filesystem::rename(tree / "gateway", tree / "aside");
         std::filesystem::create_directory_symlink(tree / "aside", tree / "gateway");
       },
       link},
  };
  for (const auto& c : cases) {
    // Each case starts from a freshly built tree, with any aside copy removed.
    std::filesystem::remove_all(tree / "gateway");
    std::filesystem::remove_all(tree / "aside");
    SetUp();
    c.change();
    EXPECT_EQ(errorText(LoadLegacyNodePKI(root)), c.want) << c.name;
  }
  // Over both trust directories at most 512 files can be listed, with the
  // crl directories empty: the bound of 1024 files read is never reached.
}

// A 262,144-bit client key, whose consistency check would hold the import
// (and so the stop verification that runs it) for the better part of an
// hour, is refused at once.
TEST_F(LegacyImport, AHugeClientKeyIsRefusedAtOnce) {
  // The bit bound refuses this key inside the parser, before any consistency check, so the
  // expected text is the key message.
  const zorv::testing::HugeRSAKey huge(262144);
  put("own/certs/client_certificate.pem", huge.certificate("urn:plant:client"));
  put("own/private/private_key.pem", huge.pkcs8Pem());
  const std::string got = zorv::testing::quickTextInChild([&] { return errorText(LoadLegacyNodePKI(root)); },
                                                          std::chrono::seconds(1), std::chrono::seconds(10));
  EXPECT_EQ(got, "valid RSA OPC UA client private key required");
}

TEST_F(LegacyImport, MoreThan512DistinctTrustedCertificates) {
  // 513 self-signed certificates of one key, 16 to a file.
  zorv::testing::runPython(
      "import datetime, os, sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "d = sys.stdin.read()\n"
      "key = ec.generate_private_key(ec.SECP256R1())\n"
      "now = datetime.datetime(2026, 1, 1)\n"
      "for n in range(513):\n"
      "    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'ca-%d' % n)])\n"
      "    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name)\n"
      "         .public_key(key.public_key()).serial_number(n + 1)\n"
      "         .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))\n"
      "         .sign(key, hashes.SHA256()))\n"
      "    with open(os.path.join(d, 'bulk-%02d.der' % (n // 16)), 'ab') as f:\n"
      "        f.write(c.public_bytes(serialization.Encoding.DER))\n",
      root + "/trusted/certs");
  EXPECT_EQ(errorText(LoadLegacyNodePKI(root)),
            "original OPC UA certificate inventory exceeds migration limit");
  // The three certificates of the tree are among the 512 allowed.
  std::filesystem::remove(root + "/trusted/certs/bulk-32.der");
  std::filesystem::remove(root + "/trusted/certs/chain.pem");
  std::filesystem::remove(root + "/trusted/certs/again.der");
  auto pki = LoadLegacyNodePKI(root);
  ASSERT_TRUE(pki) << pki.error().text();
  EXPECT_EQ(pki->Receipt().trustedCount, 512);
}

// The gateway's container may swap a directory of its tree for a link, or a
// file for a pipe, after the tree was examined and before it is opened.
TEST_F(LegacyImport, SwapsAfterTheExamination) {
  Material& m = material();
  const std::string outside = tree / "outside";
  std::filesystem::create_directories(outside);
  fs::testing::writeFile(outside + "/chain.pem", m.maker.pem(m.caA), 0644);
  const struct {
    const char* name;
    std::string at;  // the name about to be opened
    std::function<void()> swap;
    std::string want;
  } cases[] = {
      {"the trusted directory, before its listing", "trusted/certs", [&] { linkInPlace("trusted/certs"); },
       "symlink in OPC UA PKI path"},
      {"the trusted directory, before a file in it", "trusted/certs/chain.pem",
       [&] {
         std::filesystem::remove_all(root + "/trusted/certs");
         std::filesystem::create_directory_symlink(outside, root + "/trusted/certs");
       },
       "symlink in OPC UA PKI path"},
      {"the key's directory", "own/private/private_key.pem", [&] { linkInPlace("own/private"); },
       "original Node OPC UA client key unavailable"},
      {"a trusted file for a pipe", "trusted/certs/again.der",
       [&] {
         std::filesystem::remove(root + "/trusted/certs/again.der");
         // A FIFO opens without blocking under O_NONBLOCK. The handle's stat then no longer
         // matches the examined file.
         ASSERT_EQ(::mkfifo((root + "/trusted/certs/again.der").c_str(), 0644), 0);
       },
       "OPC UA PKI file changed while opening"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tree / "gateway");
    std::filesystem::remove_all(tree / "aside");
    SetUp();
    // The hook receives each relative name right before its open. Only the case's target name
    // triggers the swap.
    detail::setPKIOpenHook([&](std::string_view rel) {
      if (rel == c.at) c.swap();
    });
    EXPECT_EQ(errorText(LoadLegacyNodePKI(root)), c.want) << c.name;
    detail::setPKIOpenHook(nullptr);
  }
}

TEST_F(LegacyImport, Materialize) {
  auto pki = LoadLegacyNodePKI(root);
  ASSERT_TRUE(pki) << pki.error().text();
  const std::string dest = tree / "private/pki";
  // The parent is 0755 and the umask is 0022. So the 0700 and 0600 modes checked below come from
  // explicit modes, not from the umask.
  ASSERT_EQ(::mkdir((tree / "private").c_str(), 0755), 0);
  ::umask(0022);
  ASSERT_EQ(errorText(pki->Materialize(dest)), "");
  std::map<std::string, std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
    struct stat st = {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    const std::string rel = std::filesystem::relative(e.path(), dest);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u) << rel;
    written[rel] = fs::testing::slurp(e.path());
  }
  EXPECT_EQ(written, pki->files());
  struct stat top = {};
  ASSERT_EQ(::stat(dest.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);

  // An existing destination stays as it was.
  fs::testing::writeFile(dest + "/client.der", "kept", 0600);
  EXPECT_EQ(errorText(pki->Materialize(dest)), "new private OPC UA PKI destination required");
  EXPECT_EQ(fs::testing::slurp(dest + "/client.der"), "kept");

  // The relative path fails in the parent's link walk, before the form of the destination itself
  // is checked.
  EXPECT_EQ(errorText(pki->Materialize("private/pki2")), "absolute normalized OPC UA PKI path required");
  EXPECT_EQ(errorText(pki->Materialize(dest + "/")), "absolute normalized OPC UA PKI destination required");
  // The missing parent surfaces as the not-found error from the link walk.
  EXPECT_TRUE(errorText(pki->Materialize(tree / "missing/pki")).find("no such file") != std::string::npos);

  // A write failing part way leaves nothing behind.
  const std::string failed = tree / "private/failed";
  for (std::uint64_t at : {1, 3}) {
    // Faults are armed at two different points beneath `failed`. Either way the half-written
    // directory must be gone afterwards.
    fs::fault::arm({.at = at, .action = fs::fault::Action::fail, .prefix = failed});
    Status st = pki->Materialize(failed);
    fs::fault::disarm();
    EXPECT_FALSE(st) << at;
    EXPECT_FALSE(std::filesystem::exists(failed)) << at;
  }
}

}  // namespace
}  // namespace zorv::manager
