#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/software_update_fixture.hpp"
#include "tests/support/small_fs.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAborted =
    "Software update aborted before stopping; project state must be checked";

TEST_F(UpdateLab, RefusalsBeforePreparingLeaveTheJournalAlone) {
  const Upload& next = uploadOf("1.0.0");
  const SignedManager older = signedManager("0.47.31", "older manager");
  struct Case {
    std::string name;
    // Changes the request or the installation; may keep something alive
    // until the call returns.
    std::function<std::shared_ptr<void>(std::string& id, managerwire::ManagerSoftwareUpdate& in)> arrange;
    std::string error;
  };
  auto holdLock = [this](std::string&, managerwire::ManagerSoftwareUpdate&) -> std::shared_ptr<void> {
    auto held = lockfile::CreateLockFile(softwareLockPath(s.paths.stateRoot));
    EXPECT_TRUE(held);
    return std::make_shared<fs::File>(std::move(*held));
  };
  auto withId = [&](std::string form) {
    return [=](std::string& id, managerwire::ManagerSoftwareUpdate& in) {
      id = form;
      return holdLock(id, in);
    };
  };
  auto journalWith = [this](std::function<void(SoftwareState&)> change) {
    return [this, change](std::string&, managerwire::ManagerSoftwareUpdate&) -> std::shared_ptr<void> {
      SoftwareState state{.formatVersion = 1, .current = s.bootstrap.record};
      change(state);
      s.writeJournal(state);
      return nullptr;
    };
  };
  auto file = [this](std::string name, std::string content) {
    return [this, name, content](std::string&, managerwire::ManagerSoftwareUpdate&) -> std::shared_ptr<void> {
      fs::testing::writeFile(s.paths.stateRoot + "/data/" + name, content, 0600);
      return nullptr;
    };
  };
  auto upload = [this](const std::string& version) {
    return [this, version](std::string&, managerwire::ManagerSoftwareUpdate& in) -> std::shared_ptr<void> {
      in = offer(uploadOf(version));
      return nullptr;
    };
  };
  const std::string held = "another Manager software operation is running";
  const std::string digest = softwareInputDigest(offer(next));
  SoftwareOperation pending{.requestId = std::string(kUpdateId),
                            .digest = digest,
                            .phase = "stopping",
                            .before = s.bootstrap.record,
                            .candidate = next.release.record,
                            .health = healthOf(s.bootstrap.record)};
  const std::string bootstrapReceipt =
      R"({"formatVersion":1,"projectId":")" + s.config.identity.projectId + R"(","profileId":")" +
      s.config.identity.profileId + R"(","digest":")" + std::string(64, 'a') +
      R"(","phase":"prepared","before":)" + json::encode(s.bootstrap.record) + R"(,"candidate":)" +
      json::encode(next.release.record) + R"(,"files":[]})";
  recoveryRefreshState refresh{
      .formatVersion = 1,
      .identity = s.config.identity,
      .requestId = "6c1f2d4e-8a9b-4c0d-9e1f-2a3b4c5d6e7f",
      .input = {.expectedBinarySha256 = s.bootstrap.record.sha256, .expectedRecoverySha256 = ""},
      .candidate = s.bootstrap.record,
      .phase = "publishing",
      .updatedAt = "2026-12-14T08:00:00.5Z"};
  const std::vector<Case> cases = {
      {"a canonical id", withId("0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5"), held},
      {"32 hex digits", withId("0D6F7C1E3B2A4C5D8E9FA0B1C2D3E4F5"), held},
      {"braces", withId("{0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5}"), held},
      {"urn", withId("urn:uuid:0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5"), held},
      {"no UUID",
       [](std::string& id, auto&) -> std::shared_ptr<void> {
         id = "x";
         return nullptr;
       },
       "Manager software operation UUID required"},
      {"a service refresh", file("service-refresh.json", "{}"),
       "service-template recovery required before Manager update"},
      {"a prepared bootstrap", file("software-bootstrap.json", bootstrapReceipt),
       "inactive Manager bootstrap is unfinished; software update refused"},
      {"another input under a used id", journalWith([&](SoftwareState& st) {
         st.receipts.push_back({.requestId = std::string(kUpdateId), .digest = std::string(64, 'b')});
       }),
       "Manager operation UUID reused with different input"},
      {"a pending operation", journalWith([&](SoftwareState& st) { st.pending = pending; }),
       "unfinished Manager software update; explicit recovery required"},
      {"a publishing recovery refresh",
       [&](std::string&, auto&) -> std::shared_ptr<void> {
         fs::testing::writeFile(recoveryRefreshPath(s.paths.stateRoot), json::encode(refresh), 0600);
         return nullptr;
       },
       "unfinished recovery bootstrap alignment; explicitly complete it before another Manager update"},
      {"another expected binary",
       [&](std::string&, managerwire::ManagerSoftwareUpdate& in) -> std::shared_ptr<void> {
         in.expectedBinarySha256 = next.release.record.sha256;
         return nullptr;
       },
       "Manager changed since update selection"},
      {"a Manager needing recovery",
       [&](std::string&, auto&) -> std::shared_ptr<void> {
         host->inspections = {healthOf(s.bootstrap.record, "recovery_required")};
         return nullptr;
       },
       "actual Manager is not in an updateable verified state"},
      {"the running version", upload("0.47.32"), "no newer release available"},
      {"an older version", upload("0.9.0"), "release is older; downgrade refused"},
      {"an archive of another digest",
       [&](std::string&, managerwire::ManagerSoftwareUpdate& in) -> std::shared_ptr<void> {
         in.sha256 = std::string(64, 'c');
         in.package = "update-" + in.sha256 + ".zip";
         return nullptr;
       },
       "Manager upload differs from signed archive"},
      {"one byte more",
       [&](std::string&, managerwire::ManagerSoftwareUpdate& in) -> std::shared_ptr<void> {
         fs::testing::writeFile(s.config.inbox + "/" + in.package, next.archive + "x", 0600);
         return nullptr;
       },
       "regular exact-size Manager upload required"},
      {"a link in the inbox",
       [&](std::string&, managerwire::ManagerSoftwareUpdate& in) -> std::shared_ptr<void> {
         const std::string path = s.config.inbox + "/" + in.package;
         fs::testing::writeFile(s.tree / "elsewhere.zip", next.archive, 0600);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(s.tree / "elsewhere.zip", path);
         return nullptr;
       },
       "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.writeJournal({.formatVersion = 1, .current = s.bootstrap.record});
    for (const char* f : {"service-refresh.json", "software-bootstrap.json", "recovery-refresh.json"}) {
      std::filesystem::remove(s.paths.stateRoot + "/data/" + f);
    }
    host->inspections = {healthOf(s.bootstrap.record)};
    std::string id(kUpdateId);
    managerwire::ManagerSoftwareUpdate in = offer(next);
    auto kept = c.arrange(id, in);
    const std::string before = journalBytes();
    SoftwareAnswer answer = s.updater.Update(Context::background(), id, in);
    EXPECT_EQ(errorText(answer.status), c.error);
    EXPECT_EQ(answer.result, SoftwareResult{});
    EXPECT_EQ(journalBytes(), before);
  }
}

