/*
 * Tests the manager enrollment configuration in three layers. Validate's rules are checked one
 * broken rule per case, each case starting from validConfig. The canonical JSON of Config and
 * PrivateSettings must decode and re-encode byte for byte, and the strict decoder's refusals are
 * checked. LoadConfig, ReadPrivateSettings, PrepareLayout and CheckPrivateSettings run against a
 * real directory tree under /run. Production mode demands absolute normalized paths and
 * root-protected ancestors, while development accepts relative or ./ paths and group-writable
 * roots. The file tests change the working directory and umask and return them to / and 022 before
 * they end.
 */
#include "runtime/manager/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/manager/json.hpp"
#include "runtime/manager/private_settings.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/integer_edges.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using testing::ed25519Pem;
using testing::validConfig;

// Expected error texts are compared whole, so a case passes only when the reported text matches
// exactly; rewording a message in the rules means rewording it here too.
constexpr const char* kIdentity = "explicit manager mode/project/profile enrollment required";
constexpr const char* kOperator = "invalid enrolled operator account";
constexpr const char* kPaths = "manager paths must be absolute, normalized and not filesystem roots";
constexpr const char* kOverlap = "manager/runtime/inbox path boundaries overlap";
constexpr const char* kPlatform = "manager enrollment platform differs from this executable";
constexpr const char* kHostOverlap = "host-control and Manager/runtime/upload boundaries overlap";
constexpr const char* kKeys = "explicit company signing keys required";
constexpr const char* kKeyId = "invalid signing key id";
constexpr const char* kSpki = "Ed25519 SPKI public key required";
constexpr const char* kRsa = "project package signing requires Ed25519, not application-update RSA keys";
constexpr const char* kRetention = "explicit supported protocols and bounded backup retention required";

// An empty string stands for success, so each table can hold valid and failing cases in one string
// column.
std::string textOf(const Status& s) { return s ? "" : s.error().text(); }

// Builds n distinct ids, "key-0" to "key-(n-1)", all mapped to the same Ed25519 PEM, so only the
// count of keys can break a rule.
std::map<std::string, std::string> keys(std::size_t n) {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < n; ++i) m["key-" + std::to_string(i)] = ed25519Pem();
  return m;
}

