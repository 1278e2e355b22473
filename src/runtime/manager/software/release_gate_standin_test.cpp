// The release gate as the Manager's own operations meet it: a production
// enrollment whose activation, fenced start, boot and abnormal recovery run
// the real supervisor over the stand-in backend, and whose gate builds its
// updater over the software host double.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/forwarding_process_neighbours.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/payload_builder.hpp"
#include "tests/support/standin_neighbours.hpp"

namespace zorv::manager {
namespace {

constexpr std::string_view kBootstrapFeature = "recovery-bootstrap-v1";
const std::string kExternal = "native compatibility recovery must finish before external project activation";
constexpr auto kCallLimit = std::chrono::seconds(60);

// The gate's updater for an enrollment: the fixture's, on that enrollment.
using GateFactory = std::function<Result<std::shared_ptr<SoftwareUpdater>>(const Config&)>;

// The Manager's neighbours with the production gate; every other slot is
// the recording double's.
class GatedNeighbours final : public ManagerNeighbours {
 public:
  GatedNeighbours(std::shared_ptr<testing::RecordingNeighbours> rest, GateFactory build)
      : rest_(std::move(rest)), build_(std::move(build)) {}
  Status reconcilePresentation(const Context& ctx, const Manager& m) override {
    return rest_->reconcilePresentation(ctx, m);
  }
  Status requirePreservedHistoryReader(const Context& ctx, const Manager& m, const Release& r) override {
    return rest_->requirePreservedHistoryReader(ctx, m, r);
  }
  Result<Release> validateCompiledReleaseForPurpose(const Context& ctx,
                                                    const CompiledReleaseCheck& check) override {
    return rest_->validateCompiledReleaseForPurpose(ctx, check);
  }
  Status reserveCompiledTransfer(const Context& ctx, const Manager& m, std::string_view id, bool isNew,
                                 std::string_view name, const presentation::Manifest& graph) override {
    return rest_->reserveCompiledTransfer(ctx, m, id, isNew, name, graph);
  }
  Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) override {
    return checkReleaseRecoveryWith(ctx, config, release, build_);
  }
  manager::AutomaticBackupStatus AutomaticBackupStatus(const Manager& m) override {
    return rest_->AutomaticBackupStatus(m);
  }

 private:
  std::shared_ptr<testing::RecordingNeighbours> rest_;
  GateFactory build_;
};

// The supervisor's neighbours of the stand-in backend, with the production
// gate.
class GatedProcessNeighbours final : public testing::ForwardingProcessNeighbours {
 public:
  GatedProcessNeighbours(std::shared_ptr<testing::StandInNeighbours> rest, GateFactory build)
      : ForwardingProcessNeighbours(std::move(rest)), build_(std::move(build)) {}
  Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) override {
    return checkReleaseRecoveryWith(ctx, config, release, build_);
  }

 private:
  GateFactory build_;
};

// A production device whose running Manager and recovery copy serve the
// recovery bootstrap; the release a test stages carries the stand-in
// backend, which runs as an account of its own.
class GatedStandIn : public ::testing::Test, public testing::NativeBench {
 protected:
  void SetUp() override {
    features.emplace_back(kBootstrapFeature);
    s.config.trustedKeys = signer.trustedKeys();
    setUp();
    host->serviceView = serviceTemplate{.Current = "unit\n", .Expected = "unit\n", .Known = true};
    // The backend's account must reach its payload and own its data.
    ASSERT_EQ(::chmod(s.tree.path().c_str(), 0755), 0);
    for (const std::string& d : {s.config.runtimeDataRoot, s.config.runtimeDataRoot + "/data"}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod((s.config.runtimeDataRoot + "/data").c_str(), 0700), 0);
    required = {std::string(kBootstrapFeature)};
    port = fakes::freeLoopbackPort();
    log->journalPath = s.config.stateRoot + "/data/journal.json";
  }
  void TearDown() override {
    for (auto& c : cancels) c();
    // A backend a failed test left running is stopped, or killed.
    for (Run* r : {&second, &first}) {
      if (!r->supervisor) continue;
      auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
      auto stopped = r->supervisor->FenceAndStop(ctx, &rel);
      cancel();
      ProcessRecord left;
      if (!stopped && json::decodeStrict(fs::testing::slurp(recordPath()), left) && left.processId > 0)
        ::kill(static_cast<pid_t>(left.processId), SIGKILL);
    }
  }

