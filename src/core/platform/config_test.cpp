/*
 * Exercises the encrypted configuration store on scratch directories. Each test builds a Store
 * over a fresh TestTree, saves to it or damages its files, then checks both the bytes on disk and
 * what Load, Update or Initialize return. The file format is read here independently of Store,
 * through SeenFile and sealedText, so a change to the layout or to how the additional data is
 * formed fails these tests. Two tests run a python3 script with the cryptography library, checking
 * that what one side seals the other side opens. The rest cover damaged stores, Update's
 * all-or-nothing rule, planted links and pipes, crash points in a first save, caller checks and
 * read limits, and the path form of open.
 */
#include "core/platform/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/aead.hpp"
#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::platform {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;

// Shared with the Python oracle: another component's 13-byte label.
constexpr std::string_view kOracleLabel = "oracle-label1";
// Pinned at 13 bytes, the length of kRuntimeStoreLabel, so this label differs from the Runtime's
// in content only and not in length.
static_assert(kOracleLabel.size() == 13);

// Every test store is built here, so the label defaults to kOracleLabel, which the Python scripts
// also embed. EXPECT_TRUE stands where ASSERT_TRUE cannot, because gtest's ASSERT macros need a
// function that returns void.
Store storeIn(const TestTree& t, std::string_view label = kOracleLabel, StoreOptions options = {}) {
  auto root = fs::Root::open(t.path());
  EXPECT_TRUE(root);
  return Store(std::move(*root), std::string(label), std::move(options));
}

// The test's own reading of a store file.
struct SeenSecrets {
  // Each member holds the base64 text exactly as written in the file; sealedText decodes them.
  std::string nonce, tag, ciphertext;
};
constexpr auto jsonFields(json::Tag<SeenSecrets>) {
  using namespace json;
  // Maps the file's "secrets" object, with its nonce, tag and ciphertext keys.
  return record<SeenSecrets>("secrets", field("nonce", &SeenSecrets::nonce), field("tag", &SeenSecrets::tag),
                             field("ciphertext", &SeenSecrets::ciphertext));
}
struct SeenFile {
  std::string id;
  // RawJSON keeps the exact bytes of these values, so the Initialize test can compare them with
  // "[]" and "false" literally.
  json::RawJSON allowedOrigins, targets, autoUpdate;
  SeenSecrets secrets;
};
constexpr auto jsonFields(json::Tag<SeenFile>) {
  using namespace json;
  return record<SeenFile>("file", field("id", &SeenFile::id),
                          field("allowedOrigins", &SeenFile::allowedOrigins),
                          field("targets", &SeenFile::targets), field("autoUpdate", &SeenFile::autoUpdate),
                          field("secrets", &SeenFile::secrets));
}
SeenFile seen(const TestTree& t) {
  SeenFile f;
  // A decode failure is only an EXPECT, so the test goes on with an empty SeenFile and fails later
  // on its fields.
  EXPECT_TRUE(json::decodePlain(slurp(t / "config.json"), f));
  return f;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The 07777 mask drops the file-type bits, leaving permissions and special bits that compare
  // directly with 0600 or 0700.
  return st.st_mode & 07777;
}

// The sealed text of a store file, opened with the test's own reading of
// the format.
std::string sealedText(const TestTree& t, std::string_view label = kOracleLabel) {
  SeenFile f = seen(t);
  auto nonce = encoding::base64Decode(f.secrets.nonce);
  auto sealed = encoding::base64Decode(f.secrets.ciphertext);
  auto tag = encoding::base64Decode(f.secrets.tag);
  // A fixed marker instead of an error, so that EXPECT_EQ shows which case went wrong.
  if (!nonce || !sealed || !tag) return "undecodable";
  // The open call takes the ciphertext with the tag appended, while the file stores the two apart;
  // the Python scripts split them the same way, taking the last 16 bytes as the tag.
  sealed->insert(sealed->end(), tag->begin(), tag->end());
  std::string key = slurp(t / "machine.key");
  // The additional data is the label bytes followed directly by the clear id, with no separator,
  // so changing either the label or the id makes the open fail.
  std::string aad = std::string(label) + f.id;
  auto plain = crypto::aes256GcmOpen(encoding::bytesOf(key), *nonce, *sealed, encoding::bytesOf(aad));
  // Returns the error text as the result, so a failed open shows its reason in the comparing
  // assertion.
  if (!plain) return plain.error().text();
  return std::string(plain->begin(), plain->end());
}

