/*
 * Exercises the enrollment code in two layers. Table-driven tests start from one valid managed
 * policy set and apply a single edit per case. Most cases re-derive the digest chain afterwards,
 * so only the edited rule can cause a refusal; separate tables cover the tool and host-path
 * inventories. A fixture then builds a directory tree and redirects the production policy
 * locations into it, so the loader's step order, digest agreement with an independent Python
 * encoder, policy reads and the split guard can be checked in both development and production
 * modes.
 */
#include "runtime/manager/legacy/original_source_enrollment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;

// Errors are compared by text, so this must match the implementation's message verbatim.
const std::string kDamaged = "original source enrollment is incomplete or damaged";
const std::string kSplit =
    "existing separate original policies require explicit administrator review; they cannot be shadowed";

std::string hex(char c) { return std::string(64, c); }
// hex gives a string of digest length. pin builds an id digest and a "sha256:"-prefixed image from
// two fill characters, so fullPin accepts it when both characters are lowercase hex.
LegacyPin pin(char id, char image) { return {hex(id), "sha256:" + hex(image)}; }

// Builds a set that validates as a managed installation. The api and gateway pins are shared with
// the owner policy, the mysql pin equals the source's, and the four ids ('1' to '4') are distinct.
originalSourcePolicies validPolicies() {
  originalSourcePolicies p;
  p.legacy = {1,
              "plant-7",
              "line.a",
              "legacy-4.2",
              "plant",
              8080,
              {{"api", pin('1', '5')}, {"gateway", pin('2', '6')}}};
  p.source = {1, "plant-7", "line.a", originalPolicyDigest(p.legacy), pin('3', '7')};
  originalInstallationPolicy& c = p.capture;
  c.formatVersion = 1;
  c.projectId = "plant-7";
  c.profileId = "line.a";
  c.legacyPolicySha256 = p.source.legacyPolicySha256;
  // Each digest is computed only after the policy it covers is final. Any later edit to legacy or
  // source needs rebind.
  c.sourcePolicySha256 = originalPolicyDigest(p.source);
  c.package = "/var/lib/legacy/zorv-runtime-4.2.pkg";
  c.packageSha256 = hex('a');
  c.protocolVersion = "v3";
  c.containers = {
      {"api", pin('1', '5')}, {"gateway", pin('2', '6')}, {"mysql", pin('3', '7')}, {"web", pin('4', '8')}};
  c.hostPaths = {"/srv/legacy/data", "/srv/legacy/conf"};
  c.tools = {{"/usr/local/libexec/zorv-runtime", hex('b')},
             {"/usr/local/libexec/zorv-runtime-maintenance", hex('c')},
             {"/usr/local/libexec/zorv-runtime-recovery.py", hex('d')}};
  return p;
}

// Re-binds the digests after an edit, as a reviewer would.
void rebind(originalSourcePolicies& p) {
  // Order matters: the source digest covers the source's own owner-digest field, so that field is
  // refreshed first.
  p.source.legacyPolicySha256 = originalPolicyDigest(p.legacy);
  p.capture.legacyPolicySha256 = p.source.legacyPolicySha256;
  p.capture.sourcePolicySha256 = originalPolicyDigest(p.source);
}

// Turns the set into the unmanaged form. It clears the package fields, which validProvenance
// requires to be empty there, keeps a single updater tool, and copies the build, compose project,
// protocol and containers into the source so that its match check can succeed.
void makeUnmanaged(originalSourcePolicies& p) {
  originalInstallationPolicy& c = p.capture;
  c.package.clear();
  c.packageSha256.clear();
  c.tools = {{"/usr/local/libexec/r4417-update", hex('b')}};
  UnmanagedComposeSource s;
  s.formatVersion = 1;
  s.kind = "zorv-unmanaged-compose-source";
  s.projectId = "plant-7";
  s.profileId = "line.a";
  s.buildId = p.legacy.buildId;
  s.protocolVersion = c.protocolVersion;
  s.composeProject = p.legacy.composeProject;
  s.runtimeRoot = "/srv/plant";
  s.containers = c.containers;
  for (const auto& [role, unused] : c.containers) s.imageReferences[role] = "plant/" + role + ":4";
  s.deploymentFiles = {{".env", hex('e')}, {"compose.yaml", hex('f')}};
  c.unmanaged = s;
}