  std::string recordPath() const { return s.config.stateRoot + "/data/backend-process.json"; }

  // Stages a signed package of the stand-in backend that requires the
  // features, through the Manager's own inbox staging.
  void stage(const Manager& into) {
    Manifest manifest = testing::managedManifest(signer.keyId);
    manifest.buildId = "build-7";
    manifest.runtime->requiredManagerFeatures = required;
    std::vector<zorv::testing::TarEntry> files = testing::requiredPayloadFiles(manifest);
    const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    for (auto& f : files) {
      if (f.name == "bin/zorv-runtime") f.content = standIn;
    }
    const std::string report = json::encode(testing::buildReportFor(manifest, files));
    files.push_back(testing::reportEntry(report));
    const std::string bytes =
        testing::managedPackage(signer, manifest, {.entries = files, .signedReport = report}).bytes(signer);
    managerwire::ManagerInstall in;
    in.sha256 = encoding::hexEncode(crypto::sha256(bytes));
    in.package = "pkg-" + in.sha256 + ".zorvpkg";
    in.buildId = manifest.buildId;
    fs::testing::writeFile(s.config.inbox + "/" + in.package, bytes, 0644);
    auto staged = StageProjectInbox(call(), into, s.config.identity, in);
    ASSERT_TRUE(staged) << staged.error().text();
    rel = *staged;
  }

  GateFactory factory() {
    return [this](const Config& config) -> Result<std::shared_ptr<SoftwareUpdater>> {
      ++built;
      auto u = std::make_shared<SoftwareUpdater>(s.updater);
      u->Config = config;
      return u;
    };
  }

  // One run of the Manager on an enrollment: its supervisor and the Manager
  // over it.
  struct Run {
    std::shared_ptr<ProcessServices> supervisor;
    Manager manager;
  };
  Run start(const Config& config) {
    Run r;
    ProcessOptions options;
    options.Port = port;
    options.UID = options.GID = 65534;
    auto neighbours = std::make_shared<GatedProcessNeighbours>(
        std::make_shared<testing::StandInNeighbours>(config.runtimeDataRoot), factory());
    auto supervisor = NewProcessServices(config, options, neighbours);
    EXPECT_TRUE(supervisor) << supervisor.error().text();
    if (!supervisor) return r;
    r.supervisor = *supervisor;
    auto state = std::make_shared<testing::RecordingState>(log, s.tree.path() + "/world", config);
    auto made = New(r.supervisor, state, std::make_shared<GatedNeighbours>(recording, factory()), config);
    EXPECT_TRUE(made) << made.error().text();
    if (made) r.manager = *made;
    return r;
  }

  Context call() {
    auto [ctx, cancel] = Context::background().withTimeout(kCallLimit);
    cancels.push_back(std::move(cancel));
    return ctx;
  }

  // The journal and the launch pointer, byte for byte.
  std::string selection() const {
    const std::string pointer = s.config.releaseRoot + "/current.json";
    return fs::testing::slurp(log->journalPath) + "|" +
           (std::filesystem::exists(pointer) ? fs::testing::slurp(pointer) : "");
  }

  std::string operationCode(const Status& st) const {
    if (st) return "";
    auto op = findOperationError(st.error());
    return op ? op->code : st.error().text();
  }

  // The first activation on the device of the staged release, while
  // nothing is pending.
  void activate(Run& r) {
    stage(r.manager);
    if (HasFatalFailure()) return;
    // Unless a run before left one, the record of a verified earlier stop:
    // this is not the device's first start.
    if (!std::filesystem::exists(recordPath())) {
      ProcessRecord stopped;
      stopped.releaseName = rel.name;
      stopped.buildId = rel.manifest.buildId;
      stopped.projectId = rel.manifest.projectId;
      stopped.processId = 4242;
      stopped.port = port;
      stopped.secret = std::string(64, 's');
      stopped.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
      stopped.exitVerified = true;
      ASSERT_TRUE(r.supervisor->save(stopped));
    }
    JournalResult done = r.manager.Activate(call(), rel.name);
    ASSERT_TRUE(done.status) << done.status.error().text();
    EXPECT_EQ(done.journal.phase, "active");
  }

