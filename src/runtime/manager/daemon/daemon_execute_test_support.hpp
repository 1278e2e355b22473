/*
 * Test support for the daemon's execute path: a recording double of CommandOwners, helpers that
 * build control requests, and a fixture that installs the double. A test builds a request with
 * request() and withMember() and passes it to ExecuteTest::execute, which runs daemon->execute.
 * The daemon calls the owners, and each call is logged as a string in calls_; mutating calls are
 * also appended to runsFile. The test then checks calls(), published() and receiptExists(). The
 * fixture and daemon share the one owners object, and blockOn, entered and release must be set
 * before the call they block.
 */
#pragma once

// Test-only: the daemon's dispatcher over recording command owners, and the
// requests its tests send.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/daemon/daemon_test_support.hpp"
#include "runtime/manager/software/software.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing::execute {

// Request id of every request() and the default id receiptExists() checks; kOtherId fills the
// journal, boot and task ids so they differ from it.
inline const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kOtherId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Used as the install digest, the expected signing revision, and the revision signingTrustStatus
// returns, so those values match one another.
inline const std::string kHex = std::string(64, 'a');
inline const Identity kScope{"plant1", "line1"};

// The owners' double: records each call with its arguments and can fail,
// block or answer any of them.
class RecordingOwners final : public CommandOwners {
 public:
  // Returns a copy taken under the lock, so a test can read it while a daemon thread is still
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Every call of that name fails with the error.
  std::map<std::string, Error> failures;
  // Only the next call of that name fails.
  std::map<std::string, Error> failOnce;
  // A call of this name signals `entered` and waits for `release` (10 s at
  // most).
  std::string blockOn;
  // entered can be set only once, so blockOn should name a call made once per test, and release
  // must be assigned before that call.
  std::promise<void> entered;
  std::shared_future<void> release;
  // Each mutating owner call adds a line here when set: a forked child's
  // runs are seen by the parent.
  std::string runsFile;

  // The three statuses differ in state or processId (42 against 43), so a response shows whether
  // Observe, Boot or Stop produced it.
  BootStatus observed{.state = "active", .releaseName = "r1", .buildId = "b1", .processId = 42};
  BootStatus booted{.state = "active", .releaseName = "r1", .buildId = "b1", .processId = 43};
  BootStatus stopped{.state = "stopped", .releaseName = "r1", .buildId = "b1"};
  // Returned unchanged by softwarePending once its record succeeds.
  Result<bool> pending = false;
  // Copied into both the V2 and V3 catalogs.
  std::string catalogPlatform = "linux-amd64";
  // The context of every Stop call, recorded before the call may block.
  std::vector<Context> stopContexts;

