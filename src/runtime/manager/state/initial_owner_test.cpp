/*
 * Tests the initial owner receipt in a private temporary tree with a fake clock. The enrollment
 * digest is compared with an independent Python encoding. Provisioning is checked against a golden
 * file, each refusal and lock contention. Read validation, the claim–refuse–claim cycle, exit
 * evidence and crash atomicity are covered. Production-only host policies and path trust are
 * tested too. Most tests compare full error texts with the messages the code returns.
 */
#include "runtime/manager/state/initial_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/admission.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;

// A well-formed UUID, so it passes managerwire::validUUID where "start-1" does not.
constexpr const char* kOperation = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// Copies of the implementation's messages, compared verbatim through errorText.
constexpr const char* kUsed =
    "initial ownership already used or not provisioned; missing process metadata requires recovery";
constexpr const char* kDiffers = "initial owner receipt differs from protected enrollment";

using zorv::testing::at;

// Each value fits its pattern: 64 '1' characters form a valid sha256 digest. release("other-1")
// differs only in name, which is enough for sameStart to fail.
Release release(std::string name = "build-42-0123456789abcdef") {
  Release r;
  r.name = std::move(name);
  r.manifest.buildId = "build-42";
  r.manifestSha256 = std::string(64, '1');
  return r;
}

// The compact enrollment as another implementation writes it: keys in the
// enrollment's order, sorted key map, the three HTML escapes.
std::string oracleSHA(const std::string& pythonConfig) {
  std::string script =
      "import hashlib, json\n"
      "c = " +
      pythonConfig +
      "\n"
      "t = json.dumps(c, separators=(',', ':'), ensure_ascii=False)\n"
      "t = t.replace('<', '\\\\u003c').replace('>', '\\\\u003e').replace('&', '\\\\u0026')\n"
      "print(hashlib.sha256(t.encode()).hexdigest(), end='')\n";
  // The pid in the name keeps parallel test processes from overwriting each other's script; the
  // test needs /usr/bin/python3.
  std::string path = "/tmp/zorv-initial-owner-oracle-" + std::to_string(::getpid()) + ".py";
  writeFile(path, script, 0600);
  std::string out = testing::shellOutput("/usr/bin/python3 " + path);
  ::unlink(path.c_str());
  return out;
}

TEST(InitialOwnerConfigSHA, MatchesAnIndependentEncoding) {
  Config c = testing::validConfig();
  // Both roots hold characters the escaping must handle: HTML-special characters and a UTF-8 é.
  c.stateRoot = "/var/lib/a<b>&c";
  c.releaseRoot = "/opt/r\xc3\xa9leases";
  // Keys are given out of order, so the expected encoding checks that the map is sorted ('a-key'
  // comes first).
  c.trustedKeys = std::map<std::string, std::string>{{"z-key", "Z"}, {"a-key", "A<&>"}};
  c.backendProtocols = std::vector<std::string>{"1", "2"};
  c.nativeProtocols = std::nullopt;
  const std::string common =
      "'formatVersion': 1, 'mode': 'development', 'projectId': 'plant-7', 'profileId': 'line.a', "
      "'stateRoot': '/var/lib/a<b>&c', 'releaseRoot': '/opt/r\\u00e9leases', "
      "'runtimeDataRoot': '/var/lib/zorv-runtime/project', 'inbox': '/var/lib/zorv-runtime-manager-inbox', "
      "'platform': 'linux-amd64', 'trustedKeys': {'a-key': 'A<&>', 'z-key': 'Z'}, "
      "'backendProtocols': ['1', '2'], 'nativeProtocols': None, 'backupDays': 30";
  // With operatorUid and hostControl unset they are absent from the encoding, while the unset
  // nativeProtocols is still written as null.
  EXPECT_EQ(initialOwnerConfigSHA(c), oracleSHA("{" + common + "}"))
      << "operatorUid and hostControl left out";
  c.operatorUid = 1000;
  c.hostControl = true;
  EXPECT_EQ(initialOwnerConfigSHA(c), oracleSHA("{" + common + ", 'operatorUid': 1000, 'hostControl': True}"))
      << "both present";
}