  testing::PackageSigner signer = testing::newPackageSigner();
  std::vector<std::string> required;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::RecordingNeighbours> recording =
      std::make_shared<testing::RecordingNeighbours>(log);
  Release rel;
  int port = 0;
  int built = 0;
  Run first;
  Run second;
  std::vector<CancelFunc> cancels;
};

TEST_F(GatedStandIn, TheDaemonsBootRestartsTheRetainedReleaseWhileANativeStepIsStarting) {
  first = start(s.updater.Config);
  activate(first);
  // Once for the activation, once for its fenced start.
  EXPECT_EQ(built, 2);
  auto stopped = first.manager.Stop(call());
  ASSERT_TRUE(stopped) << stopped.error().text();

  // The native step stopped the Manager and published; the restarted
  // Manager runs the new enrollment.
  nativeCompatibilityJournal step{.formatVersion = 1,
                                  .identity = s.config.identity,
                                  .requestId = std::string(testing::kNativeId),
                                  .input = review(),
                                  .before = host->files,
                                  .after = stepped(),
                                  .health = health()};
  ASSERT_TRUE(saveNativeCompatibility(s.updater, step, "starting"));
  host->files = step.after;
  Config after;
  ASSERT_TRUE(strictJSON(testing::textOf(step.after.Enrollment), after));
  second = start(after);

  auto booted = second.manager.Boot(call());
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_EQ(booted->state, "active");
  EXPECT_EQ(booted->releaseName, rel.name);
  EXPECT_EQ(fakes::waitListening(s.config.runtimeDataRoot).pid, booted->processId);

  // The same release activated from the command line waits for the step.
  const std::string selected = selection();
  const std::string journal = journalBytes();
  JournalResult refused = second.manager.Activate(call(), rel.name);
  EXPECT_EQ(errorText(refused.status), kExternal);
  EXPECT_EQ(selection(), selected);
  EXPECT_EQ(journalBytes(), journal);
}

TEST_F(GatedStandIn, AnOutdatedUnitStopsActivationFencedStartAndAbnormalRecoveryWritingNothing) {
  first = start(s.updater.Config);
  activate(first);
  auto stopped = first.manager.Stop(call());
  ASSERT_TRUE(stopped) << stopped.error().text();
  host->serviceView->Current = "edited\n";
  const std::string selected = selection();
  const std::string record = fs::testing::slurp(recordPath());

  JournalResult activation = first.manager.Activate(call(), rel.name);
  ASSERT_EQ(operationCode(activation.status), "manager_service_upgrade_required");
  EXPECT_EQ(findOperationError(activation.status.error())->message,
            "Aggiornare il servizio Zorv Runtime Manager prima di attivare il progetto");
  EXPECT_EQ(operationCode(first.supervisor->StartFenced(call(), rel)), "manager_service_upgrade_required");

  Result<Release> recovered =
      abnormalRecoveryRelease(first.manager, call(), first.manager.readJournal().journal);
  ASSERT_FALSE(recovered);
  auto op = findOperationError(recovered.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_recovery_checkpoint_pending");
  ASSERT_TRUE(recovered.error().cause());
  EXPECT_EQ(operationCode(fail(*recovered.error().cause())), "manager_service_upgrade_required");

  EXPECT_EQ(selection(), selected);
  EXPECT_EQ(fs::testing::slurp(recordPath()), record);
}

TEST_F(GatedStandIn, AReleaseWithoutTheFeatureOrADevelopmentDeviceAsksNothingOfTheHost) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::string> required;
    Run& run;
  };
  const std::vector<Case> cases = {
      {"a release without the feature", "production", {}, first},
      {"a development device", "development", {std::string(kBootstrapFeature)}, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend of the case before gives its port back.
    if (first.supervisor) {
      ASSERT_TRUE(first.manager.Stop(call()));
    }
    required = c.required;
    Config config = s.updater.Config;
    config.mode = c.mode;
    c.run = start(config);
    activate(c.run);
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(host->calls.empty());
  }
}

}  // namespace
}  // namespace zorv::manager