// The fixture treats this config as development mode; moving stateRoot makes configPath resolve
// inside the test tree.
Config developmentConfig(const std::string& stateRoot) {
  Config c = testing::validConfig();
  c.stateRoot = stateRoot;
  return c;
}

TEST(OriginalSourcePolicies, ValidateBindsTheThreePolicies) {
  using Edit = std::function<void(originalSourcePolicies&)>;
  struct Case {
    std::string name;
    Edit edit;
    bool valid;
    // Cases that edit a digest set this false, because rebind would overwrite their edit.
    bool rebound = true;
  };
  std::vector<Case> cases = {
      {"managed", [](auto&) {}, true},
      {"unmanaged", makeUnmanaged, true},
      {"owner policy", [](auto& p) { p.legacy.apiPort = 80; }, false},
      {"source version", [](auto& p) { p.source.formatVersion = 2; }, false},
      {"source profile", [](auto& p) { p.source.profileId = "line.b"; }, false},
      {"source binds another owner policy", [](auto& p) { p.source.legacyPolicySha256 = hex('0'); }, false,
       false},
      {"capture project", [](auto& p) { p.capture.projectId = "plant-8"; }, false},
      {"capture binds another owner policy", [](auto& p) { p.capture.legacyPolicySha256 = hex('0'); }, false,
       false},
      {"capture binds another source policy", [](auto& p) { p.capture.sourcePolicySha256 = hex('0'); }, false,
       false},
      {"capture api differs", [](auto& p) { p.capture.containers["api"] = pin('1', '9'); }, false},
      {"capture gateway differs", [](auto& p) { p.capture.containers["gateway"] = pin('9', '6'); }, false},
      {"capture mysql differs", [](auto& p) { p.source.mysqlContainer = pin('9', '7'); }, false},
      {"relative package", [](auto& p) { p.capture.package = "legacy.pkg"; }, false},
      {"package slash", [](auto& p) { p.capture.package = "/"; }, false},
      {"package digest", [](auto& p) { p.capture.packageSha256 = std::string(64, 'A'); }, false},
      {"protocol 33 bytes", [](auto& p) { p.capture.protocolVersion = std::string(33, 'v'); }, false},
      {"unmanaged with a package",
       [](auto& p) {
         makeUnmanaged(p);
         p.capture.package = "/srv/x.pkg";
       },
       false},
      {"unmanaged with a web override",
       [](auto& p) {
         makeUnmanaged(p);
         p.capture.approvedWebOverride = p.capture.containers["web"].image;
       },
       false},
      {"unmanaged source of another build",
       [](auto& p) {
         makeUnmanaged(p);
         p.capture.unmanaged->buildId = "x";
       },
       false},
      {"camera-app instead of web",
       [](auto& p) {
         p.capture.containers.erase("web");
         // Still four entries, but web is missing, so the core check refuses it.
         p.capture.containers["camera-app"] = pin('4', '8');
       },
       false},
      {"five containers", [](auto& p) { p.capture.containers["camera-app"] = pin('9', '8'); }, false},
      {"camera pair",
       [](auto& p) {
         p.capture.containers["camera-app"] = pin('9', '8');
         p.capture.containers["camera-mediamtx"] = pin('0', '8');
       },
       true},
      {"unknown name",
       [](auto& p) {
         // Six entries and a complete camera pair, but "worker" is not an allowed role name.
         p.capture.containers["worker"] = pin('9', '8');
         p.capture.containers["camera-app"] = pin('0', '8');
       },
       false},
      {"repeated id", [](auto& p) { p.capture.containers["web"] = pin('1', '8'); }, false},
      {"web override of the web image",
       [](auto& p) { p.capture.approvedWebOverride = p.capture.containers["web"].image; }, true},
      {"web override of another image", [](auto& p) { p.capture.approvedWebOverride = "sha256:" + hex('9'); },
       false},
      {"host paths overlap",
       [](auto& p) {
         // "/srv/a/b" lies inside "/srv/a"; in the next case "/srv/ab" shares characters but not a
         // path component, so it is accepted.
         p.capture.hostPaths = {"/srv/a", "/srv/a/b"};
       },
       false},
      {"host paths side by side",
       [](auto& p) {
         p.capture.hostPaths = {"/srv/a", "/srv/ab"};
       },
       true},
      {"two tools", [](auto& p) { p.capture.tools.erase("/usr/local/libexec/zorv-runtime-maintenance"); },
       false},
  };
  const Config config = testing::validConfig();
  for (const Case& c : cases) {
    originalSourcePolicies p = validPolicies();
    c.edit(p);
    if (c.rebound) rebind(p);
    // validate is called a second time only to put the error text in the failure message.
    EXPECT_EQ(p.validate(config).has_value(), c.valid) << c.name << ": " << errorText(p.validate(config));
  }
}