// A never-started development installation under a private tree; the
// host's conversion policies point into the tree.
class InitialOwner : public ::testing::Test {
 protected:
  // The fixed clock time has a fraction of a second, which the golden createdAt keeps as ".12Z".
  explicit InitialOwner(const std::string& parent = "/tmp")
      : tree_(parent), clock_(at("2026-12-14T10:00:00.12Z")) {
    EXPECT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    config_ = testing::validConfig();
    config_.stateRoot = tree_ / "state";
    config_.releaseRoot = tree_ / "releases";
    config_.runtimeDataRoot = tree_ / "runtime";
    // etc stands in for host-level policy locations; those entries count only in production on
    // Linux.
    for (const char* d : {"state/data", "state/config", "releases", "runtime/data", "etc"}) {
      sfs::create_directories(tree_ / d);
    }
    host_.clock = &clock_;
    host_.conversionPolicies = {tree_ / "etc/legacy.json", tree_ / "etc/original-source.json"};
  }

  [[nodiscard]] std::string receiptPath() const { return config_.stateRoot + "/data/initial-owner.json"; }
  [[nodiscard]] std::string receiptText() const { return slurp(receiptPath()); }
  // Both locks can be taken here only if provisioning released them. They are dropped again when
  // the function returns.
  [[nodiscard]] bool locksFree() const {
    auto a = lockfile::CreateLockFile(config_.stateRoot + "/data/activation.lock");
    auto b = lockfile::CreateLockFile(config_.stateRoot + "/data/state-operation.lock");
    return a && b;
  }

  TestTree tree_;
  time::FakeClock clock_;
  Config config_;
  InitialOwnerHost host_;
};

// The golden text has no claim or lastRefusal members, because both are empty and omitted.
TEST_F(InitialOwner, ProvisioningWritesTheGoldenOnceAndRepeats) {
  ASSERT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))), "");
  const std::string golden =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"projectId\": \"plant-7\",\n"
      "  \"profileId\": \"line.a\",\n"
      "  \"configSha256\": \"" +
      initialOwnerConfigSHA(config_) +
      "\",\n"
      "  \"createdAt\": \"2026-12-14T10:00:00.12Z\"\n"
      "}\n";
  EXPECT_EQ(receiptText(), golden);
  struct stat st {};
  ASSERT_EQ(::stat(receiptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(locksFree());

  // A later clock on the second run proves the existing receipt is kept, not rewritten with a new
  // createdAt.
  clock_.set(at("2026-12-15T08:30:00Z"));
  ASSERT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))), "");
  EXPECT_EQ(receiptText(), golden) << "a second run keeps the receipt byte for byte";
  EXPECT_TRUE(locksFree());

  // After the file is removed, provisioning runs again and stamps the new clock time; a whole
  // second is written without ".0".
  sfs::remove(receiptPath());
  ASSERT_TRUE(provisionInitialOwner(config_, host_));
  EXPECT_NE(receiptText().find("\"createdAt\": \"2026-12-15T08:30:00Z\"\n"), std::string::npos)
      << "a whole second has no fraction";
}

