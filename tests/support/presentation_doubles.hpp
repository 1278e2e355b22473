#pragma once

// Test-only: a supervisor double that also offers the presentation channel.
// Backend starts and stops go to the recording services; the backend's
// presentation state is a small model in memory, which keeps what it serves
// across a Manager's crash the way a running backend would. A start runs the
// real compiled start-up selection, so that the pointer and the served base
// are what a real start would leave.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/compiled/presentation_control.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

struct PresentationCall {
  std::string action;
  std::string release;
  // The presentation journal's phase and the pointer's bytes on disk when
  // the call came; empty when missing.
  std::string journalPhase;
  std::string pointer;
  Context ctx = Context::background();
  Status errAtCall;
  std::optional<Context::TimePoint> deadline;
  // When the call came, on the deadline's clock.
  Context::TimePoint at = std::chrono::steady_clock::now();
};

// What the backend serves and holds.
struct BackendModel {
  presentation::Base served;
  bool fenced = false;
  std::string operationId;
  // The base before the held change; rollback returns to it.
  presentation::Base before;
  // The presentation id of each release a candidate may name; not kept in
  // the model's file.
  std::map<std::string, std::string> presentationOf;
};

constexpr auto jsonFields(json::Tag<BackendModel>) {
  using json::field;
  using M = BackendModel;
  return json::record<M>("BackendModel", field("served", &M::served), field("fenced", &M::fenced),
                         field("operationId", &M::operationId), field("before", &M::before));
}

class PresentationBackendDouble final : public Services, public PresentationServices {
 public:
  PresentationBackendDouble(std::shared_ptr<RecordingServices> inner, Config config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  BackendModel model;
  std::vector<PresentationCall> calls;
  // Replaces the model's answer to an action when set; the model is handed
  // in as it stands, after the model acted on the call when `act` is true.
  struct Script {
    bool act = true;
    std::function<PresentationControlResult(BackendModel&, const PresentationChange&)> answer;
  };
  std::map<std::string, Script> scripts;
  // Runs at every presentation call before the answer, with the action.
  std::function<void(const std::string&)> onCall;
  // When set, the model is kept in this file beside the world, so that what
  // the backend holds outlives a Manager stopped in a forked child or put
  // back from a copy: read before and written after every call.
  std::string modelFile;

  void loadModel() {
    if (modelFile.empty() || !std::filesystem::exists(modelFile)) return;
    BackendModel kept;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(modelFile), kept));
    kept.presentationOf = model.presentationOf;
    model = kept;
  }
  void saveModel() const {
    if (!modelFile.empty()) fs::testing::writeFile(modelFile, json::encode(model));
  }

  static PresentationBackendStatus statusOf(const BackendModel& m) {
    return {.feature = "compiled-presentation-v1",
            .state = m.fenced ? "prepared" : "serving",
            .operationId = m.operationId,
            .engineId = "",
            .controlContractId = "",
            .supported = true,
            .fenced = m.fenced,
            .base = m.served,
            .nativeProtocol = 0,
            .webPresentationId = "",
            .fullActivationRequired = false,
            .busy = false};
  }

  Status Enable(const Context& ctx, const Release& release) override { return inner_->Enable(ctx, release); }
  Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release, StopProof proof) override {
    return inner_->FenceAndStop(ctx, release, proof);
  }
  Status Ready(const Context& ctx, const Release& release) override { return inner_->Ready(ctx, release); }
  Status StartFenced(const Context& ctx, const Release& release) override {
    const CompiledStartup startup = ZORV_TRY(prepareCompiledStartup(ctx, config_, release));
    ZORV_TRY(inner_->StartFenced(ctx, release));
    startedEnvironment = startup.environment;
    loadModel();
    model.fenced = false;
    if (startup.selection) model.served = startup.selection->base;
    saveModel();
    return ok();
  }
  std::vector<std::string> startedEnvironment;

  Status presentationOwner(const Context&, const Release& release) override {
    if (inner_->world().running != release.name) return fail("presentation backend owner differs");
    return ok();
  }

  PresentationControlResult PresentationControl(const Context& ctx, const Release& release,
                                                std::string_view action,
                                                const PresentationChange& change) override {
    const std::string name(action);
    calls.push_back({name, release.name, phaseOnDisk(), pointerOnDisk(), ctx, ctx.err(), ctx.deadline()});
    if (onCall) onCall(name);
    if (Status owner = presentationOwner(ctx, release); !owner) return {{}, owner};
    loadModel();
    auto script = scripts.find(name);
    if (script == scripts.end() || script->second.act) act(name, change);
    saveModel();
    if (script != scripts.end()) return script->second.answer(model, change);
    return {statusOf(model), ok()};
  }

  [[nodiscard]] std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.action);
    return out;
  }

 private:
  void act(const std::string& action, const PresentationChange& change) {
    if (action == "prepare" && !model.fenced && change.base == model.served) {
      model.fenced = true;
      model.operationId = change.operationId;
      model.before = model.served;
    } else if (action == "commit" && model.fenced && change.operationId == model.operationId) {
      model.fenced = false;
      model.served = {change.candidate.releaseId, model.presentationOf[change.candidate.releaseId],
                      model.served.generation + 1};
    } else if (action == "rollback" && change.operationId == model.operationId) {
      if (model.fenced || model.served != model.before) model.served = model.before;
      model.fenced = false;
    }
  }
  [[nodiscard]] std::string phaseOnDisk() const {
    const std::string path = presentationJournalPath(config_);
    if (!std::filesystem::exists(path)) return "";
    presentationJournal j;
    if (!json::decodeStrict(fs::testing::slurp(path), j)) return "unreadable";
    return j.phase;
  }
  [[nodiscard]] std::string pointerOnDisk() const {
    const std::string path = presentationPointerPath(config_);
    return std::filesystem::exists(path) ? fs::testing::slurp(path) : "";
  }

  std::shared_ptr<RecordingServices> inner_;
  Config config_;
};

// The neighbours of a Manager whose recover settles the presentation
// journal for real; every other slot records.
class SettlingNeighbours final : public ManagerNeighbours {
 public:
  explicit SettlingNeighbours(std::shared_ptr<RecordingNeighbours> inner) : inner_(std::move(inner)) {}
  Status reconcilePresentation(const Context& ctx, const Manager& manager) override {
    return manager::reconcilePresentation(ctx, manager);
  }
  Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager,
                                       const Release& release) override {
    return inner_->requirePreservedHistoryReader(ctx, manager, release);
  }
  Result<Release> validateCompiledReleaseForPurpose(const Context& ctx,
                                                    const CompiledReleaseCheck& check) override {
    return inner_->validateCompiledReleaseForPurpose(ctx, check);
  }
  Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) override {
    return inner_->checkReleaseRecovery(ctx, config, release);
  }
  manager::AutomaticBackupStatus AutomaticBackupStatus(const Manager& manager) override {
    return inner_->AutomaticBackupStatus(manager);
  }
  Status reserveCompiledTransfer(const Context& ctx, const Manager& manager, std::string_view transferId,
                                 bool newTransfer, std::string_view releaseName,
                                 const presentation::Manifest& graph) override {
    return inner_->reserveCompiledTransfer(ctx, manager, transferId, newTransfer, releaseName, graph);
  }

 private:
  std::shared_ptr<RecordingNeighbours> inner_;
};

}  // namespace zorv::manager::testing
