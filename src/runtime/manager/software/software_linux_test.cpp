// The Linux software host: its systemctl runner and service snapshot, the
// identity proof of a running Manager, and the builder's refusals.

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/systemd.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;

TEST(ManagerSystemctlTest, RunsExactlyTheArgumentsInAFixedEnvironment) {
  HostInstallation h;
  auto out = managerSystemctl(h.tools, Context::background(), {"show", "x y", "--no-pager"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(h.calls(), "show x y --no-pager\n");
  EXPECT_EQ(fs::testing::slurp(h.bin + "/systemctl.env"),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\nSYSTEMD_PAGER=\n\n");
}

TEST(ManagerSystemctlTest, BoundsTheOutputAndQuotesAFailure) {
  HostInstallation h;
  // 65536 bytes of output is accepted whole, and one byte more is refused outright rather than cut
  // short.
  fs::testing::writeFile(h.bin + "/systemctl.show", std::string(65536, 'a'));
  auto fits = managerSystemctl(h.tools, Context::background(), {"show"});
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 65536U);
  fs::testing::writeFile(h.bin + "/systemctl.show", std::string(65537, 'a'));
  EXPECT_EQ(errorText(managerSystemctl(h.tools, Context::background(), {"show"})),
            "unexpected Manager service properties");

  // The output is 2001 bytes and the command exits with status 3. The failure text quotes only the
  // first 2000 bytes (1999 'b' and then 'c'), and the bare exit status is kept as the cause.
  fs::testing::writeFile(h.bin + "/systemctl.show", std::string(1999, 'b') + "cd");
  fs::testing::writeFile(h.bin + "/systemctl.scenario", "showExit=3\n");
  auto failed = managerSystemctl(h.tools, Context::background(), {"show"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Manager service operation failed: exit status 3: " + std::string(1999, 'b') + "c");
  ASSERT_TRUE(failed.error().cause());
  EXPECT_EQ(failed.error().cause()->text(), "exit status 3");
}

TEST(ManagerSystemctlTest, ACancelledContextKillsTheRunner) {
  HostInstallation h;
  fs::testing::writeFile(h.bin + "/systemctl.scenario", "showSleepMs=20000\n");
  // The runner would sleep for 20 s but the deadline is 200 ms. Returning within 5 s shows the
  // child was killed on cancellation and not waited out.
  auto [ctx, cancel] = Context::background().withTimeout(200ms);
  const auto began = std::chrono::steady_clock::now();
  auto out = managerSystemctl(h.tools, ctx, {"show"});
  cancel();
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(out.error().text().starts_with("Manager service operation failed: ")) << out.error().text();
}

TEST(ServiceUnitTest, ReadsTheFourPropertiesStrictly) {
  struct Case {
    std::string output;
    std::string error;
    ServiceUnit want{};
  };
  // The second case shows what the parser tolerates: a leading empty line, a leading space,
  // unknown keys whose values contain '=', and a missing Result. It also accepts MainPID=0. By
  // contrast, an empty line in the middle, a line with no '=', or a repeated key makes the
  // response invalid. A MainPID that is missing, negative, empty or non-numeric, or a missing
  // ActiveState or SubState, counts as missing identity.
  const Case cases[] = {
      {"ActiveState=active\nSubState=running\nMainPID=42\nResult=success\n",
       "",
       {.ActiveState = "active", .SubState = "running", .Result = "success", .MainPID = 42}},
      {"\n MainPID=0\nActiveState=inactive\nSubState=dead\nOther=x=y \n",
       "",
       {.ActiveState = "inactive", .SubState = "dead", .MainPID = 0}},
      {"ActiveState=active\nSubState=running\nMainPID 42\n", "invalid service property response"},
      {"ActiveState=active\nSubState=running\nMainPID=4\nMainPID=4\n", "invalid service property response"},
      {"ActiveState=active\nSubState=running\n\nMainPID=4\n", "invalid service property response"},
      {"ActiveState=active\nSubState=running\n", "Manager service identity missing"},
      {"ActiveState=active\nSubState=running\nMainPID=-1\n", "Manager service identity missing"},
      {"ActiveState=active\nSubState=running\nMainPID=\n", "Manager service identity missing"},
      {"ActiveState=active\nSubState=running\nMainPID=4x\n", "Manager service identity missing"},
      {"ActiveState=active\nMainPID=4\n", "Manager service identity missing"},
      {"SubState=running\nMainPID=4\n", "Manager service identity missing"},
  };
  for (const Case& c : cases) {
    auto u = parseServiceUnit(c.output);
    EXPECT_EQ(errorText(u), c.error) << c.output;
    if (u) {
      EXPECT_EQ(*u, c.want) << c.output;
    }
  }
}

TEST(LiveManagerSHATest, HashesTheImageAndRefusesAnUnboundedOne) {
  HostInstallation h;
  const std::string copy = h.tree.path() + "/bin/sleeper";
  std::filesystem::copy_file("/bin/sleep", copy);
  auto run = [&](const std::string& program) {
    // The sleeper runs for 30 s, so it is still alive while its image is hashed. It is then killed
    // and reaped whatever the result.
    auto child = process::start({.program = program, .args = {"30"}, .env = {}});
    EXPECT_TRUE(child) << child.error().text();
    auto sha = liveManagerSHA(Context::background(), child->pid());
    (void)child->signal(SIGKILL);
    (void)child->wait(Context::background());
    return sha;
  };
  auto sha = run(copy);
  ASSERT_TRUE(sha) << sha.error().text();
  auto sum = process::run(Context::background(),
                          {.program = "/usr/bin/sha256sum", .args = {copy}, .env = {"LANG=C"}},
                          process::RunOptions(process::Capture(4096, Error::msg("long"))));
  ASSERT_TRUE(sum.status) << sum.status.error().text();
  // sha256sum prints the 64 hex digits first, so they are compared directly with the live hash.
  EXPECT_EQ(*sha, sum.output.substr(0, 64));
  // Trailing zeros leave the program runnable.
  std::filesystem::resize_file(copy, 134217729);
  EXPECT_EQ(errorText(run(copy)), "bounded running Manager executable required");
}

// The unit's capability bound in setpriv's words: "-all,+setuid,...".
std::string setprivBound(const std::string& unit) {
  // Only the first CapabilityBoundingSet line is used, and an empty result means the unit has
  // none. For example, "CapabilityBoundingSet=CAP_SETUID CAP_SETGID" becomes
  // "-all,+setuid,+setgid". A name without the CAP_ prefix is kept whole, lowercased.
  const std::string key = "CapabilityBoundingSet=";
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    std::string bound = "-all";
    std::istringstream caps(line.substr(key.size()));
    for (std::string cap; caps >> cap;) {
      bound += ",+";
      for (char ch : cap.substr(cap.starts_with("CAP_") ? 4 : 0)) {
        bound += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    return bound;
  }
  return "";
}

// The service's start-post check proves the image of a Manager that has
// started its backend under the backend's account. Both run within the
// service's capability bound, which holds no CAP_SYS_PTRACE.
TEST(LiveManagerSHATest, ProvesAManagerThatStartedAChildUnderAnotherAccountWithinTheUnitsBound) {
  SoftwareInstallation s;
  auto unit = SystemdUnit(s.config, s.paths.daemonAlias, s.paths.enrollment, s.paths.privateSettings, "",
                          s.paths.recoveryExecutable);
  ASSERT_TRUE(unit) << unit.error().text();
  ASSERT_NE(unit->find("\nNoNewPrivileges=true\n"), std::string::npos);
  // If no bound is found, the result is empty and the next assertion stops the test before setpriv
  // could run unbounded.
  const std::string bound = setprivBound(*unit);
  ASSERT_TRUE(bound.starts_with("-all,+")) << *unit;
  ASSERT_EQ(bound.find("ptrace"), std::string::npos) << bound;

  const std::string manager = std::filesystem::absolute(fakeProgram("zorv-fake-live-manager"));
  const std::string prover = std::filesystem::absolute(fakeProgram("zorv-fake-live-prover"));
  // The expected output is the fake Manager's own digest followed by a newline.
  auto sum = process::run(Context::background(),
                          {.program = "/usr/bin/sha256sum", .args = {manager}, .env = {"LANG=C"}},
                          process::RunOptions(process::Capture(4096, Error::msg("long"))));
  ASSERT_TRUE(sum.status) << sum.status.error().text();
  const std::string digest = sum.output.substr(0, 64) + "\n";
  // Each account argument is handed to the fake Manager. Both runs use the unit's bounding set and
  // no-new-privs, and leak detection is turned off for the instrumented fakes.
  for (const std::string account : {"-", "65534:65534"}) {
    SCOPED_TRACE(account);
    auto [ctx, cancel] = Context::background().withTimeout(60s);
    auto res = process::run(ctx,
                            {.program = "/usr/bin/setpriv",
                             .args = {"--bounding-set", bound, "--no-new-privs", manager, account, prover},
                             .env = {"ASAN_OPTIONS=detect_leaks=0"}},
                            process::RunOptions(process::Capture(4096, Error::msg("long")),
                                                process::Capture(4096, Error::msg("long"))));
    EXPECT_EQ(res.output, digest) << res.errorOutput;
    EXPECT_TRUE(res.status) << res.status.error().text();
  }
}

// A control client that does something to the world right after the answer.
ManagerControl afterAnswer(std::function<void(pid_t)> act) {
  // The real control client answers first. The action then runs with the service's pid before the
  // host goes on with its proof, so any change it makes is seen mid-verification.
  return [act](const Context& ctx, std::int64_t pid, const Config& config, const ControlRequest& request) {
    auto answer = daemonControlClient()(ctx, pid, config, request);
    act(static_cast<pid_t>(pid));
    return answer;
  };
}

struct IdentityCase {
  std::string name;
  std::map<std::string, std::string> scenario;
  // "*": any refusal.
  std::string error;
  // This runs after the service is started and before Inspect, so it can rewrite the unit state or
  // swap the control client.
  std::function<void(HostInstallation&, pid_t)> arrange = nullptr;
};

void proveIdentities(const std::vector<IdentityCase>& cases) {
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstallation h;
    SignedManager m = h.fakeRelease("0.47.33", "identity");
    // installFake fills in the enrollment's identity and version only where the case's scenario
    // leaves them out, so each case overrides just the keys it names.
    h.pointAliases(h.installFake(m, c.scenario));
    h.writeUnit();
    const pid_t pid = h.startService();
    if (c.arrange) c.arrange(h, pid);
    auto health = h.host->Inspect(Context::background());
    // With "*", any refusal passes and the text is not checked.
    if (c.error == "*") {
      EXPECT_FALSE(health);
      continue;
    }
    EXPECT_EQ(errorText(health), c.error);
    if (!health) continue;
    // Only a proof that succeeds reaches here. The health must carry the enrollment's ids, the
    // release's version and digest, and the buildId the scenario set.
    EXPECT_EQ(*health, (SoftwareHealth{.projectId = h.config.identity.projectId,
                                       .profileId = h.config.identity.profileId,
                                       .version = "0.47.33",
                                       .sha256 = m.record.sha256,
                                       .state = "active",
                                       .buildId = "b1"}));
  }
}

TEST(SoftwareIdentityTest, ProvesTheManagerThatAnswersForTheService) {
  const std::string differs = "Manager process, scope or protocol differs from its service";
  // Each case changes one value the running Manager reports, compared with what the service and
  // enrollment say.
  proveIdentities({
      {"healthy", {{"buildId", "b1"}}, ""},
      {"another peer", {{"serveFromChild", "1"}}, "Manager socket process differs from its OS service"},
      {"protocol 2", {{"protocol", "2"}}, differs},
      {"another process id", {{"processId", "1"}}, differs},
      {"another project", {{"projectId", "other"}}, differs},
      {"another profile", {{"profileId", "other"}}, differs},
      {"short version", {{"version", "1.2"}}, differs},
  });
}

TEST(SoftwareIdentityTest, RefusesAServiceThatIsNotRunningOrChangesDuringTheProof) {
  proveIdentities({
      {"no main process",
       {},
       "Manager service is not running",
       [](HostInstallation& h, pid_t) { h.setState("active", "running", 0); }},
      {"stopping",
       {},
       "Manager service is not running",
       [](HostInstallation& h, pid_t pid) { h.setState("deactivating", "stop-sigterm", pid); }},
      {"start-post",
       {},
       "Manager service is not running",
       [](HostInstallation& h, pid_t pid) { h.setState("activating", "start-post", pid); }},
      {"new main process",
       {},
       "Manager service changed during verification",
       [](HostInstallation& h, pid_t) {
         // The capture is of h by reference, which is safe because h outlives Inspect within the
         // same loop iteration. The state then names pid+1, so the main process read after the
         // answer differs from the one read before it.
         h.host->control = afterAnswer([&h](pid_t pid) { h.setState("active", "running", pid + 1); });
       }},
      {"exit after the answer",
       {},
       "*",
       [](HostInstallation& h, pid_t) {
         // The kill is followed by waiting up to a minute for the process to end. The proof
         // therefore continues against a Manager that is gone rather than one that is merely
         // paused, and any refusal is accepted.
         h.host->control = afterAnswer([](pid_t pid) {
           // Its end, not a pause, before the proof goes on.
           ::kill(pid, SIGKILL);
           EXPECT_TRUE(zorv::testing::endsWithin(pid, std::chrono::minutes(1)));
         });
       }},
  });
}

TEST(SoftwareIdentityTest, TheBootCheckAdmitsTheStartPostStep) {
  HostInstallation h;
  SignedManager m = h.fakeRelease("0.47.33", "start-post");
  h.pointAliases(h.installFake(m, {{"states", "inactive"}}));
  h.writeUnit();
  // inspect with true is the boot-time check. Unlike Inspect, it accepts the activating/start-post
  // state that the previous test refused.
  h.setState("activating", "start-post", h.startService());
  auto health = h.host->inspect(Context::background(), true);
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->state, "inactive");
  EXPECT_EQ(health->sha256, m.record.sha256);
}

TEST(NewLinuxSoftwareUpdaterTest, RefusesAnythingButTheFixedProtectedInstallation) {
  HostInstallation h;
  SoftwareHostTools tools{.paths = &h.paths, .tools = h.tools, .control = daemonControlClient()};
  const PrivateSettings settings;
  const std::string refused = "protected fixed Linux Manager enrollment required";
  // The last character always changes, 'x' to 'y' and anything else to 'x', so each root differs
  // from the enrollment by exactly one byte.
  auto differing = [](std::string s) {
    s.back() = s.back() == 'x' ? 'y' : 'x';
    return s;
  };
  std::vector<std::pair<std::string, Config>> cases;
  Config c = h.config;
  c.mode = "development";
  cases.emplace_back("development", c);
  // Each of the three roots is changed alone, so a refusal cannot come from another field.
  for (std::string Config::*root : {&Config::stateRoot, &Config::runtimeDataRoot, &Config::releaseRoot}) {
    c = h.config;
    c.*root = differing(c.*root);
    cases.emplace_back("root " + c.*root, c);
  }
  for (const auto& [name, config] : cases) {
    EXPECT_EQ(errorText(NewLinuxSoftwareUpdater(config, settings, tools)), refused) << name;
  }

  // The policy's own error, unchanged: there is no updates.json.
  EXPECT_EQ(errorText(NewLinuxSoftwareUpdater(h.config, settings, tools)),
            errorText(LoadSoftwarePolicy(h.config, h.paths)));

  // The child drops to uid/gid 65534, and the same fixed installation must then be refused. setgid
  // comes first because after setuid the process could no longer change its group. Exit 2 reports
  // a failed drop, and _exit skips the test framework's exit handlers in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(errorText(NewLinuxSoftwareUpdater(h.config, settings, tools)) == refused ? 0 : 1);
  }
  EXPECT_EQ(zorv::testing::exitCodeWithin(child, 10s), 0);
}

}  // namespace
}  // namespace zorv::manager::testing
