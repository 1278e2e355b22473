// The control verbs through the built executable: the request the daemon
// sees, its answer printed, and what happens when no daemon listens.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/manager/control.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using fs::testing::TestTree;
using testing::envelope;
using testing::Outcome;
using testing::run;
namespace sfs = std::filesystem;

// The sentence for a verb that needs the daemon when no daemon is running.
constexpr const char* kNotRunning = "Manager service not running; start the enrolled service first";
// The sentence for activation-type verbs run without --development-pilot.
constexpr const char* kRestricted =
    "activation is restricted to explicitly enrolled isolated development pilots until production parity is "
    "validated";
// The sentence when a pilot verb lacks --private-settings or carries a package or release it does
// not take.
constexpr const char* kFlags =
    "--private-settings required; package and unrelated release arguments rejected";

// One connection on the daemon's socket: the request bytes it received,
// answered with the given response.
std::string serveOnce(int listener, const std::string& answer) {
  // Waits up to 20 seconds for one client. The request is known to be complete only at end-of-file
  // or after 20 seconds of silence, so the client must half-close its side after sending or each
  // exchange stalls.
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return "no connection";
  int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) return "accept failed";
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd q{conn, POLLIN, 0};
    if (::poll(&q, 1, 20000) != 1) break;
    ssize_t n = ::read(conn, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  (void)!::write(conn, answer.data(), answer.size());
  ::close(conn);
  // On a timeout or accept failure a marker string is returned instead, and it will not decode as
  // a request.
  return got;
}

class ControlVerbs : public ::testing::Test {
 protected:
  // Points every root into the temporary tree, and creates the state root's data directory before
  // any verb runs.
  void SetUp() override {
    config = manager::testing::validConfig();
    config.stateRoot = t / "state";
    config.releaseRoot = t / "releases";
    config.runtimeDataRoot = t / "runtime/project";
    config.inbox = t / "inbox";
    testing::writeConfig(enrollment, config);
    sfs::create_directories(config.stateRoot + "/data");
  }
  // Inserts --config and the enrollment path right after the verb, so args[0] must be the verb.
  Outcome verb(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--config", enrollment});
    return run(args);
  }

  TestTree t;
  manager::Config config;
  // Declared after t, so t already exists when this initializer runs; members are initialized in
  // declaration order.
  const std::string enrollment = t / "enrollment.json";
};

// With no daemon, status is answered directly from the state and shows an inactive journal. The
// other verbs fail on a missing daemon, invalid arguments or pilot restrictions.
TEST_F(ControlVerbs, WithoutADaemon) {
  const std::string directStatus =
      R"({"implementation":"go","journal":{"formatVersion":1,"operationId":"","operation":"","phase":"inactive",)"
      R"("updatedAt":"","stateMayHaveChanged":false,"servicesStopped":false,"startAttempted":false,)"
      R"("enableAttempted":false},"managerVersion":"0.47.32",)"
      R"("productionReady":false,"profileId":"line.a","projectId":"plant-7"})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"status"}, directStatus, ""},
      {{"start"}, "", envelope(kNotRunning)},
      {{"stop"}, "", envelope(kNotRunning)},
      {{"activate"}, "", envelope("invalid Manager control request")},
      {{"status", "--release", "x"}, "", envelope("invalid Manager control request")},
      {{"status", "--request-id", "not-a-uuid"}, "", envelope("invalid Manager control request")},
      {{"rollback"}, "", envelope(kRestricted)},
      {{"backup-prune", "--development-pilot"}, "", envelope(kFlags)},
      {{"recover", "--development-pilot", "--private-settings", "/p", "--package", "/x"},
       "",
       envelope(kFlags)},
      {{"rollback", "--development-pilot", "--private-settings", "/p", "--release", "r"},
       "",
       envelope("invalid Manager control request")},
  };
  for (const auto& c : cases) {
    Outcome o = verb(c.args);
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    // Exit 0 only where something is expected on standard output.
    EXPECT_EQ(o.code, c.out.empty() ? 1 : 0) << c.args[0];
  }

  // Direct status needs no lock; a direct operation is refused while
  // another process holds it.
  auto held = manager::lockManagerOwner(config);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(verb({"status"}).out, directStatus);
  Outcome refused = verb({"recover", "--development-pilot", "--private-settings", t / "private.json"});
  EXPECT_EQ(refused.err,
            R"({"error":{"code":"runtime_manager_control_unavailable","message":"Manager attivo )"
            R"(ma canale non disponibile; nessun controllo diretto sostitutivo"}})"
            "\n");
}