// Each case creates one artefact and then provisions. An empty want means success, and the receipt
// should then exist. Dangling links and directories count as present, because absence is tested
// with lstat.
TEST_F(InitialOwner, ProvisioningRefusals) {
  const std::string data = config_.stateRoot + "/data/";
  auto file = [](std::string path) { return [path] { writeFile(path, "{}", 0600); }; };
  auto dangling = [&](std::string path) {
    return [path] { sfs::create_symlink("/nonexistent-zorv", path); };
  };
  const char* kRetained = "retained conversion state cannot use fresh installation ownership";
  const char* kPolicy = "fresh installation conflicts with existing or unverifiable conversion policy";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* want;
  } cases[] = {
      {"legacy cutover", file(data + "legacy-cutover.json"), kRetained},
      {"original capture", file(data + "original-capture-1.json"), kRetained},
      {"candidate receipt", file(data + "initial-candidate-1.json"), kRetained},
      {"migration journal", file(data + "initial-migration.json"), kRetained},
      {"migration copy journal is no conversion name", file(data + "initial-migration-copy-1.json"), ""},
      {"state legacy policy", file(config_.stateRoot + "/config/legacy.json"), kPolicy},
      {"state migration policy as a dangling link", dangling(config_.stateRoot + "/config/migration.json"),
       kPolicy},
      {"state original source as a directory",
       [&] { sfs::create_directory(config_.stateRoot + "/config/original-source.json"); }, kPolicy},
      {"host policy outside production", dangling(tree_ / "etc/legacy.json"), ""},
      {"unreadable admission history", file(data + "go-admission.json"),
       "Go admission history is invalid; legacy rollback must remain blocked"},
      {"admission history",
       [&] {
         // A well-formed admission receipt for the same project and profile, so refusal comes from
         // the history existing, not from a parse error.
         writeFile(data + "go-admission.json",
                   json::encode(admissionReceipt{.formatVersion = 1,
                                                 .projectId = "plant-7",
                                                 .profileId = "line.a",
                                                 .buildId = "build-42",
                                                 .operationId = kOperation,
                                                 .attemptedAt = "2026-12-14T10:00:00Z"}),
                   0600);
       },
       "initial ownership cannot replace existing backend admission history"},
      {"process record", dangling(data + "backend-process.json"),
       "initial ownership cannot replace existing or unverifiable process metadata"},
      {"launch pointer as a dangling link", dangling(config_.releaseRoot + "/current.json"),
       "initial ownership cannot replace an existing or unverifiable project pointer"},
      {"journal naming a snapshot",
       [&] {
         // Apart from snapshot, every field is in its initial state, so snapshot alone breaks
         // neverStarted.
         writeFile(data + "journal.json",
                   R"({"formatVersion":1,"operationId":"","operation":"","phase":"inactive","updatedAt":"",)"
                   R"("snapshot":{"id":"s","sha256":"x","schemaVersion":1},"stateMayHaveChanged":false,)"
                   R"("servicesStopped":false,"startAttempted":false,"enableAttempted":false})",
                   0600);
       },
       "new initial ownership requires a never-started inactive installation"},
      {"journal after a start attempt",
       [&] {
         // Only startAttempted is true; it alone is enough to refuse.
         writeFile(data + "journal.json",
                   R"({"formatVersion":1,"operationId":"","operation":"","phase":"inactive","updatedAt":"",)"
                   R"("stateMayHaveChanged":false,"servicesStopped":false,"startAttempted":true,)"
                   R"("enableAttempted":false})",
                   0600);
       },
       "new initial ownership requires a never-started inactive installation"},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))), c.want) << c.name;
    // The receipt should exist exactly when provisioning succeeded.
    EXPECT_EQ(sfs::exists(receiptPath()), std::string(c.want).empty()) << c.name;
    EXPECT_TRUE(locksFree()) << c.name;
    // Back to a never-started installation.
    std::error_code ec;
    // Cleanup recreates only state and releases; etc stays, and the only host file any case
    // creates (legacy.json) is removed.
    for (const char* d : {"state", "releases"}) sfs::remove_all(tree_ / d, ec);
    sfs::remove(tree_ / "etc/legacy.json", ec);
    for (const char* d : {"state/data", "state/config", "releases"}) sfs::create_directories(tree_ / d);
  }
}

// Neither lock is waited for. A held activation lock comes back as a structured operation error,
// while a held state-operation lock gets the provisioning message.
TEST_F(InitialOwner, ProvisioningWaitsForNoLock) {
  const std::string data = config_.stateRoot + "/data/";
  {
    auto held = lockfile::CreateLockFile(data + "activation.lock");
    ASSERT_TRUE(held);
    auto st = provisionInitialOwner(config_, host_);
    ASSERT_FALSE(st);
    auto op = findOperationError(st.error());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->code, "runtime_operation_active");
  }
  {
    auto held = lockfile::CreateLockFile(data + "state-operation.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))),
              "state operation in progress during initial owner provisioning");
  }
  // Neither refused run wrote a receipt.
  EXPECT_FALSE(sfs::exists(receiptPath()));
  EXPECT_TRUE(locksFree());
}

