/*
 * Tests the legacy controller's loaders and its handling of the cutover journal. ControllerLoad
 * places a production layout and a copy of the fake Docker client in a tree under /run. It checks
 * that LoadLegacyController gives one host sentence to any non-production, non-Linux, moved-root
 * or non-root caller, and passes on the policy reader's and the Docker host's errors unchanged. A
 * loaded controller is managed without an enrollment and unmanaged with one, and the status loader
 * skips the host checks. CutoverJournal builds on the unmanaged installation support and edits one
 * journal field or engine state per case before calling load or VerifyStopped.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/legacy_unmanaged_test_support.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::hex64;

// These are sentences the controller returns verbatim; other expectations compare with the error
// of the component that produced it, so its wording is not pinned here.
const std::string kHost = "protected Linux legacy cutover enrollment required";
const std::string kMismatch = "legacy journal scope/policy/operation mismatch";
const std::string kIncompleteStop = "legacy shutdown receipt is incomplete";
const std::string kLive = "legacy owner is live, changed or not cleanly stopped";

// Lists every path under root recursively, so a listing before and after a load shows exactly what
// the load created.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// A protected Linux production layout in a root-owned tree, with its own
// table of fixed paths and the stand-in Docker client.
class ControllerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree and each created directory get 0755, a mode the production checks accept, as the
    // passing load shows.
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    config.mode = "production";
    // The fixture starts from the production path table and moves every root and policy file into
    // the tree, so the production rules apply to test files.
    paths = productionLegacyPaths();
    paths.stateRoot = config.stateRoot;
    paths.releaseRoot = config.releaseRoot;
    paths.runtimeDataRoot = config.runtimeDataRoot;
    paths.configDir = tree / "etc";
    paths.legacyPolicy = tree / "etc/legacy.json";
    paths.migrationPolicy = tree / "etc/migration.json";
    paths.capturePolicy = tree / "etc/original-capture.json";
    paths.originalSource = tree / "etc/original-source.json";
    for (const std::string& dir : {paths.configDir, config.stateRoot, tree / "bin"}) {
      sfs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    options.paths = &paths;
    options.docker.tools.docker = tree / "bin/docker";
    // The client is copied, not linked, because the Docker host refuses a linked client, as
    // StepsInOrder shows.
    sfs::copy_file(testing::fakeBinaryPath("zorv-fake-docker"), options.docker.tools.docker);
    ASSERT_EQ(::chmod(options.docker.tools.docker.c_str(), 0755), 0);
    policies = testing::unmanagedPolicies();
  }

  void writePolicy(const std::string& text) const { writeFile(paths.legacyPolicy, text, 0600); }
  void writeEnrollment() const {
    // The policy digest here matches the policies, and the presence of this enrollment makes load
    // return an unmanaged controller.
    originalSourceEnrollment e{.formatVersion = 1,
                               .projectId = "plant-7",
                               .profileId = "line.a",
                               .reviewSha256 = hex64('9'),
                               .policiesSha256 = originalPolicyDigest(policies),
                               .policies = policies};
    writeFile(paths.originalSource, json::encode(e, true), 0600);
  }
  Result<std::shared_ptr<LegacyController>> load(const Config& c) const {
    return LoadLegacyController(c, options);
  }

  fs::testing::TestTree tree{"/run"};
  Config config;
  LegacyPaths paths;
  LegacyLoadOptions options;
  originalSourcePolicies policies;
};

TEST_F(ControllerLoad, StepsInOrder) {
  // The encoded policy is written once and reused, so each later edit differs from it in one
  // respect only.
  const std::string policy = json::encode(policies.legacy, true);
  writePolicy(policy);
  using Edit = std::function<void(Config&)>;
  const struct {
    const char* name;
    Edit edit;
  } hostCases[] = {
      {"development", [](Config& c) { c.mode = "development"; }},
      {"windows", [](Config& c) { c.platform = "windows-amd64"; }},
      {"state root", [](Config& c) { c.stateRoot += "2"; }},
      {"data root", [](Config& c) { c.runtimeDataRoot += "2"; }},
      {"release root", [](Config& c) { c.releaseRoot += "2"; }},
  };
  // Each edit alone must yield the host sentence, even though a valid policy file is in place.
  for (const auto& c : hostCases) {
    Config changed = config;
    c.edit(changed);
    EXPECT_EQ(errorText(load(changed)), kHost) << c.name;
  }
  // The forked child drops to uid and gid 65534 and reports through its exit code, because an
  // EXPECT failing in the child would not reach the parent; setgid comes first since after setuid
  // the child could no longer change its group.
  pid_t child = ::fork();
  if (child == 0) {
    bool refused = ::setgid(65534) == 0 && ::setuid(65534) == 0 && errorText(load(config)) == kHost;
    ::_exit(refused ? 0 : 1);
  }
  EXPECT_EQ(zorv::testing::exitCodeWithin(child, std::chrono::seconds(10)), 0) << "a caller that is not root";

  sfs::remove(paths.legacyPolicy);
  // Without a policy file, load returns the policy reader's error as it is, and the following
  // ASSERT_NE rules out both sides being empty.
  EXPECT_EQ(errorText(load(config)),
            errorText(readOriginalSourcePolicy(paths.legacyPolicy, kLegacyPolicyLimit, config, paths)))
      << "the policy reader's error as it is";
  ASSERT_NE(errorText(load(config)), "");
  // This drops the last two characters of the pretty-printed text and appends an extra member,
  // which the strict reader refuses.
  writePolicy(policy.substr(0, policy.size() - 2) + R"(,"extra":1})");
  EXPECT_EQ(errorText(load(config)), "strict legacy enrollment required");
  LegacyPolicy lowPort = policies.legacy;
  lowPort.apiPort = 80;
  writePolicy(json::encode(lowPort));
  // A well-formed policy with a port of 80 must fail with the policy's own validate error.
  EXPECT_EQ(errorText(load(config)), errorText(lowPort.validate(config)));
  ASSERT_NE(errorText(load(config)), "");

  writePolicy(policy);
  // A symlink to the same valid client is enough to get the Docker host's refusal.
  LegacyLoadOptions untrusted = options;
  untrusted.docker.tools.docker = tree / "bin/docker-link";
  sfs::create_symlink(options.docker.tools.docker, untrusted.docker.tools.docker);
  EXPECT_EQ(errorText(LoadLegacyController(config, untrusted)),
            errorText(newLegacyDockerHost(config, policies.legacy, untrusted.docker)))
      << "the Docker host's error as it is";
  ASSERT_NE(errorText(LoadLegacyController(config, untrusted)), "");
}

TEST_F(ControllerLoad, LoadedControllersOfAManagedAndAnUnmanagedOriginal) {
  writePolicy(json::encode(policies.legacy, true));
  // The snapshot lets the test check that a successful load creates only the Docker configuration
  // directory and its parent cache directory.
  const std::set<std::string> before = listing(tree.path());
  auto managed = load(config);
  ASSERT_TRUE(managed) << errorText(managed);
  EXPECT_EQ((*managed)->config(), config);
  EXPECT_EQ((*managed)->policy, policies.legacy);
  EXPECT_TRUE((*managed)->host && (*managed)->transport);
  EXPECT_FALSE((*managed)->unmanaged) << "no original source enrollment";
  std::set<std::string> written;
  for (const std::string& p : listing(tree.path())) {
    if (!before.contains(p)) written.insert(p);
  }
  EXPECT_EQ(written,
            (std::set<std::string>{config.stateRoot + "/cache", config.stateRoot + "/cache/legacy-docker"}));

  // Removing the legacy policy and writing an enrollment switches load to the enrolled policy with
  // source verification set.
  sfs::remove(paths.legacyPolicy);
  writeEnrollment();
  auto unmanaged = load(config);
  ASSERT_TRUE(unmanaged) << errorText(unmanaged);
  EXPECT_EQ((*unmanaged)->policy, policies.legacy) << "the enrolled policy";
  ASSERT_TRUE((*unmanaged)->unmanaged);
  EXPECT_TRUE((*unmanaged)->unmanaged->verifySource);
}

TEST_F(ControllerLoad, NewControllerAndTheStatusLoader) {
  auto host = newLegacyDockerHost(config, policies.legacy, options.docker);
  ASSERT_TRUE(host);
  // This transport always fails; these tests never call it.
  maintenance::Transport transport = [](const Context&,
                                        const maintenance::Request&) -> Result<maintenance::Response> {
    return fail("unused");
  };
  const std::string kTransports = "trusted legacy OS and authority transports required";
  // A null host and a null transport get the same sentence.
  EXPECT_EQ(errorText(newLegacyController(nullptr, transport, config, policies.legacy)), kTransports);
  EXPECT_EQ(errorText(newLegacyController(*host, nullptr, config, policies.legacy)), kTransports);
  Config invalid = config;
  invalid.formatVersion = 2;
  // An invalid config yields Validate's own error.
  EXPECT_EQ(errorText(newLegacyController(*host, transport, invalid, policies.legacy)),
            errorText(Validate(invalid)));
  auto made = newLegacyController(*host, transport, config, policies.legacy);
  ASSERT_TRUE(made) << errorText(made);
  EXPECT_TRUE((*made)->write);

  // The status loader checks no mode, platform, user or root.
  Config development = testing::validConfig();
  // A development config on another platform with another state root still gets as far as reading
  // the policy, so the status loader checks none of these.
  development.stateRoot = tree / "elsewhere";
  development.platform = "windows-amd64";
  EXPECT_EQ(errorText(loadLegacyControllerForStatus(development, paths)),
            errorText(readOriginalSourcePolicy(paths.legacyPolicy, kLegacyPolicyLimit, development, paths)));
  ASSERT_NE(errorText(loadLegacyControllerForStatus(development, paths)), "");
  writePolicy(json::encode(policies.legacy));
  auto status = loadLegacyControllerForStatus(development, paths);
  ASSERT_TRUE(status) << errorText(status);
  EXPECT_EQ((*status)->policy, policies.legacy);
  EXPECT_FALSE((*status)->host || (*status)->transport || (*status)->unmanaged);
  LegacyPolicy refused = policies.legacy;
  // A policy without the gateway container, like unparsable JSON, gets the one protected-policy
  // sentence.
  refused.containers.erase("gateway");
  writePolicy(json::encode(refused));
  EXPECT_EQ(errorText(loadLegacyControllerForStatus(development, paths)),
            "protected original owner policy required");
  writePolicy("{");
  EXPECT_EQ(errorText(loadLegacyControllerForStatus(development, paths)),
            "protected original owner policy required");
}

TEST(ControllerGate, TheLoadersErrorReachesTheFirstStartGate) {
  // A production enrollment outside the protected roots: no initial owner
  // receipt, so the gate asks the legacy controller, which refuses.
  fs::testing::TestTree tree{"/run"};
  Config config = testing::withRootsUnder(testing::validConfig(), tree.path());
  config.mode = "production";
  sfs::create_directories(config.stateRoot + "/data");
  // The expected text comes from the loader and is then pinned to the host sentence, so the gate
  // must forward the loader's error unchanged.
  const std::string want = errorText(LoadLegacyController(config));
  ASSERT_EQ(want, kHost);
  EXPECT_EQ(errorText(initialProductionExitEvidence(Context::background(), config, {})), want);
}

// The cutover journal as the conversion tool leaves it.
class CutoverJournal : public ::testing::Test, public testing::UnmanagedInstallation {
 protected:
  // A drained version 1 journal of a managed installation.
  legacyJournal managedJournal() const {
    legacyJournal j = journal();
    j.formatVersion = 1;
    j.unmanaged.reset();
    j.drained = true;
    // The lease owner must be migration- followed by the journal's request id, which the
    // lease-of-another-request case relies on.
    j.proof = {.leaseId = "6f9619ff-8b86-d011-b42d-00c04fc964ff",
               .token = std::string(32, 't'),
               .ownerBuildId = std::string("migration-") + testing::kRequestId};
    return j;
  }
  // Mode 0600 by default; the 0640 case shows that any other mode is refused.
  void write(const legacyJournal& j, mode_t mode = 0600) const {
    writeFile(journalPath(), json::encode(j, true), mode);
  }
  [[nodiscard]] std::string journalPath() const { return config.stateRoot + "/data/legacy-cutover.json"; }
};

TEST_F(CutoverJournal, LoadChecksEveryRuleInOrder) {
  auto c = controller();
  // With no journal file, load succeeds with an empty result.
  auto none = c->load();
  ASSERT_TRUE(none) << errorText(none);
  EXPECT_FALSE(*none) << "no journal";

  // An empty file fails in the bounded reader, and that error passes through unchanged.
  writeFile(journalPath(), "", 0600);
  EXPECT_EQ(errorText(c->load()), errorText(readBoundedFile(journalPath(), kLegacyJournalLimit)))
      << "an empty file is the bounded reader's error";

  const legacyJournal managed = managedJournal();
  const legacyJournal unmanaged = journal();
  const std::string interchange = "legacy lease and unmanaged exit proofs cannot be interchanged";
  using Edit = std::function<void(legacyJournal&)>;
  // The returned edit first resets the journal to the managed form; it captures by value because
  // it outlives the call that made it.
  auto managedCase = [&](Edit e) {
    return [managed, e](legacyJournal& j) {
      j = managed;
      e(j);
    };
  };
  // Version 1 must carry no unmanaged proof, and version 2 must carry one, must not be drained and
  // must have no lease proof field. Tokens of 31 and 257 bytes are refused and 256 is accepted.
  // The digest of the pretty-printed policy is refused, so the journal must carry the digest of
  // another encoding.
  const struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"unmanaged", [](auto&) {}, ""},
      {"managed", managedCase([](auto&) {}), ""},
      {"version 3", [](auto& j) { j.formatVersion = 3; }, kMismatch},
      {"project", [](auto& j) { j.projectId = "plant-8"; }, kMismatch},
      {"profile", [](auto& j) { j.profileId = "line.b"; }, kMismatch},
      {"request not a UUID", [](auto& j) { j.requestId = "request-1"; }, kMismatch},
      {"candidate build", [](auto& j) { j.candidateBuildId = "-x"; }, kMismatch},
      {"policy digest of other white space",
       [&](auto& j) { j.policySha256 = testing::hexOf(json::encode(policies.legacy, true)); }, kMismatch},
      {"one before record", [](auto& j) { j.before.erase("gateway"); }, kMismatch},
      {"phase", [](auto& j) { j.phase = "paused"; }, "unknown legacy operation phase"},
      {"timestamp", [](auto& j) { j.updatedAt = "2026-12-14 11:00"; }, "legacy operation timestamp missing"},
      {"api not running before", [](auto& j) { j.before["api"].Running = false; },
       "legacy original owner receipt invalid"},
      {"gateway of another image", [](auto& j) { j.before["gateway"].Image = "sha256:" + hex64('9'); },
       "legacy original owner receipt invalid"},
      {"lease not a UUID", managedCase([](auto& j) { j.proof.leaseId = "lease"; }),
       "legacy drain proof missing"},
      {"lease of another request",
       managedCase([](auto& j) { j.proof.ownerBuildId = "migration-11111111-2222-4333-8444-555555555555"; }),
       "legacy drain proof missing"},
      {"token of 31 bytes", managedCase([](auto& j) { j.proof.token = std::string(31, 't'); }),
       "legacy drain proof missing"},
      {"token of 257 bytes", managedCase([](auto& j) { j.proof.token = std::string(257, 't'); }),
       "legacy drain proof missing"},
      {"token of 256 bytes", managedCase([](auto& j) { j.proof.token = std::string(256, 't'); }), ""},
      {"version 1 with unmanaged", [](auto& j) { j.formatVersion = 1; }, interchange},
      {"version 2 without unmanaged", managedCase([](auto& j) { j.formatVersion = 2; }), interchange},
      {"version 2 drained",
       [&](auto& j) {
         j.drained = true;
         j.proof = managed.proof;
       },
       interchange},
      {"version 2 with a proof field", [](auto& j) { j.proof.ownerBuildId = 'x'; }, interchange},
      {"unmanaged proof refused", [](auto& j) { j.unmanaged->contextSha256 = hex64('0'); },
       "original handover document changed or incomplete"},
  };
  // Each case starts from the unmanaged journal, and every successful load must return exactly the
  // journal that was written.
  for (const auto& c0 : cases) {
    legacyJournal j = unmanaged;
    c0.edit(j);
    write(j);
    auto got = c->load();
    EXPECT_EQ(errorText(got), c0.want) << c0.name;
    if (got && c0.want.empty()) {
      EXPECT_TRUE(*got && **got == j) << c0.name;
    }
  }

  // A braced request id passes only when the source record, its path, the probe request and the
  // readback all use the braced form, with both digests recomputed from the rewritten records.
  legacyJournal braced = unmanaged;
  braced.requestId = std::string("{") + testing::kRequestId + "}";
  unmanagedLegacySource s = source();
  s.requestId = braced.requestId;
  handover::Request q = request(s);
  q.operationId = braced.requestId;
  braced.unmanaged->contextSha256 = writeRecord(
      config.stateRoot + "/data/legacy-unmanaged-" + braced.requestId + "-source.json", json::encode(s));
  braced.unmanaged->requestSha256 = writeRecord(probePath(), json::encode(q));
  braced.unmanaged->readback = confirming(q);
  write(braced);
  EXPECT_EQ(errorText(c->load()), "") << "a braced request id";

  // A journal that is readable by its group is refused even though its content is valid.
  write(unmanaged, 0640);
  EXPECT_EQ(errorText(c->load()), "private legacy operation journal required");
  write(unmanaged);
  const std::string aside = tree / "data-aside";
  sfs::rename(config.stateRoot + "/data", aside);
  // With the data directory replaced by a symlink to itself, the trusted-path check refuses the
  // load even though the journal is unchanged.
  sfs::create_directory_symlink(aside, config.stateRoot + "/data");
  EXPECT_EQ(errorText(c->load()), "symlink in manager trusted path");
}

TEST_F(CutoverJournal, VerifyStoppedOfAManagedInstallation) {
  auto c = controller();
  // Without a journal the status is refused and the receipt stays empty.
  LegacyStopResult none = c->VerifyStopped(Context::background());
  EXPECT_EQ(errorText(none.status), "verified legacy shutdown receipt required");
  EXPECT_EQ(none.receipt.requestId, "");

  // A journal that does not load leaves every receipt field empty.
  writeFile(journalPath(), "{}", 0600);
  LegacyStopResult broken = c->VerifyStopped(Context::background());
  EXPECT_EQ(errorText(broken.status), kMismatch);
  EXPECT_EQ(broken.receipt.phase, "") << "nothing of a journal that did not load";

  // The api container is served as exited with code 0, the only exit a managed stop accepts, as
  // the exit-143 case shows.
  api.exitCode = 0;
  serve();
  legacyJournal j = managedJournal();
  write(j);
  LegacyStopResult r = c->VerifyStopped(Context::background());
  EXPECT_EQ(errorText(r.status), "");
  EXPECT_EQ(r.receipt.requestId, testing::kRequestId);
  EXPECT_EQ(r.receipt.candidateBuildId, "candidate-1");
  EXPECT_TRUE(r.receipt.commandsReleased && r.receipt.sessionsClosed && r.receipt.stopped);

  // An undrained journal still fills the phase from the journal but leaves all three completion
  // flags false.
  legacyJournal undrained = j;
  undrained.drained = false;
  undrained.proof = {};
  write(undrained);
  r = c->VerifyStopped(Context::background());
  EXPECT_EQ(errorText(r.status), kIncompleteStop);
  EXPECT_FALSE(r.receipt.commandsReleased || r.receipt.sessionsClosed || r.receipt.stopped);
  EXPECT_EQ(r.receipt.phase, "stopped");

  write(j);
  // The engine state is saved so each owner case changes it in one respect only.
  const testing::EngineContainer api0 = api;
  const struct {
    const char* name;
    std::function<void()> engine;
  } owners[] = {
      {"restarted and exited again", [&] { api.startedAt = "2026-12-14T10:30:00Z"; }},
      {"exit 143 is not clean for a managed stop", [&] { api.exitCode = 143; }},
      {"running",
       [&] {
         api.running = true;
         api.status = "running";
         api.pid = 4100;
       }},
      {"restart enabled", [&] { api.restart = "unless-stopped"; }},
  };
  // Every live or changed owner is refused, yet the receipt still carries the request id from the
  // loaded journal.
  for (const auto& o : owners) {
    api = api0;
    o.engine();
    serve();
    r = c->VerifyStopped(Context::background());
    EXPECT_EQ(errorText(r.status), kLive) << o.name;
    EXPECT_EQ(r.receipt.requestId, testing::kRequestId) << o.name;
  }
  api = api0;
  serve();
  // A missing inspect document makes inspection of the gateway fail, which counts as a live owner
  // and not as a separate error.
  sfs::remove(tree / ("bin/inspect-" + gateway.id + ".json"));
  EXPECT_EQ(errorText(c->VerifyStopped(Context::background()).status), kLive) << "an inspection error";
}

TEST_F(CutoverJournal, VerifyStoppedOfAnUnmanagedInstallation) {
  auto c = controller();
  legacyJournal j = journal();
  write(j);
  LegacyStopResult r = c->VerifyStopped(Context::background());
  EXPECT_EQ(errorText(r.status), "");
  EXPECT_TRUE(r.receipt.stopped);

  // A new start time for the database container counts as another incarnation and is refused after
  // the load, with the receipt still filled.
  mysql.startedAt = "2026-12-14T12:00:00Z";
  serve();
  r = c->VerifyStopped(Context::background());
  EXPECT_EQ(errorText(r.status), "original database incarnation or network changed during handover");
  EXPECT_TRUE(r.receipt.stopped) << "filled on every failure after the load";
}

}  // namespace
}  // namespace zorv::manager
