// The device helper through the built executable, started under its link
// name in a private mount namespace whose /etc holds the test's enrollment.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/control_recorder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/reachable_copy.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using testing::Outcome;
namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// A single status request. The daemon double must record exactly this operation as its one
// command.
constexpr const char* kRequest =
    R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a",)"
    R"("requestId":"6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e","operation":"status"})";

// The recorder's canned reply. The helper's standard output must equal its encoding byte for byte.
manager::ControlResponse answer() {
  manager::ControlResponse r;
  r.identity = {"plant-7", "line.a"};
  r.managerProtocol = 1;
  r.boot.state = "stopped";
  return r;
}

class DeviceHelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets other accounts traverse the tree; the unprivileged case runs as uid 65534 beneath it.
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = manager::testing::withRootsUnder(manager::testing::validConfig(), tree / "device");
    config.mode = "production";
    // Operator uid 1000 matches the SUDO_UID=1000 that runHelper puts into every run's
    // environment.
    config.operatorUid = 1000;
    // The layout must be prepared before the enrollment is written and any daemon double is built
    // on this config.
    ASSERT_TRUE(manager::PrepareLayout(config));
    // The enrollment goes into the upper layer that the private namespace mounts as its /etc, so
    // the host's /etc is never touched.
    const std::string etc = zorv::testing::etcUpper(tree.path()) + "/zorv-runtime-manager";
    sfs::create_directories(etc);
    ASSERT_EQ(::chmod(etc.c_str(), 0755), 0);
    testing::writeConfig(etc + "/enrollment.json", config);
    sfs::create_directories(tree / "libexec");
    // The helper is the executable reached under its link name in the tree's libexec.
    sfs::create_symlink(testing::kExecutable, helper);
  }

  // Runs program, which defaults to the helper link, inside the private mounts, with a fixed
  // environment and an optional account.
  Outcome runHelper(std::optional<std::string> input, std::vector<std::string> args = {},
                    std::optional<process::Credential> account = std::nullopt, std::string program = "") {
    process::Command inner{.program = program.empty() ? helper : program,
                           .args = std::move(args),
                           .env = {"LANG=C", "SUDO_UID=1000"},
                           .credential = account};
    Result<process::Command> cmd = zorv::testing::inPrivateMounts(tree.path(), std::move(inner));
    // EXPECT rather than ASSERT: gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed wrap yields an empty Outcome instead.
    EXPECT_TRUE(cmd) << cmd.error().text();
    if (!cmd) return {};
    return testing::runCommand(*cmd, std::move(input));
  }

  fs::testing::TestTree tree{"/run"};
  std::string helper = tree / "libexec/zorv-runtime-control";
  manager::Config config;
};

// One request in gives one request at the daemon, the encoded answer on standard output, and
// nothing on standard error.
TEST_F(DeviceHelperProgram, ForwardsOneRequestAndPrintsTheAnswer) {
  manager::testing::ControlRecorder daemon(config, answer());
  Outcome o = runHelper(kRequest);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, manager::encodeControlResponse(answer()));
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(daemon.requests().size(), 1U);
  EXPECT_EQ(daemon.requests()[0].command, "status");
  // The enrollment lived in the namespace's /etc only.
  EXPECT_FALSE(sfs::exists("/etc/zorv-runtime-manager/enrollment.json"));
}

// A daemon error still prints the full response on standard output, then repeats only the error
// object on standard error, and the exit code becomes 1.
TEST_F(DeviceHelperProgram, TheDaemonsErrorGoesToBothStreams) {
  manager::ControlResponse refused = answer();
  refused.error = manager::ControlError{"runtime_operation_active", "busy"};
  manager::testing::ControlRecorder daemon(config, refused);
  Outcome o = runHelper(kRequest);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, manager::encodeControlResponse(refused));
  EXPECT_EQ(o.err, R"({"error":{"code":"runtime_operation_active","message":"busy"}})"
                   "\n");
}

// The daemon's final count of 1 shows that both refused runs ended before anything was forwarded,
// and only the bare device-request reached it.
TEST_F(DeviceHelperProgram, RefusesArgumentsUnderEitherName) {
  manager::testing::ControlRecorder daemon(config, answer());
  Outcome helperArgs = runHelper(kRequest, {"status"});
  EXPECT_EQ(helperArgs.code, 1);
  EXPECT_EQ(helperArgs.err, testing::envelope("device helper does not accept arguments"));
  Outcome verbArgs = runHelper(kRequest, {"device-request", "x"}, std::nullopt, testing::kExecutable);
  EXPECT_EQ(verbArgs.err, testing::envelope("device-request does not accept arguments"));
  Outcome verb = runHelper(kRequest, {"device-request"}, std::nullopt, testing::kExecutable);
  EXPECT_EQ(verb.code, 0) << verb.err;
  EXPECT_EQ(daemon.requests().size(), 1U);
}

// An unprivileged caller is refused before standard input is read: a pipe
// whose writer stays open would otherwise hold the run until the test's
// bound. Its helper links to a copy: it may not reach the build tree.
TEST_F(DeviceHelperProgram, AnUnprivilegedCallerIsRefusedWithoutReadingInput) {
  sfs::remove(helper);
  sfs::create_symlink(zorv::testing::reachableCopy(testing::kExecutable, tree / "bin"), helper);
  const std::string fifo = tree / "stdin";
  // chmod repeats the 0666 mode because mkfifo's mode is reduced by the umask.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  // O_RDWR opens a FIFO on Linux without waiting for a reader and keeps a writer open throughout,
  // so a read from it would never see end of file.
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  const auto started = std::chrono::steady_clock::now();
  // The shell runs as 65534 and execs the helper, passed as $0, with standard input redirected
  // from the FIFO.
  Outcome o = runHelper(std::nullopt, {"-c", "exec \"$0\" < " + fifo, helper},
                        process::Credential{.uid = 65534, .gid = 65534}, "/bin/sh");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, testing::envelope("device helper requires the enrolled privileged account"));
  // The 30 s bound is where a run blocked on the FIFO would be cut off, so finishing earlier shows
  // input was never read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace zorv::cli