// Tool placement depends on both the installation form and the mode. For managed installs, a tool
// in /usr/bin is accepted only in development. Unmanaged tools may sit in /usr/local/bin or
// /usr/local/sbin, but in /opt only in development. Unmanaged sets must include the updater, and
// every tool digest must be lowercase.
TEST(OriginalInventories, ToolsFollowTheirInstallationsRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> tools;
    bool unmanaged;
    bool production;
    bool valid;
  };
  const std::map<std::string, std::string> managed = validPolicies().capture.tools;
  auto with = [](std::map<std::string, std::string> tools, std::string path, std::string digest) {
    tools[path] = digest;
    return tools;
  };
  auto without = [](std::map<std::string, std::string> tools, std::string path) {
    tools.erase(path);
    return tools;
  };
  const std::string update = "/usr/local/libexec/r4417-update";
  std::vector<Case> cases = {
      {"managed", managed, false, true, true},
      {"managed tool in /usr/bin, production", with(managed, "/usr/bin/zorv-runtime-x", hex('e')), false,
       true, false},
      {"managed tool in /usr/bin, development", with(managed, "/usr/bin/zorv-runtime-x", hex('e')), false,
       false, true},
      {"no recovery script", without(managed, "/usr/local/libexec/zorv-runtime-recovery.py"), false, false,
       false},
      {"managed name of another product", with(managed, "/usr/local/libexec/r4417-update", hex('e')), false,
       false, false},
      {"upper-case digest", with(managed, "/usr/local/libexec/zorv-runtime", std::string(64, 'B')), false,
       false, false},
      {"not normalised", with(managed, "/usr/local/libexec/../libexec/zorv-runtime-x", hex('e')), false,
       false, false},
      {"unmanaged", {{update, hex('b')}}, true, true, true},
      {"unmanaged in /usr/local/bin", {{"/usr/local/bin/r4417-update", hex('b')}}, true, true, true},
      {"unmanaged in /usr/local/sbin beside",
       {{update, hex('b')}, {"/usr/local/sbin/r4417-x", hex('c')}},
       true,
       true,
       true},
      {"unmanaged in /opt, production", {{"/opt/r4417-update", hex('b')}}, true, true, false},
      {"unmanaged in /opt, development", {{"/opt/r4417-update", hex('b')}}, true, false, true},
      {"unmanaged without the updater", {{"/usr/local/bin/r4417-backup", hex('b')}}, true, false, false},
      {"unmanaged name out of pattern",
       {{update, hex('b')}, {"/usr/local/bin/r4417-a b", hex('c')}},
       true,
       false,
       false},
      {"unmanaged without tools", {}, true, false, false},
  };
  for (const Case& c : cases) {
    originalSourcePolicies p = validPolicies();
    if (c.unmanaged) makeUnmanaged(p);
    p.capture.tools = c.tools;
    Config config = testing::validConfig();
    if (c.production) config.mode = "production";
    EXPECT_EQ(validateOriginalTools(config, p.capture).has_value(), c.valid) << c.name;
  }
  std::map<std::string, std::string> many = managed;
  // 3 managed tools plus 29 gives 32, which is accepted; adding a 33rd is refused, so the cap is
  // 32 inclusive.
  for (int i = 0; i < 29; ++i) many["/usr/local/libexec/zorv-runtime-" + std::to_string(i)] = hex('e');
  originalSourcePolicies p = validPolicies();
  p.capture.tools = many;
  EXPECT_TRUE(validateOriginalTools(testing::validConfig(), p.capture)) << "32 tools";
  p.capture.tools["/usr/local/libexec/zorv-runtime-99"] = hex('e');
  EXPECT_FALSE(validateOriginalTools(testing::validConfig(), p.capture)) << "33 tools";
}