// The credentials are listed zeta before alpha, but std::map orders its keys, so the sealed text
// gives alpha first. sshPort stays 0 and is written as 0. Only alpha has a ca value, so the sealed
// text shows empty value fields left out.
Config sampleConfig() {
  Config c;
  c.id = "6f1b4a9e-2c3d-4e5f-8a7b-1c2d3e4f5a6b";
  c.name = "line-7";
  c.allowedOrigins = {"https://hmi.example"};
  Target target;
  target.host = "10.0.0.5";
  target.sshUser = "ops";
  target.hostFingerprint = "SHA256:abc";
  c.targets = {target};
  c.autoUpdate = true;
  c.managerInstallerKeys = {{"k1", "pub"}};
  c.credentials = std::map<std::string, Credential>{
      {"zeta", {"zeta", {"z", "zeta-secret-pw", "", "", ""}}},
      {"alpha", {"alpha", {"a", "alpha-secret-pw", "", "", "CA-TEXT"}}},
  };
  c.token = "token-secret-value";
  return c;
}

// The expected prefix shows the clear fields in record order, with empty omitEmpty fields such as
// studio and trustedLan left out, two-space indentation, and secrets last with nonce as its first
// key.
TEST(ConfigStore, WritesTheClearFieldsInOrderThenTheSealedPart) {
  TestTree t;
  Store store = storeIn(t);
  ASSERT_TRUE(store.Save(sampleConfig()));

  std::string file = slurp(t / "config.json");
  const std::string clear = R"({
  "id": "6f1b4a9e-2c3d-4e5f-8a7b-1c2d3e4f5a6b",
  "name": "line-7",
  "allowedOrigins": [
    "https://hmi.example"
  ],
  "targets": [
    {
      "host": "10.0.0.5",
      "sshPort": 0,
      "sshUser": "ops",
      "hostFingerprint": "SHA256:abc"
    }
  ],
  "autoUpdate": true,
  "managerInstallerKeys": {
    "k1": "pub"
  },
  "secrets": {
    "nonce": ")";
  // Only the prefix is compared, because the nonce, tag and ciphertext that follow change on every
  // save.
  EXPECT_EQ(file.substr(0, clear.size()), clear);
  EXPECT_EQ(file.back(), '\n');
  auto tagAt = file.find("\"tag\"");
  auto ctAt = file.find("\"ciphertext\"");
  EXPECT_TRUE(tagAt != std::string::npos && ctAt != std::string::npos && tagAt < ctAt);
  // "zeta" is a credential name. The credential map has no clear key in the Config record, so even
  // the names must not appear in the file.
  for (const char* secret : {"zeta-secret-pw", "alpha-secret-pw", "CA-TEXT", "token-secret-value", "zeta"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in the clear";
  }
  EXPECT_EQ(modeOf(t / "config.json"), 0600u);
  EXPECT_EQ(modeOf(t / "machine.key"), 0600u);
  EXPECT_EQ(slurp(t / "machine.key").size(), kMachineKeySize);
  // The sealed text is compact JSON with the token before the credentials, map keys in sorted
  // order, and empty credential fields omitted.
  EXPECT_EQ(sealedText(t),
            R"({"token":"token-secret-value","credentials":{"alpha":{"name":"alpha","value":{"username":"a",)"
            R"("password":"alpha-secret-pw","ca":"CA-TEXT"}},"zeta":{"name":"zeta","value":{"username":"z",)"
            R"("password":"zeta-secret-pw"}}}})");

  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  Config want = sampleConfig();
  EXPECT_EQ(loaded->credentials, want.credentials);
  EXPECT_EQ(loaded->token, want.token);
  EXPECT_EQ(loaded->targets, want.targets);
  EXPECT_EQ(loaded->allowedOrigins, want.allowedOrigins);
  EXPECT_EQ(loaded->managerInstallerKeys, want.managerInstallerKeys);
  EXPECT_TRUE(loaded->autoUpdate);
}

TEST(ConfigStore, PythonOracleOpensOursAndWeOpenItsOwn) {
  TestTree ours;
  TestTree theirs;
  ASSERT_TRUE(storeIn(ours).Save(sampleConfig()));

  // The script first opens our file under kOracleLabel plus our id and prints the plaintext as
  // hex. It then writes its own store with a fresh 32-byte key, a 12-byte nonce and an extra
  // "futureKey" member that Config does not declare.
  const std::string script = R"(
import base64, json, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
label = b")" + std::string(kOracleLabel) +
                             R"("
d = json.load(open(")" + (ours / "config.json") +
                             R"("))
k = open(")" + (ours / "machine.key") +
                             R"(", "rb").read()
s = d["secrets"]
pt = AESGCM(k).decrypt(base64.b64decode(s["nonce"]),
                       base64.b64decode(s["ciphertext"]) + base64.b64decode(s["tag"]),
                       label + d["id"].encode())
print("plain", pt.hex())
k = os.urandom(32)
open(")" + (theirs / "machine.key") +
                             R"(", "wb").write(k)
n = os.urandom(12)
pt = b'{"credentials":{"db":{"name":"db","value":{"username":"u","password":"p","ca":"c"}}},"token":"t"}'
ct = AESGCM(k).encrypt(n, pt, label + b"their-id")
b64 = lambda b: base64.b64encode(b).decode()
doc = {"id": "their-id", "name": "py", "allowedOrigins": [], "targets": [], "autoUpdate": False,
       "futureKey": {"x": 1}, "secrets": {"nonce": b64(n), "tag": b64(ct[-16:]), "ciphertext": b64(ct[:-16])}}
json.dump(doc, open(")" + (theirs / "config.json") +
                             R"(", "w"))
print("sealed 00")
)";
  auto out = crypto::testing::runPythonOracle(script);
  // Counting the "plain" line first separates a missing python3 cryptography package from a real
  // mismatch of plaintexts.
  ASSERT_EQ(out.count("plain"), 1u) << "python3-cryptography is a test dependency";
  // Byte equality with our own reading proves that both sides build the key, nonce, tag and
  // additional data in the same way.
  EXPECT_EQ(std::string(out["plain"].begin(), out["plain"].end()), sealedText(ours));

  Store store = storeIn(theirs);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->id, "their-id");
  EXPECT_EQ(loaded->token, "t");
  ASSERT_TRUE(loaded->credentials);
  EXPECT_EQ(loaded->credentials->at("db").value, (CredentialValue{"u", "p", "", "", "c"}));

  // A key the configuration does not declare is not carried forward.
  ASSERT_TRUE(store.Save(*loaded));
  // The clear record has no futureKey field, so the save writes only declared members; the sealed
  // credentials survive the round trip unchanged.
  EXPECT_EQ(slurp(theirs / "config.json").find("futureKey"), std::string::npos);
  EXPECT_EQ(store.Load()->credentials, loaded->credentials);
}