// Every case starts from a fresh validConfig and changes one thing, so the expected text names
// exactly the rule that change breaks.
TEST(ValidateTest, OneBrokenRulePerCase) {
  // The static makes the 2048-bit RSA key once for the whole binary rather than once per run of
  // the test.
  static const std::string rsa = testing::publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // "" = valid
  };
  // Boundaries come in pairs. operatorUid 4294967294 passes and 4294967295 fails; 32 keys pass and
  // 33 fail; backupDays 365 passes while 0 and 366 fail; 16 protocols pass and 17 fail. A path
  // fails when empty, relative, ending in a slash, holding a . element or a doubled slash, equal
  // to /, or holding an embedded NUL. A missing native protocol list is valid, but a missing
  // backend list is not.
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"format 2", [](Config& c) { c.formatVersion = 2; }, kIdentity},
      {"mode case", [](Config& c) { c.mode = "Production"; }, kIdentity},
      {"project hyphen", [](Config& c) { c.identity.projectId = "-plant"; }, kIdentity},
      {"profile empty", [](Config& c) { c.identity.profileId = ""; }, kIdentity},
      {"operator max", [](Config& c) { c.operatorUid = 4294967295U; }, kOperator},
      {"operator max-1", [](Config& c) { c.operatorUid = 4294967294U; }, ""},
      {"state empty", [](Config& c) { c.stateRoot = ""; }, kPaths},
      {"state relative", [](Config& c) { c.stateRoot = "var/lib/a"; }, kPaths},
      {"trailing slash", [](Config& c) { c.stateRoot = "/a/"; }, kPaths},
      {"dot element", [](Config& c) { c.releaseRoot = "/a/./b"; }, kPaths},
      {"double slash", [](Config& c) { c.inbox = "/a//b"; }, kPaths},
      {"root", [](Config& c) { c.runtimeDataRoot = "/"; }, kPaths},
      {"NUL", [](Config& c) { c.inbox = std::string("/a\0b", 4); }, kPaths},
      {"data inside state", [](Config& c) { c.runtimeDataRoot = c.stateRoot + "/runtime"; }, kOverlap},
      {"state inside data", [](Config& c) { c.stateRoot = c.runtimeDataRoot + "/manager"; }, kOverlap},
      {"equal roots", [](Config& c) { c.inbox = c.releaseRoot; }, kOverlap},
      {"dot-dot child",
       [](Config& c) {
         // "..b" is an ordinary name, not a parent reference, so /x/..b lies inside /x and the
         // pair overlaps.
         c.stateRoot = "/x";
         c.inbox = "/x/..b";
       },
       kOverlap},
      {"prefix sibling",
       [](Config& c) {
         // Containment is by whole path element, not string prefix: /var/lib/ab starts with
         // /var/lib/a but is a sibling, so this pair is valid.
         c.stateRoot = "/var/lib/a";
         c.inbox = "/var/lib/ab";
       },
       ""},
      {"platform", [](Config& c) { c.platform = "linux-arm64"; }, kPlatform},
      {"host control", [](Config& c) { c.hostControl = true; }, ""},
      {"host control root as state root",
       [](Config& c) {
         // With hostControl on, /var/lib/zorv-runtime/host-control is reserved, and the test
         // expects a state root placed exactly there to be refused.
         c.hostControl = true;
         c.stateRoot = "/var/lib/zorv-runtime/host-control";
       },
       kHostOverlap},
      {"inbox inside host control",
       [](Config& c) {
         // A path below the reserved host-control directory is refused as well, not only the
         // directory itself.
         c.hostControl = true;
         c.inbox = "/var/lib/zorv-runtime/host-control/inbox";
       },
       kHostOverlap},
      {"no keys", [](Config& c) { c.trustedKeys.reset(); }, kKeys},
      {"empty keys", [](Config& c) { c.trustedKeys->clear(); }, kKeys},
      {"32 keys", [](Config& c) { c.trustedKeys = keys(32); }, ""},
      {"33 keys", [](Config& c) { c.trustedKeys = keys(33); }, kKeys},
      {"key id hyphen", [](Config& c) { (*c.trustedKeys)["-company"] = ed25519Pem(); }, kKeyId},
      {"key text", [](Config& c) { (*c.trustedKeys)["company-2026"] = "not a key"; }, kSpki},
      {"RSA key", [](Config& c) { (*c.trustedKeys)["company-2026"] = rsa; }, kRsa},
      {"0 days", [](Config& c) { c.backupDays = 0; }, kRetention},
      {"365 days", [](Config& c) { c.backupDays = 365; }, ""},
      {"366 days", [](Config& c) { c.backupDays = 366; }, kRetention},
      {"no backend protocols", [](Config& c) { c.backendProtocols.reset(); }, kRetention},
      {"16 backend protocols", [](Config& c) { c.backendProtocols->resize(16, "1"); }, ""},
      {"17 backend protocols", [](Config& c) { c.backendProtocols->resize(17, "1"); }, kRetention},
      {"no native protocols", [](Config& c) { c.nativeProtocols.reset(); }, ""},
      {"16 native protocols", [](Config& c) { c.nativeProtocols->resize(16, 1); }, ""},
      {"17 native protocols", [](Config& c) { c.nativeProtocols->resize(17, 1); }, kRetention},
  };
  // validConfig is rebuilt on each pass, so a change made by one case never leaks into the next.
  for (const auto& c : cases) {
    Config config = validConfig();
    c.change(config);
    EXPECT_EQ(textOf(Validate(config)), c.want) << c.name;
  }
}

