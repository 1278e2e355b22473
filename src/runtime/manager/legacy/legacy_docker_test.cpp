/*
 * Tests the legacy Docker host: its construction checks, the runner that invokes the client,
 * Inspect's mapping of engine JSON, and the pinned-id gate on each command. DockerStandIn installs
 * a copy of the fake client. That client reads a scenario file for exit code, output sizes and
 * delay, records each argument line, the environment and stdin in files, and serves one inspect
 * document per id. The LegacyDockerInspect tests replace run with a lambda, so mapping and
 * refusals are checked without starting a process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/legacy/legacy_test_support.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;

// Every client failure maps to kFailed; only output that is malformed after a successful run gets
// kInvalid.
const std::string kFailed = "legacy Docker command failed; inspect actual container state before recovery";
const std::string kInvalid = "invalid bounded legacy Docker inspect response";
const std::string kApiId = std::string(64, 'a');
const std::string kGatewayId = std::string(64, 'b');

// Pins kApiId and kGatewayId to one image digest, so any other id is outside the reviewed owners.
LegacyPolicy reviewedPolicy() {
  const std::string image = "sha256:" + std::string(64, 'c');
  return zorv::testing::reviewedLegacyPolicy(kApiId, image, kGatewayId, image);
}

std::string fakeDockerBinary() {
  // The fake's path comes from ZORV_BUILD_DIR, or from the working directory when that variable is
  // unset.
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes/zorv-fake-docker";
}

// The stand-in client installed in a root-owned tree, so that the
// production check of its path holds, with an enrollment whose state root
// lies in the same tree.
class DockerStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = tree / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_TRUE(sfs::exists(fakeDockerBinary())) << fakeDockerBinary();
    options.tools.docker = bin + "/docker";
    sfs::copy_file(fakeDockerBinary(), options.tools.docker);
    ASSERT_EQ(::chmod(options.tools.docker.c_str(), 0755), 0);
    config = testing::validConfig();
    // The host creates cache/legacy-docker under this state root.
    config.stateRoot = tree / "state";
  }

  std::shared_ptr<legacyDockerHost> host() {
    auto h = newLegacyDockerHost(config, reviewedPolicy(), options);
    EXPECT_TRUE(h) << errorText(h);
    return h ? *h : nullptr;
  }
  void scenario(const std::string& text) { writeFile(bin + "/docker.scenario", text); }
  void inspection(const std::string& id, const std::string& doc) {
    writeFile(bin + "/inspect-" + id + ".json", doc);
  }
  [[nodiscard]] std::string calls() const { return slurp(bin + "/docker.calls"); }
  [[nodiscard]] std::string configuration() const { return config.stateRoot + "/cache/legacy-docker"; }
  // Every recorded call starts with the private configuration directory, the fixed engine socket
  // and the container subcommand.
  [[nodiscard]] std::string prefix() const {
    return "--config " + configuration() + " --host unix:///run/docker.sock container ";
  }

  fs::testing::TestTree tree{"/run"};
  std::string bin;
  LegacyDockerOptions options;
  Config config;
};

TEST_F(DockerStandIn, NewHostChecksPlatformClientAndDirectory) {
  Config windows = config;
  windows.platform = "windows-amd64";
  EXPECT_EQ(errorText(newLegacyDockerHost(windows, reviewedPolicy(), options)),
            "legacy Docker transition is Linux-only");
  // The platform refusal comes before anything is created on disk.
  EXPECT_FALSE(sfs::exists(configuration()));

  auto h = host();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->configuration, configuration());
  // All three levels the host creates get mode 0700.
  for (const std::string& dir : {configuration(), config.stateRoot + "/cache", config.stateRoot}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  ASSERT_EQ(::chmod(configuration().c_str(), 0750), 0);
  EXPECT_TRUE(host());
  struct stat kept {};
  ASSERT_EQ(::stat(configuration().c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0750u) << "an existing directory is kept as it is";

  // A regular file where the configuration directory belongs makes construction fail.
  sfs::remove(configuration());
  writeFile(configuration(), "");
  EXPECT_NE(errorText(newLegacyDockerHost(config, reviewedPolicy(), options)), "");
}

TEST_F(DockerStandIn, NewHostRefusesAnUntrustedClient) {
  const std::string real = options.tools.docker;
  const struct {
    const char* name;
    std::function<std::string()> place;  // returns the client path to name
  } cases[] = {
      {"a link",
       [&] {
         std::string link = bin + "/docker-link";
         sfs::create_symlink(real, link);
         return link;
       }},
      {"group-writable",
       [&] {
         EXPECT_EQ(::chmod(real.c_str(), 0775), 0);
         return real;
       }},
      {"not root-owned",
       [&] {
         // 0755 is restored first, so only the owner differs from the passing client.
         EXPECT_EQ(::chmod(real.c_str(), 0755), 0);
         EXPECT_EQ(::chown(real.c_str(), 1000, 1000), 0);
         return real;
       }},
  };
  for (const auto& c : cases) {
    LegacyDockerOptions o = options;
    o.tools.docker = c.place();
    // The expected error comes from checkTrustedPath on the same path, so the host must forward
    // that error unchanged.
    auto want = checkTrustedPath(o.tools.docker, true);
    ASSERT_FALSE(want) << c.name;
    EXPECT_EQ(errorText(newLegacyDockerHost(config, reviewedPolicy(), o)), want.error().text()) << c.name;
  }
}

TEST_F(DockerStandIn, RunnerPassesExactlyTheArgumentsAndEnvironment) {
  auto h = host();
  ASSERT_TRUE(h);
  auto out = h->run(Context::background(), {"ls", "--all"});
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(calls(), prefix() + "ls --all\n");
  // The environment holds only PATH, LANG and HOME, with HOME set to the private configuration
  // directory, and stdin is a pipe.
  EXPECT_EQ(slurp(bin + "/docker.env"),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\nHOME=" + configuration() + "\n");
  EXPECT_EQ(slurp(bin + "/docker.stdin"), "pipe:0");
}

TEST_F(DockerStandIn, RunnerHidesEveryFailureBehindOneSentence) {
  // Only the run that sleeps past its limit gets a short one: every other
  // run ends by itself, however slow the host.
  const struct {
    const char* name;
    std::string scenario;
    std::string want;
    // The default limit is long, so only the delay case, with a short limit, can end through the
    // time limit.
    std::chrono::milliseconds limit = std::chrono::seconds(30);
  } cases[] = {
      {"exit 1 with a diagnostic", "exit=1\nstderrBytes=100\n", kFailed},
      {"too much output", "stdoutBytes=1048577\n", kFailed},
      {"too much error output with exit 0", "stderrBytes=8193\n", kFailed},
      {"past the time limit", "delayMs=5000\n", kFailed, std::chrono::milliseconds(300)},
      {"output at its bound", "stdoutBytes=1048576\nstderrBytes=8192\n", ""},
  };
  // The host is rebuilt for each case so that the case's commandLimit takes effect.
  std::shared_ptr<legacyDockerHost> h;
  for (const auto& c : cases) {
    options.commandLimit = c.limit;
    h = host();
    ASSERT_TRUE(h);
    scenario(c.scenario);
    auto started = std::chrono::steady_clock::now();
    auto out = h->run(Context::background(), {"ls"});
    EXPECT_EQ(errorText(out), c.want) << c.name;
    // The 4-second ceiling shows that the 300 ms limit ends the 5-second sleep rather than waiting
    // it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
    if (out) {
      // At the bound, 1048576 bytes of stdout and 8192 of stderr are accepted, and one byte more
      // of either fails even with exit 0.
      EXPECT_EQ(out->size(), 1048576u) << c.name;
    }
  }

  scenario("");
  auto [cancelled, cancel] = Context::background().withCancel();
  // A context cancelled before the run fails with the same single sentence.
  cancel();
  EXPECT_EQ(errorText(h->run(cancelled, {"ls"})), kFailed);

  LegacyDockerOptions missing = options;
  missing.tools.docker = bin + "/absent";
  // A runner built directly for a missing client binary also yields kFailed.
  EXPECT_EQ(errorText(legacyDockerRunner(configuration(), missing)(Context::background(), {"ls"})), kFailed);
}

// A document as the engine writes it, in other letter case and with members
// nobody reads.
std::string document(const std::string& service, const std::string& state, const std::string& ports,
                     const std::string& bindings) {
  // State, live ports and configured bindings are spliced in separately, so each case can vary one
  // of them.
  return R"([{"ID":")" + kApiId +
         R"(","image":"sha256:img","Name":"/plant-api-1",)"
         R"("config":{"labels":{"com.docker.compose.project":"plant","com.docker.compose.service":")" +
         service +
         R"(","other":"x"},"Env":["A=1"]},)"
         R"("hostConfig":{"restartPolicy":{"name":"on-failure","maximumRetryCount":3},"portBindings":)" +
         bindings + R"(},"STATE":)" + state + R"(,"networkSettings":{"ports":)" + ports +
         R"(,"IPAddress":"172.18.0.2"}}])";
}

const std::string kExited =
    R"({"status":"exited","running":false,"restarting":false,"dead":true,"oomKilled":true,"pid":0,)"
    R"("exitCode":143,"startedAt":"2026-12-14T10:00:00Z","finishedAt":"2026-12-14T11:00:00.5Z","Error":""})";
const std::string kRunning =
    R"({"Status":"running","Running":true,"Restarting":false,"Dead":false,"OOMKilled":false,"Pid":4242,)"
    R"("ExitCode":0,"StartedAt":"2026-12-14T10:00:00Z","FinishedAt":"0001-01-01T00:00:00Z"})";
const std::string kCreated = R"({"Status":"created","Running":false,"Pid":0})";
const std::string kLoopback = R"({"3000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]})";

TEST(LegacyDockerInspect, MapsEveryField) {
  legacyDockerHost h;
  h.policy = reviewedPolicy();
  h.run = [](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    return document("api", kExited, "{}", kLoopback);
  };
  auto c = h.Inspect(Context::background(), kApiId);
  ASSERT_TRUE(c) << errorText(c);
  LegacyContainer want{.ID = kApiId,
                       .Image = "sha256:img",
                       .ComposeProject = "plant",
                       .Service = "api",
                       .Status = "exited",
                       .StartedAt = "2026-12-14T10:00:00Z",
                       .FinishedAt = "2026-12-14T11:00:00.5Z",
                       .RestartPolicy = "on-failure",
                       .RestartRetries = 3,
                       .ProcessID = 0,
                       .ExitCode = 143,
                       .Running = false,
                       .Restarting = false,
                       .Dead = true,
                       .OOMKilled = true,
                       .APIPort = 8080};
  // Comparing the JSON encodings checks every field at once, including the retry count read from
  // the restart policy.
  EXPECT_EQ(json::encode(*c), json::encode(want));

  // A document without labels maps the compose project and service to empty strings instead of
  // failing.
  h.run = [](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    return R"([{"Id":"x","State":{"Running":true,"Pid":7}}])";
  };
  c = h.Inspect(Context::background(), kGatewayId);
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(c->ComposeProject, "");
  EXPECT_EQ(c->Service, "");
  EXPECT_EQ(c->ProcessID, 7);
}

TEST(LegacyDockerInspect, PublishedPortAndRefusals) {
  const std::string zero = R"({"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]})";
  const struct {
    const char* name;
    std::string output;
    std::string want;
    json::Int apiPort;
  } cases[] = {
      {"running on loopback", document("api", kRunning, kLoopback, "{}"), "", 8080},
      {"running on 0.0.0.0 only", document("api", kRunning, zero, kLoopback), "", 0},
      {"running, live map empty, bindings set", document("api", kRunning, "{}", kLoopback), "", 0},
      {"exited reads its bindings", document("api", kExited, "{}", kLoopback), "", 8080},
      {"created, not running, reads its live map", document("api", kCreated, kLoopback, "{}"), "", 8080},
      {"created ignores its bindings", document("api", kCreated, "{}", kLoopback), "", 0},
      {"on ::", document("api", kRunning, R"({"8080/tcp":[{"HostIp":"::","HostPort":"8080"}]})", "{}"), "",
       0},
      {"over udp",
       document("api", kRunning, R"({"8080/udp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]})", "{}"), "", 0},
      {"port with a leading zero",
       document("api", kRunning, R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"08080"}]})", "{}"), "", 0},
      {"second binding counts",
       document("api", kRunning,
                R"({"80/tcp":null,"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},)"
                R"({"HostIp":"127.0.0.1","HostPort":"8080"}]})",
                "{}"),
       "", 8080},
      {"gateway with the binding", document("gateway", kRunning, kLoopback, kLoopback), "", 0},
      {"two elements", "[{},{}]", kInvalid, 0},
      {"empty list", "[]", kInvalid, 0},
      {"an object", R"({"Id":"x"})", kInvalid, 0},
      {"trailing content", "[{}] x", kInvalid, 0},
      {"not JSON", "Error", kInvalid, 0},
      {"a field of the wrong kind", R"([{"State":{"Pid":"7"}}])", kInvalid, 0},
  };
  for (const auto& c : cases) {
    legacyDockerHost h;
    h.policy = reviewedPolicy();
    std::vector<std::string> words;
    h.run = [&](const Context&, const std::vector<std::string>& w) -> Result<std::string> {
      words = w;
      return c.output;
    };
    auto got = h.Inspect(Context::background(), kApiId);
    EXPECT_EQ(errorText(got), c.want) << c.name;
    // Inspect passes only the subcommand and the id, and the runner adds the prefix.
    EXPECT_EQ(words, (std::vector<std::string>{"inspect", kApiId})) << c.name;
    if (got) {
      EXPECT_EQ(got->APIPort, c.apiPort) << c.name;
    }
  }
}

TEST(LegacyDockerInspect, UnpinnedIdsRunNothing) {
  legacyDockerHost h;
  h.policy = reviewedPolicy();
  int runs = 0;
  h.run = [&](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    ++runs;
    return std::string("[{}]");
  };
  const std::string upper = std::string(64, 'A');
  // Pins match exactly: upper-case, unknown, empty and shortened ids are refused before any run.
  for (const std::string& id : {upper, std::string(64, 'd'), std::string(), kApiId.substr(1)}) {
    EXPECT_EQ(errorText(h.Inspect(Context::background(), id)), "container is outside reviewed legacy owners");
    EXPECT_EQ(errorText(h.Stop(Context::background(), id)), "container is outside reviewed legacy owners");
    EXPECT_EQ(errorText(h.Start(Context::background(), id)), "container is outside reviewed legacy owners");
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(DockerStandIn, InspectThroughTheClient) {
  auto h = host();
  ASSERT_TRUE(h);
  inspection(kApiId, document("api", kRunning, kLoopback, "{}"));
  auto c = h->Inspect(Context::background(), kApiId);
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(c->APIPort, 8080);
  EXPECT_TRUE(c->Running);

  // The pinned gateway is unknown to the engine: the client exits 1.
  auto missing = h->Inspect(Context::background(), kGatewayId);
  EXPECT_EQ(errorText(missing), kFailed);
  // Both calls are recorded, including the one the engine refused.
  EXPECT_EQ(calls(), prefix() + "inspect " + kApiId + "\n" + prefix() + "inspect " + kGatewayId + "\n");

  scenario("stdoutBytes=1048577\n");
  // Oversized output through the real runner surfaces as kFailed rather than kInvalid.
  EXPECT_EQ(errorText(h->Inspect(Context::background(), kApiId)), kFailed);
}

TEST_F(DockerStandIn, RestartPolicyStopAndStart) {
  auto h = host();
  ASSERT_TRUE(h);
  const std::string refused = "unsupported reviewed restart policy";
  // Accepted are no, always and unless-stopped with zero retries, and on-failure with 0 to 100
  // retries, where zero drops the count suffix; a refused combination issues no call.
  const struct {
    std::string name;
    json::Int retries;
    std::string want;
    std::string word;
  } cases[] = {
      {"always", 3, refused, ""},
      {"on-failure", 101, refused, ""},
      {"never", 0, refused, ""},
      {"on-failure", -1, refused, ""},
      {"no", 0, "", "no"},
      {"always", 0, "", "always"},
      {"unless-stopped", 0, "", "unless-stopped"},
      {"on-failure", 0, "", "on-failure"},
      {"on-failure", 5, "", "on-failure:5"},
      {"on-failure", 100, "", "on-failure:100"},
  };
  for (const auto& c : cases) {
    sfs::remove(bin + "/docker.calls");
    EXPECT_EQ(errorText(h->RestartPolicy(Context::background(), kApiId, c.name, c.retries)), c.want)
        << c.name << " " << c.retries;
    EXPECT_EQ(calls(), c.word.empty() ? "" : prefix() + "update --restart " + c.word + " " + kApiId + "\n")
        << c.name << " " << c.retries;
  }
  // An id outside the pins is one more way of an unsupported policy.
  EXPECT_EQ(errorText(h->RestartPolicy(Context::background(), std::string(64, 'd'), "no", 0)), refused);

  sfs::remove(bin + "/docker.calls");
  EXPECT_EQ(errorText(h->Stop(Context::background(), kGatewayId)), "");
  EXPECT_EQ(errorText(h->Start(Context::background(), kApiId)), "");
  // stop always passes a 30-second grace time before the id.
  EXPECT_EQ(calls(), prefix() + "stop -t 30 " + kGatewayId + "\n" + prefix() + "start " + kApiId + "\n");

  // A nonzero exit makes stop and start fail with the same sentence.
  scenario("exit=1\n");
  EXPECT_EQ(errorText(h->Stop(Context::background(), kGatewayId)), kFailed);
  EXPECT_EQ(errorText(h->Start(Context::background(), kApiId)), kFailed);
}

}  // namespace
}  // namespace zorv::manager