TEST(ConfigStore, EverySaveDrawsANewNonceUnderTheSameKey) {
  TestTree t;
  Store store = storeIn(t);
  ASSERT_TRUE(store.Save(sampleConfig()));
  std::string key = slurp(t / "machine.key");
  SeenFile first = seen(t);
  ASSERT_TRUE(store.Save(sampleConfig()));
  SeenFile second = seen(t);
  // A new nonce under the same key also yields a different ciphertext, which the next check
  // confirms.
  EXPECT_NE(first.secrets.nonce, second.secrets.nonce);
  EXPECT_NE(first.secrets.ciphertext, second.secrets.ciphertext);
  // Only the first save creates machine.key; later saves reuse its bytes.
  EXPECT_EQ(slurp(t / "machine.key"), key);
  EXPECT_EQ(store.Load()->credentials, sampleConfig().credentials);
}

// Each case spoils a good store one way; Load must refuse it with the text
// shown and leave both files as they were.
TEST(ConfigStore, RefusesASpoiledStore) {
  // Replaces the first occurrence only and rewrites config.json with mode 0600. The ASSERT inside
  // the lambda returns from the lambda alone, not from the test.
  auto rewrite = [](const TestTree& t, const std::string& from, const std::string& to) {
    std::string file = slurp(t / "config.json");
    auto at = file.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    file.replace(at, from.size(), to);
    writeFile(t / "config.json", file, 0600);
  };
  // Reads the current base64 value of one secrets member, so rewrite can find it in the file and
  // replace it.
  auto secret = [](const TestTree& t, std::string_view key) {
    SeenFile f = seen(t);
    return key == "nonce" ? f.secrets.nonce : key == "tag" ? f.secrets.tag : f.secrets.ciphertext;
  };
  struct Case {
    std::string name;
    std::function<void(const TestTree&)> spoil;
    std::string label;
    std::string want;
  };
  const std::string label(kOracleLabel);
  // Every case except the two nonce cases, ciphertext, key-size and missing-file cases fails at
  // authentication: the id change alters one hex digit of the additional data, the 32-byte 'k' key
  // has a valid size but wrong bytes, and both label cases spoil nothing but open with a label
  // other than kOracleLabel.
  const std::vector<Case> cases = {
      {"clear id changed", [&](const TestTree& t) { rewrite(t, "6f1b4a9e", "6f1b4a9f"); }, label,
       "encrypted config authentication failed"},
      {"another machine key",
       [](const TestTree& t) { writeFile(t / "machine.key", std::string(32, 'k'), 0600); }, label,
       "encrypted config authentication failed"},
      {"another label", [](const TestTree&) {}, "other-label-2", "encrypted config authentication failed"},
      {"empty label", [](const TestTree&) {}, "", "encrypted config authentication failed"},
      {"16-byte nonce",
       [&](const TestTree& t) {
         // Well-formed base64 of the wrong length gives the same text as undecodable nonce text,
         // so the length is checked as well as the encoding.
         rewrite(t, secret(t, "nonce"), encoding::base64Encode(std::vector<std::uint8_t>(16, 1)));
       },
       label, "invalid encrypted config nonce"},
      {"nonce not base64", [&](const TestTree& t) { rewrite(t, secret(t, "nonce"), "!!!!"); }, label,
       "invalid encrypted config nonce"},
      {"ciphertext not base64", [&](const TestTree& t) { rewrite(t, secret(t, "ciphertext"), "QUJ"); }, label,
       "illegal base64 data at input byte 3"},
      {"tag cut off", [&](const TestTree& t) { rewrite(t, secret(t, "tag"), ""); }, label,
       "encrypted config authentication failed"},
      {"key of 31 bytes", [](const TestTree& t) { writeFile(t / "machine.key", std::string(31, 'k'), 0600); },
       label, "crypto/aes: invalid key size 31"},
      {"key missing", [](const TestTree& t) { ::unlink((t / "machine.key").c_str()); }, label,
       "openat machine.key: no such file or directory"},
      {"config missing", [](const TestTree& t) { ::unlink((t / "config.json").c_str()); }, label,
       "openat config.json: no such file or directory"},
  };
  // Each case gets a fresh tree and a fresh save, so no damage carries over from one case to the
  // next.
  for (const auto& c : cases) {
    TestTree t;
    ASSERT_TRUE(storeIn(t).Save(sampleConfig()));
    c.spoil(t);
    std::string before = slurp(t / "config.json");
    std::string keyBefore = slurp(t / "machine.key");

    Store store = storeIn(t, c.label);
    auto loaded = store.Load();
    EXPECT_EQ(loaded ? "" : loaded.error().text(), c.want) << c.name;
    // The change does nothing and succeeds, so only the load can fail. Update must fail with the
    // same text, and the byte comparisons that follow show it wrote neither file.
    auto updated = store.Update([](Config&) { return ok(); });
    EXPECT_EQ(updated ? "" : updated.error().text(), c.want) << c.name;
    EXPECT_EQ(slurp(t / "config.json"), before) << c.name;
    EXPECT_EQ(slurp(t / "machine.key"), keyBefore) << c.name;
  }
}

