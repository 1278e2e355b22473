// The first production start of a freshly provisioned device, through the
// supervisor with the initial owner's production bodies and a real stand-in
// backend.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/json.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_neighbours.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/forwarding_process_neighbours.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;

// The refusal a start gets once the receipt holds a claim but the process record is gone.
constexpr const char* kUsed =
    "initial ownership already used or not provisioned; missing process metadata requires recovery";

// The initial owner's slots and the migration gate are the production ones;
// the release, history and presentation slots stay the recording double's,
// which passes them.
class InitialOwnerNeighbours final : public testing::ForwardingProcessNeighbours {
 public:
  // rest is shared with the fixture, which gives it the release to report as validated.
  explicit InitialOwnerNeighbours(std::shared_ptr<testing::RecordingProcessNeighbours> rest)
      : ForwardingProcessNeighbours(std::move(rest)) {}

  Status migrationNotPending(const Config& c) override { return real_->migrationNotPending(c); }
  Result<InitialExitEvidence> initialProductionExitEvidence(const Context& ctx, std::uint32_t uid,
                                                            std::uint32_t gid, const Config& c) override {
    return real_->initialProductionExitEvidence(ctx, uid, gid, c);
  }
  Status claimInitialOwner(std::string_view op, const Config& c, const Release& r) override {
    return real_->claimInitialOwner(op, c, r);
  }
  Status refuseInitialOwnerStart(std::string_view op, const Config& c, const Release& r) override {
    return real_->refuseInitialOwnerStart(op, c, r);
  }

 private:
  // Built once per instance; the four overrides above send their calls to it.
  std::shared_ptr<processNeighbours> real_ = productionProcessNeighbours();
};

