/*
 * Tests the signing-trust reader and writer against real files in a temporary tree. The fixture
 * sets directory modes and a durable writer on a Manager with an enrolled test key. Tests compare
 * the revision with an independent Python encoder, list each refusal of the document with its
 * sentence, check the production trust check, and walk addSigningKey through locking, stale
 * revisions, idempotent repeats, RSA keys and a writer that loses its output. They also cover
 * capacity and the document's read limit.
 */
#include "runtime/manager/releases/signing_trust.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;

std::string hex(std::string_view s) { return encoding::hexEncode(crypto::sha256(s)); }
// The id the document requires: the first 24 hex digits of the key text's SHA-256.
std::string idOf(std::string_view s) { return hex(s).substr(0, 24); }
std::string newKey() { return zorv::testing::Ed25519Signer().pem(); }

// Writes raw bytes, replacing any earlier content.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a document for project plant-7 with a trailing newline. formatVersion and profile can be
// varied to trigger refusals.
std::string document(const std::map<std::string, std::string>& keys, json::Int formatVersion = 1,
                     const std::string& profile = "line.a") {
  return json::encode(
             signingTrustRecord{
                 .formatVersion = formatVersion, .projectId = "plant-7", .profileId = profile, .keys = keys},
             true) +
         "\n";
}

class SigningTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets explicit modes: 0755 on the tree and release root, 0700 on the state directories.
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config.stateRoot = tree / "state";
    config.releaseRoot = tree / "releases";
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.releaseRoot);
    ASSERT_EQ(::chmod(config.stateRoot.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((config.stateRoot + "/data").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0755), 0);
    manager.config = config;
    // Writes go through the durable writer, so the document is really stored on disk.
    manager.write = writeDocumentDurable;
  }
  std::string path() const { return config.releaseRoot + "/.signing-trust.json"; }
  std::string effectiveError() {
    auto r = effectiveSigningKeys(checkTrustedPath, config);
    return r ? "" : r.error().text();
  }
  // Builds a request whose id and fingerprint are derived from the key, so only the revision
  // varies between calls.
  managerwire::ManagerSigningTrust request(const std::string& pem, const std::string& revision) {
    return {.action = "add",
            .keyId = idOf(pem),
            .publicKey = pem,
            .fingerprint = hex(pem),
            .expectedRevision = revision,
            .confirmed = true};
  }
  // The revision a caller would currently see, read through the full status path.
  std::string revision() { return signingTrustStatus(manager.config).value().revision; }

  fs::testing::TestTree tree{"/run"};
  Config config = testing::validConfig();
  Manager manager;
};

TEST_F(SigningTrustTest, WithoutADocumentTheEnrolledKeysAloneAndNoTrustCheck) {
  bool checked = false;
  // This trust check would fail, so a success proves it was never called without a document.
  auto keys = effectiveSigningKeys(
      [&](std::string_view, bool) {
        checked = true;
        return Status(fail("untrusted"));
      },
      config);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(checked);
  EXPECT_EQ(*keys, *config.trustedKeys);
  auto status = signingTrustStatus(config).value();
  EXPECT_EQ(status.feature, "project-signing-trust-v1");
  ASSERT_EQ(status.keys.size(), 1u);
  EXPECT_EQ(status.keys[0].keyId, "company-2026");
  EXPECT_EQ(status.keys[0].fingerprint, hex(testing::ed25519Pem()));
}

TEST_F(SigningTrustTest, RevisionAgainstAnIndependentEncoder) {
  // The key text carries quotes, a backslash, control characters, U+00E9, U+2028 and <&> ahead of
  // a real PEM, so that every escaping rule is exercised.
  std::string pem = "a <&> line \xc3\xa9 \xe2\x80\xa8 \"q\" \\ \t\x01\n" + newKey();
  SigningKeys keys = {{idOf(pem), pem}, {"company-2026", testing::ed25519Pem()}};
  // The script escapes quotes, backslashes, control characters, <, >, &, U+2028 and U+2029. It
  // sorts ids by their UTF-8 bytes, joins the entries compactly and hashes the result.
  std::string script = R"(
import hashlib, sys
def esc(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch == '"': out.append('\\"')
        elif ch == '\\': out.append('\\\\')
        elif ch == '\b': out.append('\\b')
        elif ch == '\f': out.append('\\f')
        elif ch == '\n': out.append('\\n')
        elif ch == '\r': out.append('\\r')
        elif ch == '\t': out.append('\\t')
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029): out.append('\\u%04x' % o)
        else: out.append(ch)
    return '"' + ''.join(out) + '"'
keys = {}
data = sys.stdin.buffer.read().split(b"\0")
for i in range(0, len(data) - 1, 2):
    keys[data[i].decode()] = data[i + 1].decode()
text = "{" + ",".join(esc(k) + ":" + esc(keys[k]) for k in sorted(keys, key=lambda k: k.encode())) + "}"
print(hashlib.sha256(text.encode()).hexdigest(), end="")
)";
  std::string input;
  // Ids and texts are passed as NUL-separated pairs, which the script splits back apart.
  for (const auto& [id, text] : keys) input += id + '\0' + text + '\0';
  EXPECT_EQ(signingTrustRevision(keys), zorv::testing::runPython(script, input));
  // Every byte of the stored text counts, a final newline included.
  SigningKeys trimmed = keys;
  // Drops the PEM's final newline, and that one byte must change the revision.
  trimmed[idOf(pem)].pop_back();
  EXPECT_NE(signingTrustRevision(trimmed), signingTrustRevision(keys));
}