// A store given no label is the Connector's: what it seals opens for
// python3's cryptography under "zorv-connector1" and the id, and the
// reverse; the Runtime's label opens neither.
TEST(ConfigStore, AnEmptyLabelIsTheConnectorsLabel) {
  TestTree ours;
  TestTree theirs;
  // An empty label makes this store the Connector's, so the script below opens it under
  // "zorv-connector1".
  ASSERT_TRUE(storeIn(ours, "").Save(sampleConfig()));
  const std::string script = R"(
import base64, json, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
label = b"zorv-connector1"
d = json.load(open(")" + (ours / "config.json") +
                             R"("))
k = open(")" + (ours / "machine.key") +
                             R"(", "rb").read()
s = d["secrets"]
pt = AESGCM(k).decrypt(base64.b64decode(s["nonce"]),
                       base64.b64decode(s["ciphertext"]) + base64.b64decode(s["tag"]),
                       label + d["id"].encode())
print("plain", pt.hex())
k = os.urandom(32)
open(")" + (theirs / "machine.key") +
                             R"(", "wb").write(k)
n = os.urandom(12)
ct = AESGCM(k).encrypt(n, b'{"credentials":null,"token":"t"}', label + b"their-id")
b64 = lambda b: base64.b64encode(b).decode()
doc = {"id": "their-id", "name": "py", "allowedOrigins": [], "targets": [], "autoUpdate": False,
       "secrets": {"nonce": b64(n), "tag": b64(ct[-16:]), "ciphertext": b64(ct[:-16])}}
json.dump(doc, open(")" + (theirs / "config.json") +
                             R"(", "w"))
print("sealed 00")
)";
  auto out = crypto::testing::runPythonOracle(script);
  ASSERT_EQ(out.count("plain"), 1u) << "python3-cryptography is a test dependency";
  // Our side is read here with the Connector label named explicitly, though the store itself was
  // built with an empty label.
  EXPECT_EQ(std::string(out["plain"].begin(), out["plain"].end()), sealedText(ours, kConnectorStoreLabel));

  for (const TestTree* t : {&ours, &theirs}) {
    // A default-constructed string_view is empty, so both forms of the label must open both files.
    for (std::string_view label : {std::string_view(), kConnectorStoreLabel}) {
      auto loaded = storeIn(*t, label).Load();
      EXPECT_TRUE(loaded) << loaded.error().text();
    }
    // Each file must refuse the Runtime's label, which shows the two components' stores cannot be
    // read under each other's label.
    auto runtime = storeIn(*t, kRuntimeStoreLabel).Load();
    EXPECT_EQ(runtime ? "" : runtime.error().text(), "encrypted config authentication failed");
  }
  auto loaded = storeIn(theirs, "").Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->token, "t");
}

