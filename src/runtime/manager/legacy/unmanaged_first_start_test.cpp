// The first production start of a device converted from an unmanaged
// original installation: the migration and cutover records as the
// conversion tool leaves them, the owner checks against the stand-in Docker
// client, and the stand-in backend launched by the supervisor inside the
// activation that selects the first release.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "base/time/clock.hpp"
#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/legacy/legacy_unmanaged_test_support.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_neighbours.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/forwarding_process_neighbours.hpp"
#include "tests/support/installed_migration.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/original_conversion.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/standin_neighbours.hpp"

namespace zorv::manager {
namespace {

using zorv::testing::at;

// The production gates of the first start; the stand-in backend has no
// history archive to check and is told which release it answers as.
class FirstStartNeighbours final : public testing::ForwardingProcessNeighbours {
 public:
  FirstStartNeighbours(const InitialOwnerHost& host, std::string dataRoot)
      : ForwardingProcessNeighbours(productionProcessNeighbours(host)), dataRoot_(std::move(dataRoot)) {}

  Status requireReadyHistoryReader(const Context&, const BackendEnvironment&, const Config&,
                                   const Release&) override {
    return ok();
  }
  Result<std::vector<std::string>> prepareCompiledStartup(const Context& ctx, const Config& config,
                                                          const Release& release) override {
    fakes::writeScenario(dataRoot_, testing::standInScenario(release.manifest));
    CompiledStartup startup = ZORV_TRY(manager::prepareCompiledStartup(ctx, config, release));
    return std::move(startup.environment);
  }

 private:
  std::string dataRoot_;
};

class UnmanagedFirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    m.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    // The build the original's readback request names.
    laid = testing::layManagedRelease(
        m.config, signer,
        {.buildId = "candidate-1",
         .payload = {{"bin/zorv-runtime", standIn}, {"web/index.html", "<html></html>"}}});
    candidate = laid.release();
    m.install("complete", &candidate);
    m.config.mode = "production";

    // The conversion tool's records, over the unmanaged source's policies
    // as one enrollment.
    conv = std::make_unique<testing::OriginalConversion>(m.config, m.tree / "etc", m.journal.legacyRequestId,
                                                         candidate);
    conv->owner = original.policies.legacy;
    conv->source = original.policies.source;
    conv->capturePolicy = original.policies.capture;
    conv->indentedSource = false;
    conv->write();
    conv->enrollPolicies();
    testing::writeCandidatePreflight(m.config, m.journal.legacyRequestId, candidate, true);

    // The stopped version 2 cutover journal with its source record, probe
    // request and readback report, in this device's state root.
    original.config = m.config;
    original.paths = conv->paths;
    fs::testing::writeFile(m.config.stateRoot + "/data/legacy-cutover.json", json::encode(original.journal()),
                           0600);

    host.clock = &clock;
    host.paths = &conv->paths;
    host.legacyDocker = original.docker;

    // The backend runs under its own account, which alone owns its data.
    options.Port = fakes::freeLoopbackPort();
    options.UID = options.GID = 65534;
    for (const std::string& d : {m.config.runtimeDataRoot, m.data()}) {
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0) << d;
    }
    ASSERT_EQ(::chmod(m.data().c_str(), 0700), 0);
    auto made = NewProcessServices(m.config, options,
                                   std::make_shared<FirstStartNeighbours>(host, m.config.runtimeDataRoot));
    ASSERT_TRUE(made) << made.error().text();
    services = *made;
  }
  void TearDown() override {
    if (services && ProcessServicesTestAccess::holdsChild(*services)) {
      ::kill(ProcessServicesTestAccess::childPid(*services), SIGKILL);
    }
  }

  // The journal as the activation leaves it just before the start of its
  // candidate.
  void startingJournal() {
    Manager manager;
    manager.config = m.config;
    manager.now = [this] { return clock.now(); };
    manager.write = writeDocumentDurable;
    Journal j;
    j.formatVersion = 1;
    j.operationId = encoding::newUuid();
    j.operation = "install";
    j.candidate = candidate;
    j.stateMayHaveChanged = true;
    j.startAttempted = true;
    ASSERT_TRUE(manager.save(j, "starting"));
  }

  zorv::testing::Ed25519Signer signer;
  testing::InstalledMigration m{"/run"};
  testing::UnmanagedInstallation original;
  testing::ManagedRelease laid;
  Release candidate;
  std::unique_ptr<testing::OriginalConversion> conv;
  time::FakeClock clock{at("2026-12-14T10:05:00Z")};
  InitialOwnerHost host;
  ProcessOptions options;
  std::shared_ptr<ProcessServices> services;
};

TEST_F(UnmanagedFirstStart, TheActivationStartsTheFirstBackend) {
  startingJournal();
  const Context ctx = Context::background();
  Status started = services->StartFenced(ctx, candidate);
  ASSERT_TRUE(started) << started.error().text();
  Status ready = services->Ready(ctx, candidate);
  ASSERT_TRUE(ready) << ready.error().text();
  Result<BackendState> running = services->Inspect(ctx, candidate);
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_FALSE(running->Stopped);
  EXPECT_EQ(fakes::waitListening(m.config.runtimeDataRoot).pid, running->ProcessID);

  auto stopped = services->FenceAndStop(ctx, &candidate);
  EXPECT_TRUE(stopped) << stopped.error().text();
}

}  // namespace
}  // namespace zorv::manager