class InitialOwnerLaunch : public testing::SupervisorTree {
 protected:
  void SetUp() override {
    SupervisorTree::SetUp();
    config.mode = "production";
    release.manifest.runtime = RuntimeContract{};
    // The recording double is given this release, with a default RuntimeContract in its manifest,
    // to hand back as validated.
    rest->validated = release;
    releaseDir = config.releaseRoot + "/" + release.name;
    fakes::installFakeRuntime(releaseDir);
    fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
    options.Port = fakes::freeLoopbackPort();
    // The backend runs as uid and gid 65534, and the two data directories are handed to that
    // account below.
    options.UID = options.GID = 65534;
    for (const std::string& d : {config.runtimeDataRoot, config.runtimeDataRoot + "/data"}) {
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    // The owner lock is taken only in a data directory of the backend's alone.
    ASSERT_EQ(::chmod((config.runtimeDataRoot + "/data").c_str(), 0700), 0);
    // The production initial-owner slots are wrapped around the shared recording double.
    auto made = NewProcessServices(config, options, std::make_shared<InitialOwnerNeighbours>(rest));
    ASSERT_TRUE(made) << made.error().text();
    services = *made;
    // The host's conversion policies of a production Linux device are
    // looked for in the tree, where there are none.
    host.conversionPolicies = {tree / "etc/legacy.json"};
    // Provisioning writes the receipt before any start, so each test begins with a receipt that
    // holds no claim and no refusal.
    ASSERT_TRUE(provisionInitialOwner(config, host));
  }
  void TearDown() override {
    // A test that stops early can leave a backend running; it is killed here so it does not
    // outlive the fixture.
    if (services && ProcessServicesTestAccess::holdsChild(*services)) {
      ::kill(ProcessServicesTestAccess::childPid(*services), SIGKILL);
    }
  }

  [[nodiscard]] std::string receiptPath() const { return config.stateRoot + "/data/initial-owner.json"; }
  initialOwnerReceipt receipt() {
    initialOwnerReceipt r;
    // Strict decoding fails the test on a malformed receipt and prints the file's content.
    EXPECT_TRUE(json::decodeStrict(slurp(receiptPath()), r)) << slurp(receiptPath());
    return r;
  }
  std::optional<ProcessRecord> record() {
    ProcessRecord r;
    // None when the file is missing or does not decode, so a test can check that no record was
    // written.
    if (!sfs::exists(recordFile()) || !json::decodeStrict(slurp(recordFile()), r)) return std::nullopt;
    return r;
  }
  // Stops the backend started last; its record goes with its verified exit.
  void stopAndForget() {
    fakes::waitListening(config.runtimeDataRoot);
    auto stopped = services->FenceAndStop(Context::background(), &release);
    ASSERT_TRUE(stopped) << stopped.error().text();
    // Removing the record leaves a used claim with no record, the state kUsed describes.
    sfs::remove(recordFile());
  }

  std::shared_ptr<testing::RecordingProcessNeighbours> rest =
      std::make_shared<testing::RecordingProcessNeighbours>();
  std::shared_ptr<ProcessServices> services;
  ProcessOptions options;
  InitialOwnerHost host;
  std::string releaseDir;
};

TEST_F(InitialOwnerLaunch, TheFirstStartClaimsTheReceipt) {
  Status st = services->StartFenced(Context::background(), release);
  ASSERT_TRUE(st) << st.error().text();
  std::optional<ProcessRecord> started = record();
  ASSERT_TRUE(started);
  initialOwnerReceipt r = receipt();
  ASSERT_TRUE(r.claim);
  EXPECT_EQ(r.claim->releaseName, release.name);
  EXPECT_EQ(r.claim->manifestSha256, release.manifestSha256);
  EXPECT_EQ(r.claim->buildId, "build-1");
  // The claim and the process record carry the same startup operation id, which ties the claim to
  // this launch.
  EXPECT_EQ(r.claim->operationId, started->startupOperationId);
  EXPECT_FALSE(r.lastRefusal);

  // The claim is used: without its process record the device needs recovery.
  stopAndForget();
  // A second start with the claim used and no record is refused and writes no record.
  EXPECT_EQ(errorText(services->StartFenced(Context::background(), release)), kUsed);
  EXPECT_FALSE(record());
}

TEST_F(InitialOwnerLaunch, AFailedLaunchMovesTheClaimAsideAndTheNextStartClaimsAgain) {
  // With the executable moved away the spawn fails with no such file or directory.
  sfs::rename(releaseDir + "/bin/zorv-runtime", releaseDir + "/bin/zorv-runtime.away");
  Status failed = services->StartFenced(Context::background(), release);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "fork/exec " + releaseDir + "/bin/zorv-runtime: no such file or directory");
  initialOwnerReceipt refused = receipt();
  // The failed launch leaves no claim but a refusal naming the release, so the next start may
  // still claim.
  EXPECT_FALSE(refused.claim);
  ASSERT_TRUE(refused.lastRefusal);
  EXPECT_EQ(refused.lastRefusal->releaseName, release.name);

  sfs::rename(releaseDir + "/bin/zorv-runtime.away", releaseDir + "/bin/zorv-runtime");
  Status st = services->StartFenced(Context::background(), release);
  ASSERT_TRUE(st) << st.error().text();
  initialOwnerReceipt claimed = receipt();
  ASSERT_TRUE(claimed.claim);
  EXPECT_EQ(claimed.claim->operationId, record()->startupOperationId);
  // The retry is a new operation: its claim carries a fresh id, while the earlier refusal stays
  // unchanged as lastRefusal.
  EXPECT_NE(claimed.claim->operationId, refused.lastRefusal->operationId);
  EXPECT_EQ(claimed.lastRefusal, refused.lastRefusal);
  stopAndForget();
}

TEST_F(InitialOwnerLaunch, AStopWithNothingNamedGivesTheReceiptsEvidenceAndClaimsNothing) {
  const std::string before = slurp(receiptPath());
  // nullptr names no release; the stop still reports all four evidence flags set, with an empty
  // release name.
  auto evidence = services->FenceAndStop(Context::background(), nullptr);
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_EQ(evidence->release, "");
  EXPECT_TRUE(evidence->commandsReleased && evidence->sessionsClosed && evidence->externalOwnersExited &&
              evidence->backendStopped);
  // The receipt is byte for byte unchanged, so a stop of nothing neither claims nor refuses.
  EXPECT_EQ(slurp(receiptPath()), before);
}

}  // namespace
}  // namespace zorv::manager
