#pragma once

// Test-only: recording doubles of what the Manager's switch talks to. Each
// records its calls with their contexts and can fail any of them. The world
// they act on (which backend runs, whether it is admitted, the Runtime's
// data and its snapshots) lives in files under a directory of the test's
// choosing, so that a forked child's effects are seen by the parent and a
// fault hook limited to the Manager's roots never counts them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/database/sql.hpp"
#include "core/database/sqlite.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

struct CallRecord {
  std::string name;
  // The release the call was about; empty for none.
  std::string release;
  // The activation journal's phase on disk when the call came; empty when
  // no journal path was given or the file is missing.
  std::string phaseOnDisk;
  Context ctx = Context::background();
  // The context's verdict when the call came.
  Status errAtCall;
};

// The calls of every double of one test, in order, and the failures chosen.
class CallLog {
 public:
  std::string journalPath;
  std::vector<CallRecord> calls;
  // The call of that name fails with the error (every time).
  std::map<std::string, Error> failures;
  // The next call of that name fails with the error, the later ones pass.
  std::map<std::string, Error> failOnce;
  std::function<void(const std::string&)> onCall;

  Status record(const Context& ctx, const std::string& name, const std::string& release) {
    std::string phase;
    if (!journalPath.empty() && std::filesystem::exists(journalPath)) {
      std::string text = fs::testing::slurp(journalPath);
      auto at = text.find("\"phase\": \"");
      if (at != std::string::npos) {
        at += 10;
        phase = text.substr(at, text.find('"', at) - at);
      }
    }
    calls.push_back({name, release, phase, ctx, ctx.err()});
    if (onCall) onCall(name);
    auto f = failures.find(name);
    if (f != failures.end()) return fail(f->second);
    if (auto once = failOnce.find(name); once != failOnce.end()) {
      Error err = once->second;
      failOnce.erase(once);
      return fail(err);
    }
    return ok();
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
  [[nodiscard]] std::vector<std::string> namesWithPhases() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name + ":" + c.phaseOnDisk);
    return out;
  }
};

// What runs: the release whose backend runs (empty for none) and whether it
// was admitted, kept in one small file.
struct World {
  std::string running;
  bool admitted = false;
};

constexpr auto jsonFields(json::Tag<World>) {
  using json::field;
  return json::record<World>("World", field("running", &World::running), field("admitted", &World::admitted));
}

class RecordingServices final : public Services {
 public:
  RecordingServices(std::shared_ptr<CallLog> log, std::string worldFile)
      : log_(std::move(log)), worldFile_(std::move(worldFile)) {}

  // When set, FenceAndStop returns it instead of full evidence.
  std::optional<StopEvidence> evidence;

  [[nodiscard]] World world() const {
    World w;
    std::string text = fs::testing::slurp(worldFile_);
    if (!text.empty()) {
      EXPECT_TRUE(json::decodeStrict(text, w)) << text;
    }
    return w;
  }
  void setWorld(const World& w) const { fs::testing::writeFile(worldFile_, json::encode(w)); }

  Status Enable(const Context& ctx, const Release& release) override {
    ZORV_TRY(log_->record(ctx, "Enable", release.name));
    World w = world();
    w.admitted = true;
    setWorld(w);
    return ok();
  }
  Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release, StopProof) override {
    const std::string name = release != nullptr ? release->name : "";
    ZORV_TRY(log_->record(ctx, "FenceAndStop", name));
    World w = world();
    if (w.running == name || name.empty()) w = {};
    setWorld(w);
    if (evidence) return *evidence;
    return StopEvidence{.release = name,
                        .commandsReleased = true,
                        .sessionsClosed = true,
                        .externalOwnersExited = true,
                        .backendStopped = w.running.empty()};
  }
  Status Ready(const Context& ctx, const Release& release) override {
    return log_->record(ctx, "Ready", release.name);
  }
  Status StartFenced(const Context& ctx, const Release& release) override {
    ZORV_TRY(log_->record(ctx, "StartFenced", release.name));
    setWorld({.running = release.name, .admitted = false});
    return ok();
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string worldFile_;
};

// The plain state controller: the Runtime's data is one file, a snapshot a
// copy of it; the replace-mode needs are an SQLite archive and two lock
// files, all under `dir`.
class RecordingState final : public PlainStateController {
 public:
  RecordingState(std::shared_ptr<CallLog> log, std::string dir, Config config)
      : log_(std::move(log)), dir_(std::move(dir)), config_(std::move(config)) {
    std::filesystem::create_directories(dir_ + "/snapshots");
    if (!std::filesystem::exists(dataFile())) fs::testing::writeFile(dataFile(), "data-0");
  }

