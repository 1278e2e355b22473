// The first Runtime initialization through a running daemon: the status
// document travels inside the control response, a refusal carries only its
// error, and the administrator's password is written nowhere but as its
// hash.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "tests/cli/pilot_fixture.hpp"
#include "tests/support/initialization_release.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::cli {
namespace {

using testing::Pilot;
using testing::Serve;
namespace sfs = std::filesystem;

// After the run, this string is searched for in the state roots, the daemon's output and a
// re-encoded response.
constexpr const char* kPassword = "correct horse battery staple";

// Every file beneath root whose bytes hold needle.
std::vector<std::string> filesHolding(const std::string& root, const std::string& needle) {
  // The loop stops at the first iteration error instead of throwing and returns whatever was found
  // up to that point; only regular files are read.
  std::vector<std::string> out;
  std::error_code ec;
  for (sfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && fs::testing::slurp(it->path()).find(needle) != std::string::npos) {
      out.push_back(it->path());
    }
  }
  return out;
}

TEST(InitializeRuntimeDaemon, StatusAndInitializeThroughTheControlSocket) {
  Pilot pilot;
  const zorv::testing::Ed25519Signer signer;
  // The signer's public key is added to the trusted keys and the enrollment rewritten, so the
  // release it signs below verifies.
  pilot.config.trustedKeys->emplace("company-2026", signer.pem());
  pilot.writeEnrollment();
  manager::PrivateSettings settings;
  ASSERT_TRUE(json::decodePlain(fs::testing::slurp(pilot.privateSettings), settings));
  // The private settings gain an environment with a 40-character secret and are rewritten
  // owner-only with a trailing newline.
  settings.environment = std::map<std::string, std::string>{{"ZORV_GO_AUTH_SECRET", std::string(40, 's')}};
  fs::testing::writeFile(pilot.privateSettings, json::encode(settings, true) + "\n", 0600);
  const manager::testing::ManagedRelease rel =
      manager::testing::layInitializationRelease(pilot.config, signer);

  Serve serve(pilot);
  // Requests are sent only after serve has printed two lines.
  ASSERT_EQ(serve.awaitLines(2).size(), 2u) << serve.errors();
  // Each request gets a fresh id and a 30 s deadline. On a transport failure it records the
  // failure and returns an empty response, so the later checks fail instead of dereferencing
  // nothing.
  auto send = [&](managerwire::ManagerInitialization init) {
    manager::ControlRequest request;
    request.requestId = encoding::newUuid();
    request.command = "initialize-runtime";
    request.initialization = std::move(init);
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(30));
    auto answer = manager::remoteControl(ctx, serve.pid(), pilot.config, request);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : manager::ControlResponse{};
  };
  managerwire::ManagerInitialization status{.action = "status",
                                            .releaseName = rel.name,
                                            .buildId = rel.manifest.buildId,
                                            .manifestSha256 = rel.manifestSha256,
                                            .confirmed = false,
                                            .administrator = std::nullopt,
                                            .panelName = ""};
  // Copied from status so that release name, build id and manifest hash are identical in both
  // requests.
  managerwire::ManagerInitialization initialize = status;
  initialize.action = "initialize";
  initialize.confirmed = true;
  initialize.administrator =
      managerwire::InitialAccount{"Mario Rossi", "mrossi", "mario@example.com", kPassword};
  initialize.panelName = "Panel one";

  manager::ControlResponse before = send(status);
  EXPECT_FALSE(before.error);
  ASSERT_TRUE(before.initialization);
  EXPECT_EQ(before.initialization->state, "uninitialized");

  managerwire::ManagerInitialization stale = initialize;
  // Flips the hash's last character to differ whatever it was: a trailing '0' becomes '1',
  // anything else becomes '0'.
  stale.manifestSha256.back() = stale.manifestSha256.back() == '0' ? '1' : '0';
  manager::ControlResponse refused = send(stale);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message, "initialization selection differs from the signed staged release");
  EXPECT_FALSE(refused.initialization);

  manager::ControlResponse done = send(initialize);
  EXPECT_FALSE(done.error) << json::encode(done);
  ASSERT_TRUE(done.initialization);
  EXPECT_EQ(done.initialization->state, "initialized");
  ASSERT_TRUE(done.initialization->result);
  EXPECT_EQ(done.initialization->result->panelId, "line.a");

  // A second initialize with the same valid selection is refused, and the state stays initialized.
  manager::ControlResponse again = send(initialize);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message,
            "authorization archive is not empty; existing accounts must not be replaced");
  EXPECT_FALSE(again.initialization);
  // value_or makes a missing status document compare as an empty state, failing the check instead
  // of throwing.
  EXPECT_EQ(send(status).initialization.value_or(managerwire::InitializationStatus{}).state, "initialized");

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.exitCode(), 0) << serve.errors();
  // Only after a clean SIGTERM exit are the state roots, event lines, standard error and the
  // refusal's encoding all checked for the plain password.
  for (const std::string& root : {pilot.config.stateRoot, pilot.config.runtimeDataRoot}) {
    EXPECT_EQ(filesHolding(root, kPassword), std::vector<std::string>{}) << root;
  }
  for (const std::string& line : serve.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  EXPECT_EQ(serve.errors().find(kPassword), std::string::npos);
  EXPECT_EQ(json::encode(again).find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace zorv::cli