TEST_F(SigningTrustTest, DocumentRefusals) {
  std::string key = newKey();
  std::string rsa = zorv::testing::publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  std::map<std::string, std::string> many;
  // 33 distinct keys under valid ids: one over the limit.
  for (int i = 0; i < 33; ++i) {
    std::string k = newKey();
    many[idOf(k)] = k;
  }
  std::string upper = idOf(key);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string invalid = "invalid protected signing-trust record";
  const std::string identity = "signing-trust key identity changed";
  struct Case {
    std::string what;
    std::string doc;
    std::string error;
  };
  std::string unknown = document({{idOf(key), key}});
  // Inserts an unknown member right after the opening brace, which strict decoding refuses.
  unknown.insert(1, "\"extra\":1,");
  std::vector<Case> cases = {
      {"no keys", document({}), invalid},
      {"33 keys", document(many), invalid},
      {"format 2", document({{idOf(key), key}}, 2), invalid},
      // 64 bits wide: 2^32 + 1 is not 1.
      {"format 2^32 + 1", document({{idOf(key), key}}, 4294967297LL), invalid},
      {"format 2^63 - 1", document({{idOf(key), key}}, INT64_MAX), invalid},
      {"another profile", document({{idOf(key), key}}, 1, "line.b"), invalid},
      {"an unknown member", unknown, invalid},
      {"upper-case id", document({{upper, key}}), identity},
      {"23 characters", document({{idOf(key).substr(0, 23), key}}), identity},
      {"an RSA key", document({{idOf(rsa), rsa}}),
       "project package signing requires Ed25519, not application-update RSA keys"},
      {"an enrolled id with another text", document({{"company-2026", key}}), identity},
      {"an empty file", "", "regular bounded file required: .signing-trust.json"},
      {"over the limit", std::string(1048577, ' '), "regular bounded file required: .signing-trust.json"},
  };
  for (const Case& c : cases) {
    // Each document overwrites the last, so every case is read on its own.
    writeFile(path(), c.doc);
    EXPECT_EQ(effectiveError(), c.error) << c.what;
  }
  // An enrolled key under its derived id: merged, listed once.
  std::string enrolledText = testing::ed25519Pem();
  // An enrolled key stored under its derived id and repeated in the document with the same text is
  // merged and counted once.
  config.trustedKeys = SigningKeys{{idOf(enrolledText), enrolledText}};
  writeFile(path(), document({{idOf(enrolledText), enrolledText}}));
  EXPECT_EQ(effectiveSigningKeys(checkTrustedPath, config).value().size(), 1u);
  // Another text under an enrolled id whose id is its hash prefix.
  config.trustedKeys = SigningKeys{{idOf(key), enrolledText}};
  writeFile(path(), document({{idOf(key), key}}));
  EXPECT_EQ(effectiveError(), "signing-trust cannot replace enrolled company key");
  // 31 enrolled and 2 protected.
  SigningKeys enrolled;
  for (int i = 0; i < 31; ++i) enrolled["company-" + std::to_string(100 + i)] = newKey();
  config.trustedKeys = enrolled;
  std::string k1 = newKey(), k2 = newKey();
  writeFile(path(), document({{idOf(k1), k1}, {idOf(k2), k2}}));
  EXPECT_EQ(effectiveError(), "signing-trust key limit exceeded");
  // A link.
  std::filesystem::remove(path());
  // A symbolic link in place of the document is refused by the bounded reader.
  std::filesystem::create_symlink("/etc/hostname", path());
  EXPECT_EQ(effectiveError(), "regular bounded file required: .signing-trust.json");
}

TEST_F(SigningTrustTest, ProductionChecksTheDocumentsTrust) {
  config.mode = "production";
  // In production, with a group-writable release root: no document still means no error, because
  // the trust check does not run.
  ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0775), 0);
  EXPECT_EQ(effectiveError(), "");
  std::string key = newKey();
  writeFile(path(), document({{idOf(key), key}}));
  // With a document present, the error is exactly what checkTrustedPath reports for it.
  std::string want = checkTrustedPath(path(), true).error().text();
  EXPECT_EQ(effectiveError(), want);
}