TEST(ConfigStore, InitializeCreatesOnceAndNeverReplaces) {
  TestTree t;
  Store store = storeIn(t);
  ASSERT_TRUE(store.Initialize());

  SeenFile made0 = seen(t);
  // A new configuration gets a UUID-shaped id, which then binds the sealed part to this file.
  EXPECT_TRUE(encoding::isUuidText(made0.id));
  // The empty lists and false are written out as "[]", "[]" and "false", because these fields
  // carry no omitEmpty.
  EXPECT_EQ(made0.allowedOrigins.bytes(), "[]");
  EXPECT_EQ(made0.targets.bytes(), "[]");
  EXPECT_EQ(made0.autoUpdate.bytes(), "false");
  // A new configuration has no credentials map, sealed as null, and an empty token is left out of
  // the sealed text.
  EXPECT_EQ(sealedText(t), R"({"credentials":null})");
  EXPECT_EQ(slurp(t / "machine.key").size(), kMachineKeySize);
  EXPECT_EQ(modeOf(t / "config.json"), 0600u);

  std::string made = slurp(t / "config.json");
  ASSERT_TRUE(store.Initialize());
  EXPECT_EQ(slurp(t / "config.json"), made) << "an existing store is kept";

  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(store.Save(*loaded));
  // Load turns the absent map into an empty one, so a save after a load seals {} where Initialize
  // sealed null.
  EXPECT_EQ(sealedText(t), R"({"credentials":{}})");

  // Without its key the file cannot be opened, and it is not replaced.
  made = slurp(t / "config.json");
  ASSERT_EQ(::unlink((t / "machine.key").c_str()), 0);
  // config.json exists, so Initialize keeps it. It returns the key's read error and neither writes
  // a new configuration nor creates a new key.
  auto again = store.Initialize();
  EXPECT_EQ(again ? "" : again.error().text(), "openat machine.key: no such file or directory");
  EXPECT_EQ(slurp(t / "config.json"), made);
  EXPECT_NE(::access((t / "machine.key").c_str(), F_OK), 0);
}