TEST_F(UpdateLab, TooLittleSpaceForTheReleaseOrItsReserveIsRefused) {
  const std::string cache = softwareCachePath(s.paths.stateRoot);
  for (const std::string& dir : {cache, s.paths.codeRoot}) {
    SCOPED_TRACE(dir);
    std::filesystem::create_directories(dir);
    zorv::testing::SmallFileSystem small(dir, 8);
    ASSERT_TRUE(small.mounted()) << small.why();
    ASSERT_EQ(::chmod(dir.c_str(), dir == cache ? 0700 : 0755), 0);
    if (dir == s.paths.codeRoot) s.install(s.bootstrap);
    const std::string before = journalBytes();
    SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, offer(uploadOf("1.0.0")));
    EXPECT_EQ(errorText(answer.status), "insufficient space for verified release and recovery reserve");
    EXPECT_EQ(journalBytes(), before);
  }
}

TEST_F(UpdateLab, ARequestThatEndsWhileStagingRecordsNothing) {
  auto [ctx, cancel] = Context::background().withCancel();
  host->after = [&cancel](const std::string&) { cancel(); };
  const std::string before = journalBytes();
  SoftwareAnswer answer = s.updater.Update(ctx, kUpdateId, offer(uploadOf("1.0.0")));
  ASSERT_FALSE(answer.status);
  EXPECT_NE(errorText(answer.status).find("context canceled"), std::string::npos) << errorText(answer.status);
  EXPECT_EQ(journalBytes(), before);
}