// Checks each ordered pair of the four roots, 4 × 3 = 12 runs, so overlap is caught whichever
// field holds the parent.
TEST(ValidateTest, BothOrdersOfAnOverlappingPair) {
  // The lambdas capture nothing, so they convert to plain function pointers that hand back the
  // address of one root field.
  const std::vector<std::string* (*)(Config&)> fields = {
      [](Config& c) { return &c.stateRoot; }, [](Config& c) { return &c.releaseRoot; },
      [](Config& c) { return &c.runtimeDataRoot; }, [](Config& c) { return &c.inbox; }};
  for (std::size_t outer = 0; outer < fields.size(); ++outer) {
    for (std::size_t inner = 0; inner < fields.size(); ++inner) {
      // Setting a field against itself would only overwrite the parent with the child, so equal
      // indexes are skipped.
      if (outer == inner) continue;
      Config c = validConfig();
      *fields[outer](c) = "/srv/outer";
      *fields[inner](c) = "/srv/outer/inner";
      EXPECT_EQ(textOf(Validate(c)), kOverlap) << outer << " contains " << inner;
    }
  }
}

// The canonical files as provisioning writes them: two-space indent,
// declared order, maps in key order, and null kept apart from [].
constexpr const char* kCanonicalConfig = R"({
  "formatVersion": 1,
  "mode": "production",
  "projectId": "plant-7",
  "profileId": "line.a",
  "stateRoot": "/var/lib/zorv-runtime-manager",
  "releaseRoot": "/opt/zorv-runtime/releases",
  "runtimeDataRoot": "/var/lib/zorv-runtime/project",
  "inbox": "/var/lib/zorv-runtime-manager-inbox",
  "platform": "linux-amd64",
  "trustedKeys": {
    "a-key": "A",
    "b-key": "B\n"
  },
  "backendProtocols": [
    "1",
    "2"
  ],
  "nativeProtocols": NATIVE,
  "backupDays": 30,
  "operatorUid": 1000,
  "hostControl": true
})";

// The settings file follows the same canonical rules, and every optional member is filled so that
// all of them are written.
constexpr const char* kCanonicalSettings = R"({
  "port": 8080,
  "environment": {
    "LANG": "C.UTF-8",
    "ZORV_GO_SQLITE_FILE": "/var/lib/zorv-runtime/project/state.db"
  },
  "backupPassphrase": "correct horse battery staple",
  "mysqlAdminUrl": "mysql://admin@127.0.0.1/zorv",
  "uid": 998,
  "gid": 997,
  "nativeSocketDirectory": "/run/zorv-runtime-manager/native",
  "rendererUid": 1000,
  "rendererGid": 1000,
  "windowsRendererSid": "S-1-5-21"
})";

// Replaces only the first occurrence. The text must contain from; otherwise find returns npos and
// std::string::replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// One loop pass per nativeProtocols form: null, an empty array, and a one-element array indented
// as the pretty encoder nests it.
TEST(ConfigJsonTest, CanonicalFilesReadBackByteForByte) {
  for (const char* native : {"null", "[]", "[\n    34\n  ]"}) {
    std::string file = replaced(kCanonicalConfig, "NATIVE", native);
    Config c;
    ASSERT_TRUE(strictJSON(file, c)) << native;
    // null decodes to no value and [] to a present empty vector; keeping the two apart is what
    // lets the second form re-encode as [].
    EXPECT_EQ(c.nativeProtocols.has_value(), std::string(native) != "null");
    // The second argument asks for the indented form, so byte equality proves member order, map
    // key order and indentation all survive.
    EXPECT_EQ(json::encode(c, true), file);
  }
  PrivateSettings s;
  ASSERT_TRUE(strictJSON(kCanonicalSettings, s));
  EXPECT_EQ(json::encode(s, true), kCanonicalSettings);

  // Zero values of the optional members are left out; absent maps are null.
  EXPECT_EQ(json::encode(PrivateSettings{}), R"({"port":0,"environment":null,"backupPassphrase":""})");
  // operatorUid and hostControl disappear at zero, while formatVersion and backupDays are always
  // written.
  Config empty;
  EXPECT_EQ(json::encode(empty),
            R"({"formatVersion":0,"mode":"","projectId":"","profileId":"","stateRoot":"","releaseRoot":"",)"
            R"("runtimeDataRoot":"","inbox":"","platform":"","trustedKeys":null,"backendProtocols":null,)"
            R"("nativeProtocols":null,"backupDays":0})");
}