// Changing one enrollment field changes the digest, so the stored receipt is rejected and left
// untouched.
TEST_F(InitialOwner, AnExistingReceiptIsCheckedNotMerelyFound) {
  ASSERT_TRUE(provisionInitialOwner(config_, host_));
  std::string before = receiptText();
  Config other = config_;
  other.backupDays = 31;
  EXPECT_EQ(errorText(Result<void>(provisionInitialOwner(other, host_))), kDiffers);
  EXPECT_EQ(receiptText(), before);
}

// edited and replaced change only the first occurrence of their text, and withMember inserts one
// member before the closing brace.
TEST_F(InitialOwner, ReadRules) {
  ASSERT_TRUE(provisionInitialOwner(config_, host_));
  const std::string valid = receiptText();
  auto edited = [&](std::string from, std::string to) {
    std::string t = valid;
    return t.replace(t.find(from), from.size(), to);
  };
  // A claim whose fields all pass checkClaim; it is the starting point for the invalid variants
  // below.
  const std::string claim = R"("claim": {"releaseName": "build-42-0123456789abcdef", "manifestSha256": ")" +
                            std::string(64, '1') + R"(", "buildId": "build-42", "operationId": ")" +
                            kOperation + R"(", "claimedAt": "2026-12-14T10:00:01Z"})";
  auto withMember = [&](std::string member) { return edited("\n}", ",\n  " + member + "\n}"); };
  auto replaced = [](std::string text, std::string from, std::string to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    const char* want;
  } cases[] = {
      {"valid", valid, 0600, ""},
      {"with a claim", withMember(claim), 0600, ""},
      {"format version 2", edited("\"formatVersion\": 1", "\"formatVersion\": 2"), 0600, kDiffers},
      {"unknown key", withMember("\"note\": 1"), 0600, kDiffers},
      {"duplicate key", withMember("\"formatVersion\": 1"), 0600, kDiffers},
      {"other profile", edited("line.a", "line.b"), 0600, kDiffers},
      {"other enrollment digest", edited(initialOwnerConfigSHA(config_), std::string(64, 'a')), 0600,
       kDiffers},
      {"created without zone", edited("00.12Z", "00.12"), 0600, "initial owner receipt timestamp invalid"},
      {"claim of no UUID", withMember(replaced(claim, kOperation, "start-1")), 0600,
       "initial owner startup claim invalid"},
      {"refusal with a bad digest",
       withMember(replaced(replaced(claim, "claim", "lastRefusal"), std::string(64, '1'), "11")), 0600,
       "initial owner startup claim invalid"},
      {"claim time invalid", withMember(replaced(claim, "01Z", "61Z")), 0600,
       "initial owner startup timestamp invalid"},
      {"readable by the group", valid, 0640, "owner-only private settings required"},
  };
  for (const auto& c : cases) {
    writeFile(receiptPath(), c.text, c.mode);
    EXPECT_EQ(errorText(readInitialOwner(config_)), c.want) << c.name;
  }
  sfs::remove(receiptPath());
  auto none = readInitialOwner(config_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With the data directory gone, the trust check fails before the file is looked up.
  sfs::remove_all(config_.stateRoot + "/data");
  EXPECT_FALSE(readInitialOwner(config_)) << "a missing data directory is an error";
}