TEST(ConfigStore, UpdateChangesOnlyThroughASuccessfulChange) {
  TestTree t;
  Store store = storeIn(t);
  ASSERT_TRUE(store.Save(sampleConfig()));
  std::string before = slurp(t / "config.json");

  // The change edits the token before it fails. That edit must not reach the disk, so the file
  // stays byte for byte as before.
  auto failed = store.Update([](Config& c) -> Status {
    c.token = "changed";
    return fail("change refused");
  });
  EXPECT_EQ(failed ? "" : failed.error().text(), "change refused");
  EXPECT_EQ(slurp(t / "config.json"), before);

  ASSERT_TRUE(store.Update([](Config& c) -> Status {
    (*c.credentials)["alpha"].value.password = "rotated";
    return ok();
  }));
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->credentials->at("alpha").value.password, "rotated");
  EXPECT_EQ(loaded->credentials->at("zeta").value.password, "zeta-secret-pw");
  EXPECT_EQ(::access((t / "config.json").c_str(), F_OK), 0);
  // A successful write must leave no file named with the ".zorv-write-" prefix in the store's
  // directory.
  for (const auto& entry : std::filesystem::directory_iterator(t.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".zorv-write-", 0), std::string::npos)
        << "temporary left";
  }
}

// A link or a pipe planted under either name fails at the open; a pipe
// without a writer must not hold the store, so the load runs in a child
// that is waited for within a limit.
TEST(ConfigStore, RefusesALinkOrPipeInPlaceOfEitherFile) {
  struct Case {
    std::string file;
    bool pipe;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config.json", false, "openat config.json: too many levels of symbolic links"},
      {"config.json", true, "regular file required: config.json"},
      {"machine.key", false, "openat machine.key: too many levels of symbolic links"},
      {"machine.key", true, "regular file required: machine.key"},
  };
  for (const auto& c : cases) {
    TestTree t;
    ASSERT_TRUE(storeIn(t).Save(sampleConfig()));
    Store store = storeIn(t);
    // Moves the genuine file aside under "real", so the planted link points at real content and
    // the store is tested on refusing to read through it.
    ASSERT_EQ(::rename((t / c.file).c_str(), (t / "real").c_str()), 0);
    if (c.pipe) {
      ASSERT_EQ(::mkfifo((t / c.file).c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("real", (t / c.file).c_str()), 0);
    }
    // The load runs in a child, because an open of a FIFO with no writer could block.
    // exitCodeWithin bounds the wait at 20 seconds.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto loaded = store.Load();
      // For the key, Save must fail as well, because Save also reads or creates machine.key.
      bool saveRefused = c.file == "machine.key" && !store.Save(sampleConfig());
      bool right = !loaded && loaded.error().text() == c.want && (c.file != "machine.key" || saveRefused);
      ::_exit(right ? 0 : 1);
    }
    EXPECT_EQ(testing::exitCodeWithin(pid, std::chrono::seconds(20)), 0)
        << c.file << (c.pipe ? " pipe" : " link");
    // The renamed file must still have content, so neither the link nor the pipe led to it being
    // overwritten or emptied.
    EXPECT_EQ(slurp(t / "real").empty(), false);
  }
}