// Each case changes one spot of the canonical file and expects the strict decoder itself to refuse
// it, before any rule runs.
TEST(ConfigJsonTest, StrictDecodingRefusals) {
  // The null variant is used so that the only numbers in play are the ones the cases edit.
  const std::string base = replaced(kCanonicalConfig, "NATIVE", "null");
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // 4294967296 is 2^32, one past the uint32 maximum of 4294967295; -1 is out of range as well,
  // being negative.
  const std::vector<Case> cases = {
      {"operator 2^32", replaced(base, "\"operatorUid\": 1000", "\"operatorUid\": 4294967296"),
       "json: cannot unmarshal number into Config.operatorUid of type uint32"},
      {"operator negative", replaced(base, "\"operatorUid\": 1000", "\"operatorUid\": -1"),
       "json: cannot unmarshal number into Config.operatorUid of type uint32"},
      {"unknown top key", replaced(base, "\"hostControl\": true", "\"hostControl\": true, \"extra\": 1"),
       "json: unknown field \"extra\""},
      {"duplicate key", replaced(base, "\"backupDays\": 30", "\"backupDays\": 30, \"backupDays\": 31"),
       "duplicate JSON property"},
      {"trailing", base + " {}", "trailing JSON content"},
  };
  for (const auto& c : cases) {
    Config config;
    EXPECT_EQ(textOf(strictJSON(c.doc, config)), c.want) << c.name;
  }
}

// Writes the file as given, then sets an exact mode, because the mode chosen at creation would be
// masked by the umask.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
  // chmod runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A tree under /run, whose ancestors are root-owned and not group or other
// writable, as production requires.
class EnrollmentFilesTest : public ::testing::Test {
 protected:
  // The production checks refuse group- or other-writable ancestors, so the tree root is forced to
  // 0755 whatever the umask made it.
  void SetUp() override { ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0); }

  // Places the four roots inside the tree, the runtime data root two levels down, leaving the rest
  // of validConfig unchanged.
  Config configUnder(const std::string& mode) {
    Config c = validConfig();
    c.mode = mode;
    c.stateRoot = t / "state";
    c.releaseRoot = t / "releases";
    c.runtimeDataRoot = t / "runtime/project";
    c.inbox = t / "inbox";
    return c;
  }

  TestTree t{"/run"};
};

