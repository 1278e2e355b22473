// A backend that prints more than the file system holding the Manager's
// state can take: the daemon's commands still answer definitively, with
// their journal and receipts written, because the supervisor bounds the
// backend's output log and the Manager's own documents keep a reserve.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/small_fs.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The state root's file system, and what the backend prints before it
// answers: more than all of it.
constexpr int kFileSystemMiB = 32;
constexpr std::uint64_t kFloodBytes = 40 * kMiB;
// The production bound scaled to the small file system.
constexpr OutputBound kBound{.limit = 4 * kMiB, .keep = 256 * 1024, .reserve = kMiB};
constexpr auto kCallLimit = std::chrono::seconds(60);

struct Flood {
  const char* name;
  // Scenario lines of the stand-in beyond its identity.
  std::string scenario;
  // It keeps printing once admitted: the stop meets a full file system.
  bool continuing;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class FloodingBackend : public testing::SwitchFixture, public ::testing::WithParamInterface<Flood> {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    small = std::make_unique<zorv::testing::SmallFileSystem>(config.stateRoot, kFileSystemMiB);
    if (!small->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small->why();
    sfs::create_directories(config.runtimeDataRoot + "/data");
    const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    rel = testing::layManagedRelease(config, signer,
                                     {.buildId = "a", .payload = {{"bin/zorv-runtime", standIn}}});
    processNeighbours = std::make_shared<testing::StandInNeighbours>(config.runtimeDataRoot);
    auto made = NewProcessServices(config, ProcessOptions{}, processNeighbours);
    ASSERT_TRUE(made) << made.error().text();
    backends = *made;
    ProcessServicesTestAccess::outputBound(*backends) = kBound;
    // Lays the state root out again, now on the small file system.
    auto built = New(backends, state, neighbours, config);
    ASSERT_TRUE(built) << built.error().text();
    daemon = std::make_unique<Daemon>(*built, DaemonOptions{.Version = std::string(kManagerVersion)});
    daemon->commands = productionCommandOwners();
  }
  void TearDown() override {
    if (backends) {
      testing::stopLeftBackend(*backends, daemon->Manager);
      if (ProcessServicesTestAccess::holdsChild(*backends) &&
          !ProcessServicesTestAccess::exitSeen(*backends)) {
        ::kill(ProcessServicesTestAccess::childPid(*backends), SIGKILL);
      }
    }
    daemon.reset();
    small.reset();
  }

  ControlResponse run(const std::string& requestId, const std::string& command,
                      const std::string& release = "") {
    auto [ctx, cancel] = Context::background().withTimeout(kCallLimit);
    ControlResponse answer =
        daemon->execute(ctx, ControlRequest{.requestId = requestId, .command = command, .release = release});
    cancel();
    return answer;
  }

  // The receipt of the request as a later retry reads it.
  void expectCompleteReceipt(const std::string& requestId) {
    controlReceipt receipt;
    const std::string bytes = fs::testing::slurp(controlReceiptPath(config, requestId));
    ASSERT_TRUE(json::decodeStrict(bytes, receipt)) << requestId << ": " << bytes;
    EXPECT_TRUE(receipt.Complete) << requestId;
    EXPECT_FALSE(receipt.Response.error) << requestId;
  }

  Journal readableJournal() {
    JournalResult j = daemon->Manager.readJournal();
    EXPECT_TRUE(j.status) << j.status.error().text();
    return j.journal;
  }

  std::unique_ptr<zorv::testing::SmallFileSystem> small;
  testing::ManagedRelease rel;
  std::shared_ptr<testing::StandInNeighbours> processNeighbours;
  std::shared_ptr<ProcessServices> backends;
  std::unique_ptr<Daemon> daemon;
};

TEST_P(FloodingBackend, ActivateAndStopAnswerWithTheirJournalAndReceipts) {
  const Flood& flood = GetParam();
  processNeighbours->extra[rel.name] = flood.scenario;
  const std::string output = config.stateRoot + "/data/backend-output.log";

  const ControlResponse activated = run("1b4d8f2a-6c3e-4a5b-9d7f-0e1a2b3c4d5e", "activate", rel.name);
  ASSERT_FALSE(activated.error) << activated.error->code << ": " << activated.error->message;
  EXPECT_EQ(readableJournal().phase, "active");
  expectCompleteReceipt("1b4d8f2a-6c3e-4a5b-9d7f-0e1a2b3c4d5e");
  // The flood was cut, its last lines kept aside: in the readiness wait, or
  // by a write of the Manager's that met the file system full again.
  EXPECT_TRUE(sfs::exists(output + ".1"));
  if (!flood.continuing) {
    EXPECT_EQ(sfs::file_size(output + ".1"), kBound.keep);
    EXPECT_LE(sfs::file_size(output), kBound.limit);
  }

  if (flood.continuing) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (small->available() > 64 * 1024 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_LE(small->available(), 64 * 1024) << "the backend did not fill the file system";
  }
  auto [ctx, cancel] = Context::background().withTimeout(kCallLimit);
  Result<BootStatus> observed = daemon->Manager.Observe(ctx);
  cancel();
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(observed->state, "active");
  const std::int64_t pid = observed->processId;

  const ControlResponse stopped = run("2c5e9a3b-7d4f-4b6c-8e0a-1f2b3c4d5e6f", "stop");
  ASSERT_FALSE(stopped.error) << stopped.error->code << ": " << stopped.error->message;
  EXPECT_EQ(stopped.boot.state, "stopped");
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the backend outlived its stop";
  expectCompleteReceipt("2c5e9a3b-7d4f-4b6c-8e0a-1f2b3c4d5e6f");
  EXPECT_EQ(readableJournal().phase, "active");
  ProcessRecord record;
  ASSERT_TRUE(json::decodeStrict(fs::testing::slurp(recordPath(config)), record));
  EXPECT_TRUE(record.exitVerified);
}

INSTANTIATE_TEST_SUITE_P(
    , FloodingBackend,
    ::testing::Values(Flood{"BeforeReadiness", "floodBytes=" + std::to_string(kFloodBytes) + "\n", false},
                      Flood{"BeforeReadinessAndOn",
                            "floodBytes=" + std::to_string(kFloodBytes) + "\nfloodOn=true\n", true}),
    [](const ::testing::TestParamInfo<Flood>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zorv::manager