  // Logs e.g. "requireProjectScope plant1/line1" for kScope; the status comes only from record().
  zorv::Status requireProjectScope(const Manager&, const Identity& s) override {
    return record("requireProjectScope " + ids(s));
  }
  zorv::Status requireControlScope(const Manager&, const Identity& s, std::string_view command) override {
    return record("requireControlScope " + ids(s) + " " + std::string(command));
  }
  Result<bool> softwarePending(const Config&) override {
    ZORV_TRY(record("softwarePending"));
    return pending;
  }
  Result<BootStatus> Observe(const Context&, const Manager&) override {
    ZORV_TRY(record("Observe"));
    return observed;
  }
  // projectId is set only when record succeeds, so a failed call returns an empty deployment.
  DeploymentResult ProjectDeployment(const Manager&) override {
    DeploymentResult r;
    r.status = record("ProjectDeployment");
    if (r.status) r.deployment.projectId = "plant1";
    return r;
  }
  Result<managerwire::SigningTrustStatus> signingTrustStatus(const Config&) override {
    ZORV_TRY(record("signingTrustStatus"));
    managerwire::SigningTrustStatus s;
    s.revision = kHex;
    return s;
  }
  Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context&, const Manager&, const Identity& s,
                                                       std::string_view requestId) override {
    ZORV_TRY(record("RuntimeEndpoint " + ids(s) + " " + std::string(requestId)));
    managerwire::RuntimeEndpoint e;
    e.port = 8443;
    return e;
  }
  // The status of record is dropped: a listed failure is logged but the plan is still
  // "not-required"; blockOn still blocks here.
  managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Context&, const Manager&) override {
    (void)record("AbnormalRecoveryPlan");
    managerwire::AbnormalRecoveryPlan p;
    p.state = "not-required";
    return p;
  }
  // The catalog is filled even when the status is a failure.
  CatalogResult<managerwire::ProjectFeatureCatalogV2> ProjectFeatureCatalog(
      const Context&, std::string_view version) override {
    CatalogResult<managerwire::ProjectFeatureCatalogV2> r;
    r.status = record("ProjectFeatureCatalog " + std::string(version));
    r.catalog.catalogVersion = 2;
    r.catalog.platform = catalogPlatform;
    return r;
  }
  CatalogResult<managerwire::ProjectFeatureCatalogV3> ProjectFeatureCatalogV3(
      const Context&, std::string_view version) override {
    CatalogResult<managerwire::ProjectFeatureCatalogV3> r;
    r.status = record("ProjectFeatureCatalogV3 " + std::string(version));
    r.catalog.catalogVersion = 3;
    r.catalog.platform = catalogPlatform;
    return r;
  }
  // The context is stored in its own lock scope before run(), because record() locks the same
  // non-recursive mutex and a Stop held by blockOn must already be visible.
  Result<BootStatus> Stop(const Context& ctx, const Manager&) override {
    {
      std::lock_guard lock(mu_);
      stopContexts.push_back(ctx);
    }
    // Mutating owner calls go through run() so they also reach runsFile; queries only use
    // record().
    ZORV_TRY(run("Stop"));
    return stopped;
  }
  Result<BootStatus> Boot(const Context&, const Manager&) override {
    ZORV_TRY(run("Boot"));
    return booted;
  }
  Result<Release> StageProjectInbox(const Context&, const Manager&, const Identity& s,
                                    const managerwire::ManagerInstall& install) override {
    ZORV_TRY(run("StageProjectInbox " + ids(s) + " " + install.package));
    Release r;
    // Same release name that withMember puts in activate and initialize-runtime requests.
    r.name = "b1-0123456789abcdef";
    r.manifest.buildId = "b1";
    r.manifest.target = "linux-amd64";
    r.manifest.runtime.emplace();
    r.manifest.runtime->storageProvider = "sqlite";
    r.manifest.runtime->schemaVersion = 1;
    r.manifestSha256 = std::string(64, 'c');
    return r;
  }
  zorv::Status InstallProject(const Context&, const Manager&, const Identity& s,
                              const managerwire::ManagerInstall& install) override {
    return run("InstallProject " + ids(s) + " " + install.package);
  }
  JournalResult Activate(const Context&, const Manager&, std::string_view name) override {
    return {.journal = {}, .status = run("Activate " + std::string(name))};
  }
  JournalResult Rollback(const Context&, const Manager&) override {
    return {.journal = {}, .status = run("Rollback")};
  }
  JournalResult Recover(const Context&, const Manager&) override {
    return {.journal = {}, .status = run("Recover")};
  }
  PruneResult Prune(const Context&, PlainStateController&) override {
    // The removed list is returned even when Prune fails.
    return {.removed = {"backup-1", "backup-2"}, .status = run("Prune")};
  }
  PresentationResult Presentation(const Context&, const Manager&, std::string_view requestId,
                                  const Identity& s,
                                  const managerwire::PresentationRequest& request) override {
    PresentationStatus status;
    status.phase = "ready";
    return {.presentation = status,
            .status = run("Presentation " + std::string(requestId) + " " + ids(s) + " " + request.action)};
  }
  Result<managerwire::SigningTrustStatus> addSigningKey(const Manager&,
                                                        const managerwire::ManagerSigningTrust& r) override {
    ZORV_TRY(run("addSigningKey " + r.keyId));
    managerwire::SigningTrustStatus s;
    s.revision = std::string(64, 'b');
    return s;
  }
  JournalResult recoverAbnormal(const Context&, const Manager&, std::string_view requestId, bool keepReceipt,
                                const managerwire::AbnormalRecovery& a) override {
    // Logs e.g. "recoverAbnormal <requestId> keep=true b1".
    return {.journal = {},
            .status = run("recoverAbnormal " + std::string(requestId) +
                          " keep=" + (keepReceipt ? "true" : "false") + " " + a.buildId)};
  }
  Result<managerwire::InitializationStatus> InitializeRuntime(
      const Context&, const Manager&, const managerwire::ManagerInitialization& r) override {
    ZORV_TRY(run("InitializeRuntime " + r.action + " " + r.releaseName));
    managerwire::InitializationStatus s;
    s.releaseName = r.releaseName;
    return s;
  }

 private:
  // kScope gives "plant1/line1".
  static std::string ids(const Identity& s) { return s.projectId + "/" + s.profileId; }
  zorv::Status run(const std::string& call) {
    // Opened in append mode for each call, and before record() may block or fail, so a failing run
    // still leaves its line and a child's lines add to the parent's.
    if (!runsFile.empty()) std::ofstream(runsFile, std::ios::app) << call << "\n";
    return record(call);
  }
  zorv::Status record(const std::string& call) {
    // The key for blockOn, failures and failOnce is the text before the first space:
    // "StageProjectInbox plant1/line1 pkg-…" gives "StageProjectInbox"; with no space, npos makes
    // substr take the whole string, as for "Stop".
    const std::string name = call.substr(0, call.find(' '));
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    // The call is logged before it blocks, and failures are checked only after release. A missed
    // release fails the test by EXPECT but lets the call go on.
    if (name == blockOn) {
      entered.set_value();
      EXPECT_EQ(release.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << call << " was never released";
    }
    // failures wins over failOnce for the same name, and then the failOnce entry is left in place.
    if (auto f = failures.find(name); f != failures.end()) return zorv::fail(f->second);
    if (auto f = failOnce.find(name); f != failOnce.end()) {
      // Copied before erase, which invalidates f.
      Error err = f->second;
      failOnce.erase(f);
      return zorv::fail(err);
    }
    return ok();
  }
  // Guards calls_ and stopContexts.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Every request carries kId; scope is absent unless given.
inline ControlRequest request(std::string command, std::optional<Identity> scope = std::nullopt) {
  return ControlRequest{.requestId = kId, .command = std::move(command), .scope = std::move(scope)};
}

inline managerwire::ManagerInstall install() {
  managerwire::ManagerInstall i;
  i.package = "pkg-" + kHex + ".zorvpkg";
  i.sha256 = kHex;
  i.buildId = "b1";
  return i;
}

// Adds the member each command needs; an unknown command comes back unchanged.
inline ControlRequest withMember(ControlRequest r) {
  const std::string& c = r.command;
  if (c == "stage" || c == "install") r.install = install();
  if (c == "activate") r.release = "b1-0123456789abcdef";
  if (c == "presentation") {
    r.presentation.emplace();
    r.presentation->action = "status";
  }
  if (c == "signing-trust") {
    r.signingTrust.emplace();
    r.signingTrust->action = "add";
    r.signingTrust->publicKey = testing::ed25519Pem();
    // Fingerprint is the hex SHA-256 of the PEM, and keyId is its first 24 characters.
    r.signingTrust->fingerprint = encoding::hexEncode(crypto::sha256(r.signingTrust->publicKey));
    r.signingTrust->keyId = r.signingTrust->fingerprint.substr(0, 24);
    r.signingTrust->expectedRevision = kHex;
    r.signingTrust->confirmed = true;
  }
  // A test alias: the command is renamed to "signing-trust" with action "status".
  if (c == "signing-trust-status") {
    r.command = "signing-trust";
    r.signingTrust.emplace();
    r.signingTrust->action = "status";
  }
  if (c == "recover-abnormal") {
    r.abnormalRecovery.emplace();
    r.abnormalRecovery->journalOperationId = kOtherId;
    r.abnormalRecovery->processRecordSha256 = kHex;
    r.abnormalRecovery->buildId = "b1";
    r.abnormalRecovery->hostBootId = kOtherId;
    r.abnormalRecovery->confirmPlantSafe = true;
    r.abnormalRecovery->acknowledgeUnconfirmedClosure = true;
  }
  if (c == "initialize-runtime") {
    r.initialization.emplace();
    r.initialization->action = "status";
    r.initialization->releaseName = "b1-0123456789abcdef";
    r.initialization->buildId = "b1";
    r.initialization->manifestSha256 = kHex;
  }
  if (c == "software-task-status") r.taskId = kOtherId;
  if (c == "software-update") {
    r.software.emplace();
    r.software->sha256 = std::string(64, 'b');
    // The package name embeds its own sha256, e.g. "update-bbb…b.zip".
    r.software->package = "update-" + r.software->sha256 + ".zip";
    r.software->expectedBinarySha256 = std::string(64, 'c');
    const std::string envelope = R"({"payload":"e30=","signature":""})";
    r.software->envelope.assign(envelope.begin(), envelope.end());
  }
  if (c == "software-refresh-recovery") r.recovery = managerwire::ManagerRecoveryRefresh{kHex, ""};
  return r;
}

class ExecuteTest : public testing::DaemonFixture {
 protected:
  // Runs after DaemonFixture::SetUp so daemon exists, then swaps in the double, creates the data
  // directory under stateRoot, sets the starting status, and clears events so published() lists
  // only what the test's execute calls produce.
  void SetUp() override {
    DaemonFixture::SetUp();
    owners = std::make_shared<RecordingOwners>();
    daemon->commands = owners;
    std::filesystem::create_directories(daemon->Manager.config.stateRoot + "/data");
    daemon->set(before);
    events.clear();
  }
  // Runs each request with a background context.
  ControlResponse execute(const ControlRequest& r) { return daemon->execute(Context::background(), r); }
  bool receiptExists(const std::string& id = kId) {
    return std::filesystem::exists(controlReceiptPath(daemon->Manager.config, id));
  }
  // Joins state and message with a space, or gives the state alone when the message is empty, e.g.
  // "active".
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.state + (e.message.empty() ? "" : " " + e.message));
    return out;
  }

  // Differs from every status the owners return, so a test can tell whether the daemon's status
  // changed.
  const BootStatus before{.state = "fenced", .releaseName = "r0", .buildId = "b0", .processId = 7};
  std::shared_ptr<RecordingOwners> owners;
};

}  // namespace zorv::manager::testing::execute