// Development loads by a relative path, while production needs an absolute normalized path whose
// directories are root protected.
TEST_F(EnrollmentFilesTest, LoadConfigPathRules) {
  // Moving into the tree lets the relative names below resolve to the files written here.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  writeFile(t / "development.json", json::encode(configUnder("development")), 0644);
  writeFile(t / "production.json", json::encode(configUnder("production")), 0644);
  // mkdir's mode is masked by the umask, so chmod follows to make the directory truly
  // world-writable.
  ASSERT_EQ(::mkdir((t / "shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((t / "shared").c_str(), 0777), 0);
  writeFile(t / "shared/production.json", json::encode(configUnder("production")), 0644);
  writeFile(t / "invalid.json", "{\"formatVersion\":2}", 0644);

  // The loaded config must equal the one encoded, so the encode and load path loses nothing.
  auto dev = LoadConfig("development.json");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(*dev, configUnder("development"));
  EXPECT_TRUE(LoadConfig(t / "production.json"));
  const std::string kPath = "absolute normalized production enrollment path required";
  // The file exists and is valid; it is refused only because a production path must be absolute.
  EXPECT_EQ(LoadConfig("production.json").error().text(), kPath);
  EXPECT_EQ(LoadConfig(t / "./production.json").error().text(), kPath);
  // The file itself is 0644, but its parent directory is 0777, which fails the root-protection
  // check.
  EXPECT_EQ(LoadConfig(t / "shared/production.json").error().text(),
            "production manager config/code/state path is not root protected");
  // The decoder accepts a document with absent members, and Validate then reports the identity
  // rule because formatVersion is 2.
  EXPECT_EQ(LoadConfig(t / "invalid.json").error().text(), kIdentity);
  auto missing = LoadConfig(t / "missing.json");
  // The message shows LoadConfig examining the path with lstat first and passing the system error
  // text through.
  EXPECT_EQ(missing.error().text(), "lstat " + (t / "missing.json") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotFound());
  // Leaves the tree before it is removed, so later tests do not run from a deleted directory.
  ASSERT_EQ(::chdir("/"), 0);
}

// Both files' integers are 64 bits wide: values past 32 bits reach the
// enrollment rules (or, for the port, the supervisor's), and only a value
// past 64 bits is the decoder's.
TEST_F(EnrollmentFilesTest, IntegersPast32BitsReachTheRules) {
  // The development config skips the root-protection checks, so only number handling and the rules
  // decide each case.
  Config dev = configUnder("development");
  // Gives nativeProtocols one entry, so there is a number that withNumber can replace.
  dev.nativeProtocols = std::vector<json::Int>{34};
  const std::string doc = json::encode(dev);
  struct Case {
    std::string_view key;
    std::string_view number;
    std::string want;
  };
  // formatVersion and backupDays values past 32 bits decode and then fail their rules; only a
  // value past 64 bits fails in the decoder, named by its field.
  const std::vector<Case> cases = {
      {"formatVersion", edges::kPast32Bits, kIdentity},
      {"formatVersion", edges::kLargestInt, kIdentity},
      {"formatVersion", edges::kPast64Bits, edges::pastIntError("Config.formatVersion")},
      {"backupDays", edges::kPast32Bits, kRetention},
      {"backupDays", edges::kLargestInt, kRetention},
      {"backupDays", edges::kPast64Bits, edges::pastIntError("Config.backupDays")},
      // The entries of the native protocol list are not tested here.
      {"nativeProtocols", edges::kPast32Bits, ""},
      {"nativeProtocols", edges::kLargestInt, ""},
      {"nativeProtocols", edges::kPast64Bits, edges::pastIntError("Config.nativeProtocols")},
  };
  for (const auto& c : cases) {
    writeFile(t / "enrollment.json", edges::withNumber(doc, c.key, c.number), 0644);
    auto got = LoadConfig(t / "enrollment.json");
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.key << " " << c.number;
    // A number that is accepted must come back unchanged: its decimal text equals the text written
    // into the file.
    if (got && c.key == "nativeProtocols") {
      EXPECT_EQ(std::to_string(got->nativeProtocols->at(0)), c.number);
    }
  }

  // The minimal settings document that a reader accepts; the file is written 0600.
  const std::string settings = R"({"port":8631,"environment":null,"backupPassphrase":"p"})";
  // Both sizes are read back unchanged, since the port's range is not checked by this reader.
  for (std::string_view port : {edges::kPast32Bits, edges::kLargestInt}) {
    writeFile(t / "private.json", edges::withNumber(settings, "port", port), 0600);
    auto got = ReadPrivateSettings(t / "private.json");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(std::to_string(got->port), port);
  }
  // Past 64 bits the reader replaces the decoder's detail with its own general message.
  writeFile(t / "private.json", edges::withNumber(settings, "port", edges::kPast64Bits), 0600);
  auto past = ReadPrivateSettings(t / "private.json");
  EXPECT_EQ(past ? "" : past.error().text(), "strict bounded private settings required");
}

// umask 0 lets any loose mode that PrepareLayout asks for show up unmasked, so equal modes prove
// it asks for exactly these.
TEST_F(EnrollmentFilesTest, PrepareLayoutCreatesExactModes) {
  ::umask(0);
  Config c = configUnder("production");
  // gtest evaluates the streamed message only on failure, so the second PrepareLayout call runs
  // only to print its error.
  ASSERT_TRUE(PrepareLayout(c)) << PrepareLayout(c).error().text();
  ::umask(022);
  // Manager state and its three subdirectories are private to the owner; releases is readable and
  // searchable by others.
  const std::vector<std::pair<std::string, mode_t>> want = {{"state", 0700},
                                                            {"state/data", 0700},
                                                            {"state/cache", 0700},
                                                            {"state/backups", 0700},
                                                            {"releases", 0755}};
  for (const auto& [rel, mode] : want) {
    struct stat st {};
    ASSERT_EQ(::lstat((t / rel).c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }
  struct stat st {};
  // PrepareLayout leaves the runtime data root and the inbox for other code to create.
  EXPECT_NE(::lstat(c.runtimeDataRoot.c_str(), &st), 0) << "the Runtime data root is not created here";
  EXPECT_NE(::lstat(c.inbox.c_str(), &st), 0) << "the inbox is not created here";

  // A second run accepts what exists; a group-writable root fails the
  // production check but passes in development.
  EXPECT_TRUE(PrepareLayout(c));
  // 0775 makes releases group-writable, which a production root must not be.
  ASSERT_EQ(::chmod((t / "releases").c_str(), 0775), 0);
  EXPECT_EQ(textOf(PrepareLayout(c)), "production manager config/code/state path is not root protected");
  // The development config gets fresh roots only in name; it shares the 0775 releases directory
  // and still passes.
  EXPECT_TRUE(PrepareLayout(configUnder("development")));
  // This config also still has the group-writable releases directory, yet the retention text is
  // reported, so the config rules are checked before the directory modes.
  c.backupDays = 0;
  EXPECT_EQ(textOf(PrepareLayout(c)), kRetention);
}

// The path form is checked by mode, but a symlink is refused in both modes.
TEST_F(EnrollmentFilesTest, CheckPrivateSettingsPathRules) {
  writeFile(t / "private.json", "{}", 0600);
  // The link's target is relative, so it resolves beside the link, inside the tree.
  ASSERT_EQ(::symlink("private.json", (t / "linked.json").c_str()), 0);
  const std::string kPath = "absolute normalized production private settings path required";
  Config production = configUnder("production");
  Config development = configUnder("development");
  EXPECT_TRUE(CheckPrivateSettings(t / "private.json", production));
  EXPECT_EQ(textOf(CheckPrivateSettings(t / "./private.json", production)), kPath);
  EXPECT_EQ(textOf(CheckPrivateSettings("private.json", production)), kPath);
  // The link points at an acceptable file, so the refusal comes from the link itself.
  EXPECT_EQ(textOf(CheckPrivateSettings(t / "linked.json", production)), "symlink in manager trusted path");
  EXPECT_EQ(textOf(CheckPrivateSettings(t / "linked.json", development)), "symlink in manager trusted path");
  // Development accepts the ./ form that production refuses.
  EXPECT_TRUE(CheckPrivateSettings(t / "./private.json", development));
}

// Covers the manager's own entries in the shared pattern and path tables.
TEST(PatternTableTest, ManagerOwnEntries) {
  EXPECT_TRUE(imageReferencePattern.compiled());
  EXPECT_TRUE(imageReferencePattern.matches("registry.local:5000/zorv/web@sha256:ab"));
  EXPECT_FALSE(imageReferencePattern.matches("-image"));
  // 512 characters is the largest accepted length; 513 is refused.
  EXPECT_FALSE(imageReferencePattern.matches(std::string(513, 'a')));
  EXPECT_TRUE(imageReferencePattern.matches(std::string(512, 'a')));
  EXPECT_EQ(legacyTransientDirectories.at("runtime/network-control"), "/var/lib/r4417-0018/network-control");
  EXPECT_EQ(legacyTransientDirectories.at("runtime/system-actions"), "/var/lib/r4417-0018/system-actions");
  // The size check makes sure the table holds no entries beyond the two checked above.
  EXPECT_EQ(legacyTransientDirectories.size(), 2U);
}

}  // namespace
}  // namespace zorv::manager