TEST_F(ControlVerbs, ADaemonSeesTheRequestAndItsAnswerIsPrinted) {
  // The test binds the socket the executable dials and answers on another thread, so the verb can
  // connect while the test waits on it.
  auto listener = manager::listenControl(config);
  ASSERT_TRUE(listener) << listener.error().text();
  manager::ControlResponse answer;
  answer.boot.state = "active";
  const std::string encoded = manager::encodeControlResponse(answer);

  auto seen = std::async(std::launch::async, [&] { return serveOnce(listener->fd(), encoded); });
  Outcome status = verb({"status"});
  // Read only after the verb has returned; it holds the exact bytes the daemon received.
  const std::string request = seen.get();
  EXPECT_EQ(status.code, 0) << status.err;
  // One compact document and one newline.
  EXPECT_EQ(status.out, json::encode(answer) + "\n");
  auto decoded = manager::decodeControlRequest(request);
  ASSERT_TRUE(decoded) << request;
  EXPECT_EQ(decoded->command, "status");
  EXPECT_TRUE(decoded->release.empty());
  // A canonical lower-case version-4 UUID.
  EXPECT_EQ(decoded->requestId.size(), 36U);
  // In the 8-4-4-4-12 layout, index 14 is the version digit.
  EXPECT_EQ(decoded->requestId[14], '4');
  // Comparing with a lower-cased copy shows the id has no upper-case hex.
  EXPECT_EQ(decoded->requestId, [&] {
    std::string lower = decoded->requestId;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }());
  // The request is requestId then command, with no release field when it is empty, and a newline
  // at the end.
  EXPECT_EQ(request, R"({"requestId":")" + decoded->requestId +
                         R"(","command":"status"})"
                         "\n");

  // The daemon's refusal becomes the run's error, nothing printed.
  manager::ControlResponse refusal;
  // The daemon's own error code reaches the output unchanged, instead of the default code.
  refusal.error = manager::ControlError{.code = "runtime_operation_active", .message = "busy"};
  seen = std::async(std::launch::async,
                    [&] { return serveOnce(listener->fd(), manager::encodeControlResponse(refusal)); });
  // A request id given on the command line is sent verbatim, not replaced.
  Outcome refused =
      verb({"activate", "--release", "r-1", "--request-id", "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182"});
  const std::string activate = seen.get();
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, R"({"error":{"code":"runtime_operation_active","message":"busy"}})"
                         "\n");
  auto activateRequest = manager::decodeControlRequest(activate);
  ASSERT_TRUE(activateRequest) << activate;
  EXPECT_EQ(activateRequest->requestId, "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182");
  EXPECT_EQ(activateRequest->release, "r-1");
}

TEST_F(ControlVerbs, ASocketNobodyAnswersIsNoDirectMode) {
  // A socket file without a listener behind it.
  const std::string path = manager::controlSocketPath(config);
  // Binding creates the socket file and closing leaves it with no listener. Both verbs report the
  // channel as unavailable; unlike the case with no socket at all, status does not fall back to a
  // direct answer.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  for (std::string v : {"status", "stop"}) {
    Outcome o = verb({v});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(
        o.err.starts_with(R"({"error":{"code":"runtime_manager_control_unavailable","message":"Canale)"))
        << o.err;
  }
}

}  // namespace
}  // namespace zorv::cli