  // Prepare writes to the data when set.
  bool prepareChanges = false;
  // Snapshot returns this instead of the snapshot it took.
  std::optional<manager::Snapshot> snapshotResult;
  BackendEnvironment environment;
  // What replace mode's catalog replacement saw.
  std::optional<runtimecatalog::Catalog> replacedWith;
  // The database handed out last, to see whether it was closed.
  std::optional<database::DB> lastDB;

  [[nodiscard]] std::string dataFile() const { return dir_ + "/data"; }
  [[nodiscard]] std::string data() const { return fs::testing::slurp(dataFile()); }
  [[nodiscard]] std::string archivePath() const { return dir_ + "/archive.sqlite"; }

  PrepareResult Prepare(const Context& ctx, const Release*, const Release& candidate,
                        const manager::Snapshot&) override {
    if (auto st = log_->record(ctx, "Prepare", candidate.name); !st) return {prepareChanges, st};
    if (prepareChanges) fs::testing::writeFile(dataFile(), "prepared-for-" + candidate.name);
    return {prepareChanges, ok()};
  }
  Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override {
    ZORV_TRY(log_->record(ctx, "Restore", snapshot.id));
    std::string saved = dir_ + "/snapshots/" + snapshot.id;
    if (!std::filesystem::exists(saved)) return fail("no such snapshot: " + snapshot.id);
    fs::testing::writeFile(dataFile(), fs::testing::slurp(saved));
    restored.push_back(snapshot.id);
    return ok();
  }
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override {
    ZORV_TRY(log_->record(ctx, "Snapshot", current != nullptr ? current->name : ""));
    std::string bytes = data();
    std::string id = "snap-" + std::to_string(count() + 1);
    fs::testing::writeFile(dir_ + "/snapshots/" + id, bytes);
    if (snapshotResult) return *snapshotResult;
    return manager::Snapshot{
        .id = id, .sha256 = encoding::hexEncode(crypto::sha256(bytes)), .schemaVersion = 1};
  }
  Status ValidateChange(const Context& ctx, const Release*, const Release& candidate) override {
    return log_->record(ctx, "ValidateChange", candidate.name);
  }
  // Saved like Snapshot's copies, under UUID names as real backups have.
  Result<manager::Snapshot> SnapshotLive(const Context& ctx, const Release* current) override {
    ZORV_TRY(log_->record(ctx, "SnapshotLive", current != nullptr ? current->name : ""));
    if (blockSnapshotLive) {
      Status ended = untilDone(ctx);
      if (afterUnblocked) afterUnblocked();
      ZORV_TRY(ended);
    }
    std::string bytes = data();
    std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", count() + 1);
    fs::testing::writeFile(dir_ + "/snapshots/" + id, bytes);
    return manager::Snapshot{
        .id = id, .sha256 = encoding::hexEncode(crypto::sha256(bytes)), .schemaVersion = 1};
  }
  PruneResult Prune(const Context& ctx) override {
    if (Status st = log_->record(ctx, "Prune", ""); !st) return {.removed = {}, .status = st};
    if (blockPrune) return {.removed = {}, .status = untilDone(ctx)};
    return {.removed = pruned, .status = ok()};
  }

  // SnapshotLive or Prune waits until its context ends, and fails with the
  // context's error; one never cancelled fails after 10 s instead of hanging.
  bool blockSnapshotLive = false;
  bool blockPrune = false;
  // Runs in the blocked SnapshotLive once its context has ended.
  std::function<void()> afterUnblocked;
  // What a passing Prune reports removed.
  std::vector<std::string> pruned;