TEST_F(SigningTrustTest, AddingKeysStepByStep) {
  std::string key = newKey();
  // A request the validator refuses gets its sentence even under a held lock.
  auto held = lockfile::CreateLockFile(manager.lockPath());
  ASSERT_TRUE(held);
  auto bad = request(key, revision());
  bad.fingerprint = std::string(64, '0');
  EXPECT_EQ(addSigningKey(manager, bad).error().text(),
            managerwire::ManagerSigningTrust(bad).Validate().error().text());
  auto locked = addSigningKey(manager, request(key, revision()));
  ASSERT_FALSE(locked);
  ASSERT_TRUE(findOperationError(locked.error()));
  EXPECT_EQ(findOperationError(locked.error())->code, "runtime_operation_active");
  held->close();

  std::string before = revision();
  // A stale revision fails with no cause attached and leaves no document behind.
  auto stale = addSigningKey(manager, request(key, std::string(64, 'f')));
  ASSERT_FALSE(stale);
  auto op = findOperationError(stale.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "signing_trust_revision_changed");
  EXPECT_FALSE(stale.error().cause());
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Success: two keys, the enrolled one and the new one, sorted by id. The file holds only the new
  // key, with mode 0644.
  auto added = addSigningKey(manager, request(key, before));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_NE(added->revision, before);
  EXPECT_EQ(added->keys.size(), 2u);
  EXPECT_TRUE(std::is_sorted(added->keys.begin(), added->keys.end(),
                             [](const auto& a, const auto& b) { return a.keyId < b.keyId; }));
  EXPECT_EQ(slurp(path()), document({{idOf(key), key}}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same id and text: the current status, with a stale revision too, without a write.
  std::string bytes = slurp(path());
  // Repeating the same key with a stale revision returns the same status and leaves the file bytes
  // unchanged.
  auto again = addSigningKey(manager, request(key, std::string(64, 'f')));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *added);
  EXPECT_EQ(slurp(path()), bytes);
  auto enrolledAgain = request(testing::ed25519Pem(), std::string(64, 'f'));
  enrolledAgain.keyId = idOf(testing::ed25519Pem());
  // An enrolled id with its own text also returns the current status.
  Manager byId = manager;
  // An enrolled key under its derived id, requested with its own text, also succeeds.
  byId.config.trustedKeys = SigningKeys{{idOf(testing::ed25519Pem()), testing::ed25519Pem()}};
  EXPECT_TRUE(addSigningKey(byId, enrolledAgain));

  // An RSA key passes the validator and fails at the Ed25519 rule.
  std::string rsa = zorv::testing::publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  // The request validator lets an RSA key through, and publicKey refuses it.
  EXPECT_EQ(addSigningKey(manager, request(rsa, revision())).error().text(),
            "project package signing requires Ed25519, not application-update RSA keys");

  // A writer that drops the document: the read-back misses the key.
  Manager dropping = manager;
  // This writer reports success but stores nothing, so only the read-back can detect the lost key.
  dropping.write = [](std::string_view, std::string_view, mode_t, std::size_t) { return ok(); };
  auto lost = addSigningKey(dropping, request(newKey(), revision()));
  ASSERT_FALSE(lost);
  ASSERT_TRUE(findOperationError(lost.error()));
  EXPECT_EQ(findOperationError(lost.error())->code, "signing_trust_readback_failed");
  EXPECT_FALSE(lost.error().cause());
}

TEST_F(SigningTrustTest, CapacityAndEnrolledIdsNeverWritten) {
  SigningKeys enrolled;
  // 30 enrolled keys, then one added key makes 31 in all.
  for (int i = 0; i < 30; ++i) enrolled["company-" + std::to_string(100 + i)] = newKey();
  // A protected key that the enrollment later carries with the same text.
  std::string shared = newKey();
  manager.config.trustedKeys = enrolled;
  ASSERT_TRUE(addSigningKey(manager, request(shared, revision())));
  // The enrollment now carries the shared key with the same text. The next write drops it from the
  // document, which then holds only k32.
  enrolled[idOf(shared)] = shared;
  manager.config.trustedKeys = enrolled;
  std::string k32 = newKey();
  ASSERT_TRUE(addSigningKey(manager, request(k32, revision())));
  EXPECT_EQ(slurp(path()), document({{idOf(k32), k32}}));
  // 30 + shared + k32 = 32, the limit, so the next key is refused.
  EXPECT_EQ(signingTrustStatus(manager.config).value().keys.size(), 32u);
  EXPECT_EQ(addSigningKey(manager, request(newKey(), revision())).error().text(),
            "signing key capacity reached");
}

TEST_F(SigningTrustTest, TheDocumentStaysWithinItsReadLimit) {
  // With no enrolled keys, every key in the status comes from the document.
  manager.config.trustedKeys = SigningKeys{};
  std::string last;
  std::string before;
  for (int i = 0; i < 40; ++i) {
    // Each key carries 32,000 '<' characters, so a few keys bring the document near 1,048,576
    // bytes.
    std::string key = std::string(32000, '<') + "\n" + newKey();
    // Remembers the file as it was before each attempt, to compare against after the refusal.
    before = slurp(path());
    auto r = addSigningKey(manager, request(key, revision()));
    if (!r) {
      last = r.error().text();
      break;
    }
  }
  EXPECT_EQ(last, ".signing-trust.json exceeds its read limit");
  // The refused write leaves the previous document unchanged, and it can still be read.
  EXPECT_EQ(slurp(path()), before);
  EXPECT_GT(before.size(), 1048576u - 200000u);
  EXPECT_TRUE(signingTrustStatus(manager.config));
}

}  // namespace
}  // namespace zorv::manager