TEST_F(InitialOwner, ClaimRefusalAndClaimAgain) {
  ASSERT_TRUE(provisionInitialOwner(config_, host_));
  const char* kOther = "11111111-2222-4333-8444-555555555555";
  // With no claim yet, a refusal fails the match check and writes nothing.
  EXPECT_EQ(errorText(Result<void>(refuseInitialOwnerStart(kOperation, config_, release(), host_))),
            "initial owner refusal differs from exact startup claim")
      << "nothing claimed yet";
  // The receipt is unused, so the invalid operation id reaches the release and operation check.
  EXPECT_EQ(errorText(Result<void>(claimInitialOwner("start-1", config_, release(), host_))),
            "exact signed release and startup operation required for initial ownership");

  // Fixes the time so that claimedAt matches the expected claim exactly.
  clock_.set(at("2026-12-14T10:00:01Z"));
  ASSERT_EQ(errorText(Result<void>(claimInitialOwner(kOperation, config_, release(), host_))), "");
  auto claimed = readInitialOwner(config_);
  ASSERT_TRUE(claimed && *claimed);
  const initialOwnerClaim first{.releaseName = "build-42-0123456789abcdef",
                                .manifestSha256 = std::string(64, '1'),
                                .buildId = "build-42",
                                .operationId = kOperation,
                                .claimedAt = "2026-12-14T10:00:01Z"};
  EXPECT_EQ((*claimed)->claim, first);
  // A second claim while one is recorded fails in initialOwnerUnused before its arguments are
  // validated.
  EXPECT_EQ(errorText(Result<void>(claimInitialOwner(kOther, config_, release(), host_))), kUsed);

  const std::string beforeRefusal = receiptText();
  // A refusal with a different operation, or with a different release name, fails sameStart and
  // leaves the file unchanged.
  EXPECT_EQ(errorText(Result<void>(refuseInitialOwnerStart(kOther, config_, release(), host_))),
            "initial owner refusal differs from exact startup claim");
  EXPECT_EQ(errorText(Result<void>(refuseInitialOwnerStart(kOperation, config_, release("other-1"), host_))),
            "initial owner refusal differs from exact startup claim");
  EXPECT_EQ(receiptText(), beforeRefusal) << "a refusal of another start changes nothing";

  ASSERT_EQ(errorText(Result<void>(refuseInitialOwnerStart(kOperation, config_, release(), host_))), "");
  auto refused = readInitialOwner(config_);
  ASSERT_TRUE(refused && *refused);
  EXPECT_FALSE((*refused)->claim);
  EXPECT_EQ((*refused)->lastRefusal, first);

  // The new claim uses the later, fractional clock time, and the earlier refusal is kept.
  clock_.set(at("2026-12-14T10:00:02.5Z"));
  ASSERT_EQ(errorText(Result<void>(claimInitialOwner(kOther, config_, release(), host_))), "");
  auto again = readInitialOwner(config_);
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE((*again)->claim);
  EXPECT_EQ((*again)->claim->operationId, kOther);
  EXPECT_EQ((*again)->claim->claimedAt, "2026-12-14T10:00:02.5Z");
  EXPECT_EQ((*again)->lastRefusal, first) << "a claim keeps the last refusal";
}

TEST_F(InitialOwner, ExitEvidence) {
  const SQLiteStateOptions options{};
  // With no receipt, the evidence path tries the legacy controller, which a development enrollment
  // cannot load.
  EXPECT_EQ(errorText(initialProductionExitEvidence(Context::background(), config_, options, host_)),
            "protected Linux legacy cutover enrollment required")
      << "no receipt: a converted device, whose legacy controller this enrollment cannot load";

  ASSERT_TRUE(provisionInitialOwner(config_, host_));
  auto evidence = initialProductionExitEvidence(Context::background(), config_, options, host_);
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_TRUE(evidence->claimInitialOwner);
  EXPECT_EQ(evidence->evidence.release, "");
  EXPECT_TRUE(evidence->evidence.commandsReleased && evidence->evidence.sessionsClosed &&
              evidence->evidence.externalOwnersExited && evidence->evidence.backendStopped);

  {
    // Holding the Runtime owner lock makes the evidence fail with kRuntimeNotStopped.
    auto held = lockfile::CreateLockFile(config_.runtimeDataRoot + "/data/runtime-owner.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(errorText(initialProductionExitEvidence(Context::background(), config_, options, host_)),
              "Runtime must be verified stopped before state snapshot/restore");
  }
  // The lock can be taken again, showing that the evidence path closed the lock it opened.
  EXPECT_TRUE(lockfile::CreateLockFile(config_.runtimeDataRoot + "/data/runtime-owner.lock"))
      << "the evidence lets the owner lock go";

  ASSERT_TRUE(claimInitialOwner(kOperation, config_, release(), host_));
  // Once the receipt is claimed, initialOwnerUnused rejects the evidence path with kUsed.
  EXPECT_EQ(errorText(initialProductionExitEvidence(Context::background(), config_, options, host_)), kUsed)
      << "a claimed receipt without a process record";
}