TEST(OriginalInventories, HostPathsAreDisjointNormalisedAndReturnedSorted) {
  // The result is sorted by bytes, and "/srv/a-b" is neither a duplicate of "/srv/a" nor nested in
  // it.
  auto got = validateOriginalPathInventory({"/srv/b", "/srv/a-b", "/srv/a"}, 512);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"/srv/a", "/srv/a-b", "/srv/b"}));
  // Refused, in order: an empty list, a nested pair in either order, a duplicate, a trailing
  // slash, a relative path, the root, a 4097-byte path, and an embedded NUL (the explicit length 8
  // keeps the NUL and the "b").
  std::vector<std::vector<std::string>> refused = {
      {},
      {"/srv/a", "/srv/a-b", "/srv/a/b"},
      {"/srv/a/b", "/srv/a"},
      {"/srv/a", "/srv/a"},
      {"/srv/a/"},
      {"srv/a"},
      {"/"},
      {"/" + std::string(4096, 'a')},
      {std::string("/srv/a\0b", 8)},
  };
  for (const auto& paths : refused) {
    EXPECT_EQ(errorText(validateOriginalPathInventory(paths, 512)), kDamaged)
        << ::testing::PrintToString(paths);
  }
  // "/" plus 4095 characters gives 4096 bytes, the longest path accepted.
  EXPECT_TRUE(validateOriginalPathInventory({"/" + std::string(4095, 'a')}, 512));
  std::vector<std::string> many;
  for (int i = 0; i < 3; ++i) many.push_back("/srv/" + std::to_string(i));
  // The limit counts entries: three paths pass a limit of 3 and fail a limit of 2.
  EXPECT_TRUE(validateOriginalPathInventory(many, 3));
  EXPECT_FALSE(validateOriginalPathInventory(many, 2));
}

// A root-owned tree with a development state root and a table that puts the
// production policy locations into it.
class EnrollmentTree : public ::testing::Test {
 protected:
  // etc is 0755 and the state directories are 0700. Pointing the production table into etc lets
  // production-mode cases use real files inside the tree.
  void SetUp() override {
    ASSERT_EQ(::mkdir((tree / "etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree / "state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tree / "state/config").c_str(), 0700), 0);
    paths = productionLegacyPaths();
    paths.configDir = tree / "etc";
    paths.legacyPolicy = tree / "etc/legacy.json";
    paths.migrationPolicy = tree / "etc/migration.json";
    paths.capturePolicy = tree / "etc/original-capture.json";
    paths.originalSource = tree / "etc/original-source.json";
    config = developmentConfig(tree / "state");
  }

  Config production() const {
    Config c = config;
    c.mode = "production";
    return c;
  }

  originalSourceEnrollment enrollment(const originalSourcePolicies& p = validPolicies()) const {
    // The identity matches validPolicies. The set digest is computed from p, so edits made
    // afterwards leave it stale.
    return {1, "plant-7", "line.a", hex('9'), originalPolicyDigest(p), p};
  }

  std::string write(const Config& c, const std::string& text, mode_t mode = 0600) const {
    const std::string path =
        c.production() ? paths.originalSource : tree / "state/config/original-source.json";
    return writeFile(path, text, mode);
  }

  TestTree tree{"/var/lib"};
  LegacyPaths paths;
  Config config;
};