TEST_F(UpdateLab, EachPhaseIsOnDiskBeforeItsStepAndASuccessIsReplayed) {
  const Upload& next = uploadOf("1.0.0");
  const managerwire::ManagerSoftwareUpdate in = offer(next);
  SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, in);
  ASSERT_TRUE(answer.status) << errorText(answer.status);
  const SoftwareHealth started = healthOf(next.release.record);
  EXPECT_EQ(answer.result, (SoftwareResult{.updated = true, .rolledBack = false, .health = started}));

  std::vector<std::string> seen;
  for (const auto& c : host->calls) seen.push_back(c.op + " " + c.release + " in " + c.seen);
  const std::string& name = next.release.record.name;
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Inspect  in ", "Inspect  in prepared", "Stop  in stopping",
                                      "Select " + name + " in selecting", "Start " + name + " in starting"}));
  SoftwareState after = journal();
  EXPECT_EQ(after.current, next.release.record);
  EXPECT_EQ(after.previous, s.bootstrap.record);
  EXPECT_FALSE(after.pending);
  ASSERT_EQ(after.receipts.size(), 1u);
  EXPECT_EQ(after.receipts[0], (SoftwareReceipt{.requestId = std::string(kUpdateId),
                                                .digest = softwareInputDigest(in),
                                                .result = answer.result}));
  struct stat st {};
  const std::string dir = s.paths.codeRoot + "/" + name;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir + "/zorv-runtime-manager").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  host->calls.clear();
  const std::string bytes = journalBytes();
  SoftwareAnswer again = s.updater.Update(Context::background(), kUpdateId, in);
  ASSERT_TRUE(again.status) << errorText(again.status);
  EXPECT_EQ(again.result, answer.result);
  EXPECT_TRUE(host->calls.empty());
  EXPECT_EQ(journalBytes(), bytes);
}

TEST_F(UpdateLab, AReleaseLeftByAnEarlierStagingIsRetainedOnlyWhenItIsThatRelease) {
  const Upload& next = uploadOf("1.0.0");
  const std::string dir = s.paths.codeRoot + "/" + next.release.record.name;
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"as staging leaves it", [] {}, ""},
      {"another executable identity",
       [&] {
         fs::testing::writeFile(dir + "/binary.json",
                                R"({"sha256":")" + std::string(64, 'e') + R"(","version":"1.0.0"})", 0600);
       },
       "existing staged release integrity failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.writeJournal({.formatVersion = 1, .current = s.bootstrap.record});
    std::filesystem::remove_all(dir);
    layStagedRelease(s.paths.codeRoot, next.release);
    c.damage();
    struct stat laid {};
    ASSERT_EQ(::stat(dir.c_str(), &laid), 0);
    const std::string before = journalBytes();
    SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, offer(next));
    EXPECT_EQ(errorText(answer.status), c.error);
    struct stat kept {};
    ASSERT_EQ(::stat(dir.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, laid.st_ino);
    if (!c.error.empty()) {
      EXPECT_EQ(journalBytes(), before);
      continue;
    }
    EXPECT_TRUE(answer.result.updated);
    EXPECT_EQ(journal().current, next.release.record);
  }
}

TEST_F(UpdateLab, AnArchiveSignedAgainReplacesAStagedReleaseOnlyWhileTheJournalDoesNotNameIt) {
  const Upload& next = uploadOf("1.0.0");
  updates::Release metadata = managerMetadata("1.0.0", next.archive, next.release.executable);
  metadata.info.modTime = "2026-12-02T10:00:00Z";
  managerwire::ManagerSoftwareUpdate resigned = offer(next);
  resigned.envelope = bytesOf(signedEnvelope(json::encode(metadata)));
  const std::string dir = s.paths.codeRoot + "/" + next.release.record.name;
  auto recorded = [&] { return fs::testing::slurp(dir + "/release.json"); };
  const std::string first(next.release.record.envelope.begin(), next.release.record.envelope.end());
  const std::string second(resigned.envelope.begin(), resigned.envelope.end());

  const SoftwareState plain{.formatVersion = 1, .current = s.bootstrap.record};
  SoftwareState rollback = plain;
  rollback.previous = next.release.record;
  SoftwareState pending = plain;
  pending.pending = SoftwareOperation{.requestId = std::string(kUpdateId),
                                      .digest = std::string(64, 'd'),
                                      .phase = "prepared",
                                      .before = s.bootstrap.record,
                                      .candidate = next.release.record,
                                      .health = healthOf(s.bootstrap.record)};
  for (const auto& [name, state] :
       {std::pair{"the rollback target", rollback}, {"a pending candidate", pending}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir);
    layStagedRelease(s.paths.codeRoot, next.release);
    EXPECT_EQ(errorText(s.updater.stage(Context::background(), resigned, state)),
              "existing staged release metadata differs");
    EXPECT_EQ(recorded(), first);
  }

  // Named by nothing: the update stages it anew and runs it.
  std::filesystem::remove_all(dir);
  layStagedRelease(s.paths.codeRoot, next.release);
  SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, resigned);
  ASSERT_TRUE(answer.status) << errorText(answer.status);
  EXPECT_TRUE(answer.result.updated);
  EXPECT_EQ(recorded(), second);
  EXPECT_EQ(journal().current.envelope, resigned.envelope);
}