// A first save creates the key: wherever it stops, a configuration on disk
// opens with the key beside it, and the key and its directory entry are
// flushed before the configuration is renamed into place.
TEST(ConfigStore, FirstSaveNeverLeavesAConfigurationWithoutItsKey) {
  TestTree t;
  fs::testing::CrashTable table;
  table.prefix = t.path();
  // Empties the directory before each run, so every run is a first save that must create the key.
  table.prepare = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(t.path())) std::filesystem::remove(entry);
  };
  table.operation = [&] { return storeIn(t).Save(sampleConfig()); };
  table.recover = [](const fs::testing::CrashRun&) { return ok(); };
  table.check = [&](const fs::testing::CrashRun& run) {
    // A run stopped before config.json exists has nothing to open. Once the file exists, it must
    // load with whatever key lies beside it.
    if (!std::filesystem::exists(t / "config.json")) return;
    auto loaded = storeIn(t).Load();
    EXPECT_TRUE(loaded) << "stopped at step " << run.n << ": " << loaded.error().text();
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();

  // Returns the index of the first matching step, or the step count when none matches, so a
  // missing step fails the order checks below.
  auto at = [&](fs::fault::Step step, const std::string& path) {
    for (std::size_t i = 0; i < steps->size(); ++i) {
      if ((*steps)[i].step == step && (*steps)[i].path == path) return i;
    }
    return steps->size();
  };
  std::size_t keyFlushed = at(fs::fault::Step::flush, t / "machine.key");
  std::size_t dirFlushed = at(fs::fault::Step::flush, t.path());
  std::size_t renamed = steps->size();
  // Keeps the last rename whose target is config.json, which is the one that puts the
  // configuration in place.
  for (std::size_t i = 0; i < steps->size(); ++i) {
    if ((*steps)[i].step == fs::fault::Step::rename && (*steps)[i].other == t / "config.json") renamed = i;
  }
  ASSERT_LT(renamed, steps->size());
  EXPECT_LT(keyFlushed, dirFlushed);
  EXPECT_LT(dirFlushed, renamed);
  // The final step flushes the directory, so the rename itself is made durable.
  EXPECT_EQ(steps->back().step, fs::fault::Step::flush) << "the rename is flushed as well";
  EXPECT_EQ(steps->back().path, t.path());
}

TEST(ConfigStore, CallerChecksAndBoundsEachOpenedFile) {
  TestTree t;
  ASSERT_TRUE(storeIn(t).Save(sampleConfig()));
  std::vector<std::string> opened;
  StoreOptions checks;
  // Records each name in the order the files are opened, and rejects a key whose size is not
  // kMachineKeySize before any of it is read.
  checks.check = [&](const fs::File& f, std::string_view name) -> Status {
    opened.emplace_back(name);
    auto info = f.stat();
    if (!info) return fail(info.error());
    if (name == kMachineKeyFileName && info->size != kMachineKeySize) return fail("key of another size");
    return ok();
  };
  Store checked = storeIn(t, kOracleLabel, checks);
  ASSERT_TRUE(checked.Update([](Config&) { return ok(); }));
  // Only one machine.key open is seen, because Update seals with the key bytes its load already
  // read.
  EXPECT_EQ(opened, (std::vector<std::string>{"config.json", "machine.key"}))
      << "the save reuses the loaded key";

  writeFile(t / "machine.key", std::string(31, 'k'), 0600);
  auto refused = checked.Load();
  // The check runs before the read, so the caller's own text comes back rather than the key-size
  // error from the cipher.
  EXPECT_EQ(refused ? "" : refused.error().text(), "key of another size");

  StoreOptions bound;
  // 64 bytes is smaller than the sample config.json, and config.json is read first, so the limit
  // trips on it before the key.
  bound.readLimit = 64;
  Store bounded = storeIn(t, kOracleLabel, bound);
  auto big = bounded.Load();
  EXPECT_EQ(big ? "" : big.error().text(), "config.json exceeds its read limit");
}

TEST(ConfigStore, PathFormCreatesAPrivateDirectory) {
  TestTree t;
  // Neither runtime nor runtime/data exists yet, so open must create the store's directory.
  auto store = Store::open(t / "runtime/data/config.json", std::string(kRuntimeStoreLabel));
  ASSERT_TRUE(store) << store.error().text();
  // Only the store's own directory is checked for mode 0700.
  EXPECT_EQ(modeOf(t / "runtime/data"), 0700u);
  ASSERT_TRUE(store->Initialize());
  EXPECT_EQ(::access((t / "runtime/data/config.json").c_str(), F_OK), 0);
  EXPECT_EQ(::access((t / "runtime/data/machine.key").c_str(), F_OK), 0);
  EXPECT_TRUE(store->Load());
}

}  // namespace
}  // namespace zorv::platform