TEST_F(EnrollmentTree, LoaderChecksInStepOrder) {
  auto load = [&](const Config& c) { return loadOriginalSourceEnrollment(c, paths); };
  // With no file present, the loader returns an empty optional rather than an error.
  auto none = load(config);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::string protectedText = "protected regular original source enrollment required";
  const std::string compact = json::encode(enrollment());
  // Mode 0640 carries a group bit and is refused before any content is read.
  write(config, compact, 0640);
  EXPECT_EQ(errorText(load(config)), protectedText);
  ::unlink((tree / "state/config/original-source.json").c_str());
  // A link is refused even though its target is missing, because lstat reports the link itself.
  ASSERT_EQ(
      ::symlink((tree / "elsewhere.json").c_str(), (tree / "state/config/original-source.json").c_str()), 0);
  EXPECT_EQ(errorText(load(config)), protectedText) << "dangling link";
  ::unlink((tree / "state/config/original-source.json").c_str());

  // The production table's location, trusted in production strictness.
  write(production(), json::encode(enrollment(), true));
  auto indented = load(production());
  ASSERT_TRUE(indented) << errorText(indented);
  ASSERT_TRUE(indented->has_value());
  EXPECT_EQ(**indented, enrollment());
  // A group-writable parent fails the trust check, and the error differs from kDamaged, which
  // shows that trust is checked before the content.
  ASSERT_EQ(::chmod((tree / "etc").c_str(), 0775), 0);
  EXPECT_NE(errorText(load(production())), "");
  EXPECT_NE(errorText(load(production())), kDamaged);
  ASSERT_EQ(::chmod((tree / "etc").c_str(), 0755), 0);

  using Edit = std::function<void(originalSourceEnrollment&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // Edits that break identity, the review digest or validation report damage. The last two cases
  // still pass validation but differ from the stored set digest, which shows the checksum is
  // compared last, with its own message.
  std::vector<Case> cases = {
      {"version", [](auto& e) { e.formatVersion = 2; }, kDamaged},
      {"project", [](auto& e) { e.projectId = "plant-8"; }, kDamaged},
      {"review digest", [](auto& e) { e.reviewSha256 = std::string(64, 'A'); }, kDamaged},
      {"invalid set", [](auto& e) { e.policies.capture.containers.erase("web"); }, kDamaged},
      {"owner policy's own sentence hidden", [](auto& e) { e.policies.legacy.apiPort = 1; }, kDamaged},
      {"upper-case checksum",
       [](auto& e) {
         for (char& ch : e.policiesSha256) ch = static_cast<char>(std::toupper(ch));
       },
       "original source policy set checksum differs"},
      {"host paths in another order",
       [](auto& e) { std::swap(e.policies.capture.hostPaths[0], e.policies.capture.hostPaths[1]); },
       "original source policy set checksum differs"},
  };
  for (const Case& c : cases) {
    originalSourceEnrollment e = enrollment();
    c.edit(e);
    write(production(), json::encode(e));
    EXPECT_EQ(errorText(load(production())), c.want) << c.name;
  }
  // Malformed JSON, trailing bytes, a file one byte over the 131072 limit, and an unknown field
  // are all reported as damage.
  for (const std::string& text : {std::string("{"), compact + "x", std::string(131073, ' '),
                                  compact.substr(0, compact.size() - 1) + R"(,"extra":1})"}) {
    write(production(), text);
    EXPECT_EQ(errorText(load(production())), kDamaged) << text.substr(0, 40);
  }
}

TEST_F(EnrollmentTree, DigestsEqualAnIndependentEncodersAndFollowTheStoredOrder) {
  originalSourcePolicies p = validPolicies();
  makeUnmanaged(p);
  rebind(p);
  ASSERT_TRUE(p.validate(config)) << errorText(p.validate(config));
  const std::string text = json::encode(enrollment(p), true);
  // json.load keeps key order and the dumps separators produce compact output. Matching digests
  // therefore show that originalPolicyDigest hashes the compact JSON in stored field order, and
  // that the stored policiesSha256 equals the digest of the whole set.
  const std::string oracle = R"(
import hashlib, json, sys
e = json.load(sys.stdin)
def digest(v):
    return hashlib.sha256(json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest()
p = e["policies"]
print(digest(p["legacy"]), digest(p["source"]), digest(p), e["policiesSha256"])
)";
  const std::string want = originalPolicyDigest(p.legacy) + " " + originalPolicyDigest(p.source) + " " +
                           originalPolicyDigest(p) + " " + originalPolicyDigest(p) + "\n";
  EXPECT_EQ(zorv::testing::runPython(oracle, text), want);

  // Swapped host paths still validate but change the digest. The loader accepts the file because
  // enrollment recomputes the digest from the swapped set.
  originalSourcePolicies swapped = p;
  std::swap(swapped.capture.hostPaths[0], swapped.capture.hostPaths[1]);
  EXPECT_TRUE(swapped.validate(config));
  EXPECT_NE(originalPolicyDigest(swapped), originalPolicyDigest(p));
  write(config, json::encode(enrollment(swapped)));
  EXPECT_TRUE(loadOriginalSourceEnrollment(config, paths));
}

TEST_F(EnrollmentTree, PolicyReadsServeTheSeparateFileOrTheEnrolledPolicy) {
  const std::string stored = "{ \"stored\" : \"as written\" }\n";
  writeFile(paths.legacyPolicy, stored, 0600);
  for (const Config& c : {config, production()}) {
    // Without an enrollment, the separate file is served byte for byte, including its spacing and
    // newline.
    EXPECT_EQ(readOriginalSourcePolicy(paths.legacyPolicy, 65536, c, paths).value_or("?"), stored);
    // A missing separate file is an error whose text begins with "lstat", not an empty result.
    EXPECT_EQ(errorText(readOriginalSourcePolicy(paths.migrationPolicy, 16384, c, paths)).find("lstat"), 0u)
        << "a missing separate file";
  }
  ASSERT_EQ(::chmod(paths.legacyPolicy.c_str(), 0640), 0);
  // The separate file needs root-private permissions even in development mode.
  EXPECT_EQ(errorText(readOriginalSourcePolicy(paths.legacyPolicy, 65536, config, paths)),
            "root-private regular migration file required")
      << "production trust in development too";
  ::unlink(paths.legacyPolicy.c_str());

  // Reads return the compact encoding even though the enrollment was written indented.
  const originalSourceEnrollment e = enrollment();
  for (const Config& c : {config, production()}) {
    write(c, json::encode(e, true));
    EXPECT_EQ(readOriginalSourcePolicy(paths.legacyPolicy, 65536, c, paths).value_or("?"),
              json::encode(e.policies.legacy));
    EXPECT_EQ(readOriginalSourcePolicy(paths.migrationPolicy, 16384, c, paths).value_or("?"),
              json::encode(e.policies.source));
    EXPECT_EQ(readOriginalSourcePolicy(paths.capturePolicy, 65536, c, paths).value_or("?"),
              json::encode(e.policies.capture));
    // The state config path is not one of the table's production names, so it is refused even in
    // development, where the enrollment file lives beside it.
    EXPECT_EQ(errorText(readOriginalSourcePolicy(tree / "state/config/legacy.json", 65536, c, paths)),
              "unknown original source policy");
    // A limit equal to the compact size is accepted, and one byte less is refused.
    const std::size_t size = json::encode(e.policies.source).size();
    EXPECT_TRUE(readOriginalSourcePolicy(paths.migrationPolicy, size, c, paths));
    EXPECT_EQ(errorText(readOriginalSourcePolicy(paths.migrationPolicy, size - 1, c, paths)),
              "original source policy exceeds limit");
  }
  // A damaged enrollment blocks reads; it never falls back to the separate file.
  write(config, "{");
  EXPECT_EQ(errorText(readOriginalSourcePolicy(paths.legacyPolicy, 65536, config, paths)), kDamaged);
}

// For each of the three separate paths, a regular file, a dangling link or a failing lookup must
// trip the guard, both directly and through readOriginalSourcePolicy.
TEST_F(EnrollmentTree, SplitGuardRefusesAnythingAtEachSeparatePath) {
  writeFile(tree / "plain", "x", 0600);
  for (const Config& c : {config, production()}) {
    write(c, json::encode(enrollment()));
    EXPECT_TRUE(requireNoSplitOriginalPolicies(c, paths));
    for (int index = 0; index < 3; ++index) {
      for (std::string_view kind : {"file", "dangling link", "failing look-up"}) {
        LegacyPaths table = paths;
        std::string* fields[] = {&table.legacyPolicy, &table.migrationPolicy, &table.capturePolicy};
        // In production the path is placed under a regular file, so lstat fails with an error
        // other than not-found. In development, configPath keeps only the base name, so this case
        // cannot be built and is skipped.
        if (kind == "failing look-up" && c.production()) *fields[index] = tree / "plain/policy.json";
        const std::string path = originalPolicyPaths(c, table)[index];
        if (kind == "file") writeFile(path, "{}", 0600);
        if (kind == "dangling link") {
          ASSERT_EQ(::symlink((tree / "nowhere").c_str(), path.c_str()), 0);
        }
        if (kind == "failing look-up" && !c.production()) continue;
        EXPECT_EQ(errorText(requireNoSplitOriginalPolicies(c, table)), kSplit) << path << " " << kind;
        // A conflict at any index blocks reading even the owner policy.
        EXPECT_EQ(errorText(readOriginalSourcePolicy(table.legacyPolicy, 65536, c, table)), kSplit)
            << path << " " << kind;
        ::unlink(path.c_str());
      }
    }
  }
  // Development keeps only the base name under state/config; production returns the table entry
  // unchanged.
  EXPECT_EQ(originalPolicyPaths(config, paths)[2], tree / "state/config/original-capture.json");
  EXPECT_EQ(originalPolicyPaths(production(), paths)[1], paths.migrationPolicy);
}

}  // namespace
}  // namespace zorv::manager
