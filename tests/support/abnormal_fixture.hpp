#pragma once

// Test-only: a Manager over a private tree for the abnormal recovery and its
// plan. Start, readiness, admission and stop go to the switch's recording
// services; the abnormal-owner operations are recorded in the same log
// (where a test can fail them) and then run by a real supervisor over the
// same state root. Release A is active, and the ownership record names a
// backend of A whose process has vanished.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager::testing {

class AbnormalServices final : public Services,
                               public abnormalRecoveryServices,
                               public abnormalRecoveryPlanner {
 public:
  AbnormalServices(std::shared_ptr<CallLog> log, std::shared_ptr<RecordingServices> services,
                   std::shared_ptr<ProcessServices> supervisor)
      : log_(std::move(log)), services_(std::move(services)), supervisor_(std::move(supervisor)) {}

  // Replaces the supervisor's plan when set.
  std::optional<Result<abnormalOwnerPlan>> planAnswer;

  Status Enable(const Context& ctx, const Release& release) override {
    return services_->Enable(ctx, release);
  }
  Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release, StopProof proof) override {
    return services_->FenceAndStop(ctx, release, proof);
  }
  Status Ready(const Context& ctx, const Release& release) override { return services_->Ready(ctx, release); }
  Status StartFenced(const Context& ctx, const Release& release) override {
    return services_->StartFenced(ctx, release);
  }
  Result<abnormalOwner> inspectAbnormalOwner(const Context& ctx, const Release& release,
                                             const managerwire::AbnormalRecovery& confirmation,
                                             const AbnormalRecoveryReceipt* receipt) override {
    ZORV_TRY(log_->record(ctx, "inspectAbnormalOwner", release.name));
    return supervisor_->inspectAbnormalOwner(ctx, release, confirmation, receipt);
  }
  Status retireAbnormalOwner(const Context& ctx, const Release& release,
                             const managerwire::AbnormalRecovery& confirmation, const abnormalOwner& owner,
                             std::string_view backupDir) override {
    ZORV_TRY(log_->record(ctx, "retireAbnormalOwner", release.name));
    return supervisor_->retireAbnormalOwner(ctx, release, confirmation, owner, backupDir);
  }
  Result<abnormalOwnerPlan> planAbnormalOwner(const Context& ctx, const Release& release,
                                              std::string_view journalOperationId,
                                              const AbnormalRecoveryReceipt* receipt) override {
    ZORV_TRY(log_->record(ctx, "planAbnormalOwner", release.name));
    if (planAnswer) return *planAnswer;
    return supervisor_->planAbnormalOwner(ctx, release, journalOperationId, receipt);
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<RecordingServices> services_;
  std::shared_ptr<ProcessServices> supervisor_;
};

// Every entry beneath a root: its mode, and the bytes of a file or the
// target of a link.
inline std::map<std::string, std::string> treeState(const std::string& root) {
  std::map<std::string, std::string> out;
  namespace sfs = std::filesystem;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    std::string entry = std::to_string(fileMode(path)) + " ";
    if (e.is_symlink()) {
      entry += "-> " + sfs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      entry += fs::testing::slurp(path);
    }
    out[path.substr(root.size())] = entry;
  }
  return out;
}

class AbnormalFixture : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    a = layManagedRelease(config, signer, {.buildId = "a"});
    JournalResult activated = m.Activate(Context::background(), a.name);
    ASSERT_TRUE(activated.status) << activated.status.error().text();
    operationId = activated.journal.operationId;
    // The abnormal end: nothing runs any more.
    services->setWorld({});
    record.releaseName = a.name;
    record.buildId = "a";
    record.projectId = config.identity.projectId;
    record.processId = vanishedPid();
    record.port = 8631;
    record.secret = std::string(64, 'k');
    record.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
    writeRecord(record);
    confirmation = {.journalOperationId = operationId,
                    .processRecordSha256 = sha256Hex(recordBytes),
                    .buildId = "a",
                    .hostBootId = hostBootId(),
                    .confirmPlantSafe = true,
                    .acknowledgeUnconfirmedClosure = true};
    rebuild();
    log->calls.clear();
  }

  // A new Manager and supervisor over the same roots, as after a restart.
  void rebuild() {
    auto made = NewProcessServices(config, {});
    ASSERT_TRUE(made) << made.error().text();
    supervisor = *made;
    abnormal = std::make_shared<AbnormalServices>(log, services, supervisor);
    m = build(state);
    m.services = abnormal;
  }

  void writeRecord(const ProcessRecord& r) {
    recordBytes = json::encode(r, true) + "\n";
    fs::testing::writeFile(recordPath(config), recordBytes, 0600);
  }
  [[nodiscard]] std::string backupDir(const std::string& requestId) const {
    return config.stateRoot + "/backups/abnormal-" + requestId;
  }
  [[nodiscard]] std::string backupFile(const std::string& requestId, const std::string& name) const {
    return backupDir(requestId) + "/" + name;
  }
  [[nodiscard]] std::optional<AbnormalRecoveryReceipt> receiptFile(const std::string& requestId) const {
    std::string bytes = fs::testing::slurp(backupFile(requestId, "receipt.json"));
    if (bytes.empty()) return std::nullopt;
    AbnormalRecoveryReceipt r;
    EXPECT_TRUE(json::decodeStrict(bytes, r)) << bytes;
    return r;
  }
  // The state and release roots, the activation lock left out.
  [[nodiscard]] std::map<std::string, std::string> roots() const {
    std::map<std::string, std::string> out = treeState(config.stateRoot);
    out.erase("/data/activation.lock");
    for (auto& [path, entry] : treeState(config.releaseRoot)) out["releases" + path] = entry;
    return out;
  }

  ManagedRelease a;
  std::string operationId;
  ProcessRecord record;
  std::string recordBytes;
  managerwire::AbnormalRecovery confirmation;
  std::shared_ptr<ProcessServices> supervisor;
  std::shared_ptr<AbnormalServices> abnormal;
};

}  // namespace zorv::manager::testing