TEST_F(UpdateLab, APreflightThatFailsEndsBeforeStopping) {
  const SoftwareHealth ready = healthOf(s.bootstrap.record);
  SoftwareHealth busy = ready;
  busy.state = "working";
  SoftwareHealth moved = ready;
  moved.buildId = "build-8";
  moved.state = "starting";
  struct Case {
    std::string name;
    std::deque<Result<SoftwareHealth>> inspections;
    std::string error;
    bool failFinish = false;
    // Short only where nothing but the limit ends the preflight: the others
    // end by the health they are given, however slow the host.
    std::chrono::milliseconds preflight = 2s;
  };
  const Error unreachable = Error::sentinel("socket unreachable");
  const std::vector<Case> cases = {
      {"working throughout", {ready, busy}, "context deadline exceeded", false, 150ms},
      {"another state", {ready, busy, moved}, "Manager/project state changed before software handover"},
      {"an inspection error",
       {ready, Result<SoftwareHealth>(fail(unreachable))},
       "Manager software handover inspection failed: socket unreachable"},
      {"a fence that stays",
       {ready, busy},
       "preflight failed (context deadline exceeded); software fence could not be cleared: disk gone",
       true,
       150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.updater.timings.preflight = c.preflight;
    s.writeJournal({.formatVersion = 1, .current = s.bootstrap.record});
    host->calls.clear();
    host->inspections = c.inspections;
    s.updater.write = nullptr;
    if (c.failFinish) {
      s.updater.write = [](std::string_view path, std::string_view doc, mode_t mode) -> Status {
        if (doc.find("\"pending\"") == std::string_view::npos) return fail("disk gone");
        fs::testing::writeFile(std::string(path), std::string(doc), mode);
        return ok();
      };
    }
    SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, offer(uploadOf("1.0.0")));
    EXPECT_EQ(errorText(answer.status), c.error);
    EXPECT_EQ(answer.result, SoftwareResult{});
    if (c.name == "an inspection error") {
      EXPECT_TRUE(is(answer.status.error(), unreachable));
    }
    for (const auto& call : host->calls) EXPECT_EQ(call.op, "Inspect");
    SoftwareState after = journal();
    if (c.failFinish) {
      ASSERT_TRUE(after.pending);
      EXPECT_EQ(after.pending->phase, "prepared");
      continue;
    }
    EXPECT_FALSE(after.pending);
    ASSERT_EQ(after.receipts.size(), 1u);
    EXPECT_EQ(after.receipts[0].failure, kAborted);
    EXPECT_EQ(after.receipts[0].result, (SoftwareResult{.health = ready}));
  }
}

TEST_F(UpdateLab, ACandidateThatCannotServeTheProjectLeavesTheServiceAlone) {
  // The running release answers the project's needs; the candidate's
  // self-test lists no project feature.
  const SignedManager running =
      signedManager("0.47.32", fs::testing::slurp(fakeProgram("zorv-fake-manager")) + "\nrunning\n");
  const std::string exe = s.install(running);
  fs::testing::writeFile(std::filesystem::path(exe).parent_path() / "fake-manager.scenario",
                         "version=0.47.32\nprojectFeatures=native-protocol-32-v1\n");
  s.writeJournal({.formatVersion = 1, .current = running.record});
  host->inspections = {healthOf(running.record)};
  s.updater.Config.nativeProtocols = std::vector<json::Int>{31, 32};
  managerwire::ManagerSoftwareUpdate in = offer(uploadOf("1.0.0"));
  in.expectedBinarySha256 = running.record.sha256;

  SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, in);
  ASSERT_FALSE(answer.status);
  auto op = findOperationError(answer.status.error());
  ASSERT_TRUE(op) << errorText(answer.status);
  EXPECT_EQ(op->code, "runtime_manager_upgrade_required");
  EXPECT_EQ(answer.result, SoftwareResult{});
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"Inspect", "Inspect"}));
  SoftwareState after = journal();
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.current, running.record);
  ASSERT_EQ(after.receipts.size(), 1u);
  EXPECT_EQ(after.receipts[0].failure,
            "Manager candidate incompatible with signed project requirements; original service unchanged");
}

}  // namespace
}  // namespace zorv::manager::testing