  [[nodiscard]] const BackendEnvironment& privateEnvironment() const override { return environment; }
  [[nodiscard]] const Config& config() const override { return config_; }
  [[nodiscard]] time::Instant now() const override { return time::Instant::fromUnix(1765706400); }
  // Whom the data tree is given back to; none by default.
  BackendAccount account;
  [[nodiscard]] BackendAccount backendAccount() const override { return account; }
  Status RecoverBackupWorkspace() override {
    return log_->record(Context::background(), "RecoverBackupWorkspace", "");
  }
  Result<std::function<void()>> operationLock() override { return lock("operationLock", "/operation.lock"); }
  Result<std::function<void()>> ownerLock() override { return lock("ownerLock", "/owner.lock"); }
  Status stateRestoreComplete() override {
    return log_->record(Context::background(), "stateRestoreComplete", "");
  }
  Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& env) override {
    ZORV_TRY(log_->record(ctx, "openStateDatabase", ""));
    seenEnvironment = env;
    auto db = ZORV_TRY(database::OpenSQLite(archivePath(), false));
    lastDB = db;
    return db;
  }
  Status ReplaceRuntimeProject(const Context& ctx, database::DB&, std::string_view panelId, time::Instant,
                               const runtimecatalog::Catalog& catalog) override {
    ZORV_TRY(log_->record(ctx, "ReplaceRuntimeProject", std::string(panelId)));
    replacedWith = catalog;
    return ok();
  }

  std::vector<std::string> restored;
  BackendEnvironment seenEnvironment;

 private:
  static Status untilDone(const Context& ctx) {
    ZORV_TRY(ctx.sleepFor(std::chrono::seconds(10)));
    return fail("blocked call was never cancelled");
  }
  [[nodiscard]] int count() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ + "/snapshots")) ++n;
    return n;
  }
  Result<std::function<void()>> lock(const std::string& name, const std::string& file) {
    ZORV_TRY(log_->record(Context::background(), name, ""));
    auto held = std::make_shared<fs::File>(ZORV_TRY(lockfile::CreateLockFile(dir_ + file)));
    auto log = log_;
    return std::function<void()>([log, held, name, this] {
      const bool dbOpen = lastDB && lastDB->openCount() > 0;
      log->calls.push_back(
          {"release " + name + (dbOpen ? " (database open)" : ""), "", "", Context::background(), ok()});
      (void)held->close();
    });
  }

  std::shared_ptr<CallLog> log_;
  std::string dir_;
  Config config_;
};

// The neighbours: every slot records and passes; the compiled validator
// accepts a format 5 release as the common checks handed it.
class RecordingNeighbours final : public ManagerNeighbours {
 public:
  explicit RecordingNeighbours(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // The arguments of the last compiled validation.
  struct CompiledSeen {
    std::string name;
    std::string manifestBytes;
    SigningKeys keys;
    bool trust = false;
    std::string releaseRoot;
    Manifest manifest;
    std::optional<releaseValidationPurpose> purpose;
  };
  std::optional<CompiledSeen> compiledSeen;
  // Replaces the compiled validator's answer when set.
  std::optional<Result<Release>> compiledAnswer;
  // What the automatic backup reports.
  manager::AutomaticBackupStatus backupStatus = unreadableBackupSchedule();

  Status reconcilePresentation(const Context& ctx, const Manager&) override {
    return log_->record(ctx, "reconcilePresentation", "");
  }
  Status requirePreservedHistoryReader(const Context& ctx, const Manager&, const Release& release) override {
    return log_->record(ctx, "requirePreservedHistoryReader", release.name);
  }
  Result<Release> validateCompiledReleaseForPurpose(const Context& ctx,
                                                    const CompiledReleaseCheck& check) override {
    ZORV_TRY(log_->record(ctx, "validateCompiledReleaseForPurpose", std::string(check.name)));
    compiledSeen = CompiledSeen{.name = std::string(check.name),
                                .manifestBytes = std::string(check.manifestBytes),
                                .keys = check.keys,
                                .trust = static_cast<bool>(check.trust),
                                .releaseRoot = check.config.releaseRoot,
                                .manifest = check.manifest,
                                .purpose = check.purpose};
    if (compiledAnswer) return *compiledAnswer;
    return Release{.name = std::string(check.name),
                   .manifest = check.manifest,
                   .manifestSha256 = manifestDigest(check.manifestBytes)};
  }
  Status reserveCompiledTransfer(const Context& ctx, const Manager&, std::string_view transferId,
                                 bool newTransfer, std::string_view releaseName,
                                 const presentation::Manifest&) override {
    return log_->record(
        ctx, "reserveCompiledTransfer",
        std::string(transferId) + (newTransfer ? " new " : " staging ") + std::string(releaseName));
  }
  Status checkReleaseRecovery(const Context& ctx, const Config&, const Release& release) override {
    return log_->record(ctx, "checkReleaseRecovery", release.name);
  }
  manager::AutomaticBackupStatus AutomaticBackupStatus(const Manager&) override { return backupStatus; }

 private:
  std::shared_ptr<CallLog> log_;
};

// A state controller that wraps another, as the install's credential
// wrapper does.
struct ForwardingState final : StateController {
  explicit ForwardingState(std::shared_ptr<StateController> i) : inner(std::move(i)) {}
  PrepareResult Prepare(const Context& ctx, const Release* cur, const Release& cand,
                        const manager::Snapshot& snap) override {
    return inner->Prepare(ctx, cur, cand, snap);
  }
  Status Restore(const Context& ctx, const manager::Snapshot& snap) override {
    return inner->Restore(ctx, snap);
  }
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* cur) override {
    return inner->Snapshot(ctx, cur);
  }
  Status ValidateChange(const Context& ctx, const Release* cur, const Release& cand) override {
    return inner->ValidateChange(ctx, cur, cand);
  }
  std::shared_ptr<StateController> inner;
};

}  // namespace zorv::manager::testing