// A crash at any durable step of a claim or a refusal leaves the old
// receipt or the new one, whole.
TEST_F(InitialOwner, ACrashLeavesTheOldReceiptOrTheNew) {
  // The fake clock stays fixed, so rerunning claim and refusal below produces exactly these
  // captured texts.
  ASSERT_TRUE(provisionInitialOwner(config_, host_));
  const std::string provisioned = receiptText();
  ASSERT_TRUE(claimInitialOwner(kOperation, config_, release(), host_));
  const std::string claimed = receiptText();
  ASSERT_TRUE(refuseInitialOwnerStart(kOperation, config_, release(), host_));
  const std::string refused = receiptText();
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::function<Status()> operation;
  } cases[] = {
      {"claim", provisioned, claimed,
       [&] { return claimInitialOwner(kOperation, config_, release(), host_); }},
      {"refusal", claimed, refused,
       [&] { return refuseInitialOwnerStart(kOperation, config_, release(), host_); }},
  };
  for (const auto& c : cases) {
    for (fs::fault::Action action : {fs::fault::Action::exit, fs::fault::Action::fail}) {
      // The crash table injects an exit or a failure at each durable step under stateRoot. Before
      // each run, prepare restores the before text; recovery does nothing.
      fs::testing::CrashTable table;
      table.action = action;
      table.prefix = config_.stateRoot;
      table.prepare = [&] { writeFile(receiptPath(), c.before, 0600); };
      table.operation = c.operation;
      table.recover = [](const fs::testing::CrashRun&) { return ok(); };
      table.check = [&](const fs::testing::CrashRun& run) {
        std::string now = receiptText();
        EXPECT_TRUE(now == c.before || now == c.after) << c.name << " at step " << run.n;
        EXPECT_TRUE(readInitialOwner(config_)) << c.name << " at step " << run.n;
      };
      auto steps = fs::testing::runCrashTable(table);
      ASSERT_TRUE(steps) << c.name << ": " << steps.error().text();
      // A non-empty step list proves faults were actually injected during the operation.
      EXPECT_FALSE(steps->empty()) << c.name;
    }
  }
}

class ProductionInitialOwner : public InitialOwner {
 protected:
  // The production fixture also sets mode, which turns on trust checks and the host policies on
  // Linux.
  ProductionInitialOwner() : InitialOwner("/run") { config_.mode = "production"; }
};

TEST_F(ProductionInitialOwner, HostPoliciesAndTrust) {
  // A dangling link at a host policy blocks a production Linux provisioning.
  sfs::create_symlink("/nonexistent-zorv", tree_ / "etc/original-source.json");
  EXPECT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))),
            "fresh installation conflicts with existing or unverifiable conversion policy");
  config_.platform = "windows-amd64";
  // On windows-amd64 the host policies are skipped, so provisioning succeeds and writes a receipt.
  EXPECT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))), "")
      << "the host's policies count on Linux only";
  config_.platform = "linux-amd64";
  sfs::remove(tree_ / "etc/original-source.json");
  // The receipt from the windows run is removed; otherwise the next provisioning would keep it
  // without checking the host policies again.
  sfs::remove(receiptPath());
  ASSERT_EQ(errorText(Result<void>(provisionInitialOwner(config_, host_))), "");
  // Giving the receipt to uid and gid 65534 makes the production trust check on the file fail.
  ASSERT_EQ(::chown(receiptPath().c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorText(readInitialOwner(config_)),
            "production manager config/code/state path is not root protected");
}

}  // namespace
}  // namespace zorv::manager
