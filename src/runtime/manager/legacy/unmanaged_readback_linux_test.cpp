/*
 * Tests the readback against test doubles of systemd-run, systemctl and the candidate, which the
 * ReadbackLayout fixture sets up. The tests cover the exact argument list, every scope refusal,
 * the successful path with its three verifier calls, failures with and without a confirmed exit,
 * workspace ownership, capacity and link handling, the exit query, and diagnostic redaction.
 * Scenario files written before a run steer the doubles, and their logs record what was called.
 * Most tests also assert that the workspace is gone afterwards, because only an unconfirmed exit
 * may leave it in place.
 */
#include "runtime/manager/legacy/unmanaged_readback_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/legacy/legacy_unmanaged.hpp"
#include "runtime/manager/legacy/unmanaged_readback_linux_test_support.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::kProbeId;
using testing::kUnitGone;

// Verbatim copies of the implementation's messages, so any wording change there must be repeated
// here.
const std::string kScope = "privileged reviewed original readback scope and exit verifier required";
const std::string kNotExact = "original readback did not return an exact complete readonly proof";
const std::string kConfirmedPrefix =
    "original manual inputs or readonly session closure not verified; no new owner may start: ";
const std::string kUnconfirmed =
    "original readback failed and its process exit is unconfirmed; no new owner may start";
const std::string kExists = "original readback probe workspace already exists; explicit recovery required";
// The unit name that the fixture's probe id produces.
const std::string kUnit = std::string("zorv-original-readback-") + kProbeId;

// A verifier that always succeeds and counts its calls into the caller's int, so a test can check
// how often the readback consults it.
readbackExitVerifier counting(int& calls) {
  return [&calls](const Context&) -> Status {
    ++calls;
    return ok();
  };
}

// The fixture supplies config, release, settings, request, pki, paths, options and the helper
// binaries directory through ReadbackLayout.
class Readback : public ::testing::Test, public testing::ReadbackLayout {
 protected:
  // The candidate double writes what it observed to this file: ids, working directory,
  // environment, and the state of its input and workspace.
  std::string candidateLog() const { return slurp(paths.readbackRoot + "/candidate.log"); }
};

// The Part's table, word for word, for the backend account 65534:65534.
TEST(ReadbackArguments, ProductionListEqualsTheGolden) {
  // The in-scope inputs are built by hand, and originalReadbackArguments is called without paths,
  // so the default production layout fills the paths in the list below.
  Config config = testing::validConfig();
  config.mode = "production";
  config.operatorUid = 1000;
  Release release;
  release.name = "candidate-1-0123456789abcdef";
  release.manifest.buildId = "candidate-1";
  release.manifest.runtime = RuntimeContract{};
  release.manifest.runtime->storageProvider = "sqlite";
  // Without this feature, readbackScope refuses.
  release.manifest.runtime->requiredManagerFeatures = std::vector<std::string>{"unmanaged-owner-readback-v1"};
  PrivateSettings settings;
  settings.uid = 65534;
  settings.gid = 65534;
  testing::ReadbackLayout layout;
  handover::Request request = layout.request;
  // Must equal release.manifest.buildId.
  request.candidateBuildId = "candidate-1";
  auto args = originalReadbackArguments(config, release, settings, request);
  ASSERT_TRUE(args) << args.error().text();
  const std::string u = kUnit;
  const std::vector<std::string> golden = {
      "--quiet",
      "--no-ask-password",
      "--wait",
      "--pipe",
      "--collect",
      "--unit=" + u + ".service",
      "--property=Type=exec",
      "--property=User=65534",
      "--property=Group=65534",
      "--property=SupplementaryGroups=",
      "--property=UMask=0077",
      "--property=RuntimeDirectory=" + u,
      "--property=RuntimeDirectoryMode=0700",
      "--property=WorkingDirectory=/run/" + u,
      "--property=RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
      "--property=PrivateTmp=yes",
      "--property=PrivateDevices=yes",
      "--property=ProtectSystem=strict",
      "--property=ProtectHome=yes",
      "--property=ReadOnlyPaths=/run/" + u + "/pki",
      "--property=NoNewPrivileges=yes",
      "--property=CapabilityBoundingSet=",
      "--property=AmbientCapabilities=",
      "--property=RestrictSUIDSGID=yes",
      "--property=RestrictNamespaces=yes",
      "--property=LockPersonality=yes",
      "--property=ProtectKernelTunables=yes",
      "--property=ProtectKernelModules=yes",
      "--property=ProtectKernelLogs=yes",
      "--property=ProtectControlGroups=yes",
      "--property=ProtectProc=invisible",
      "--property=ProcSubset=pid",
      "--property=InaccessiblePaths=-/etc/zorv-runtime-manager -/var/lib/zorv-runtime-manager "
      "-/var/lib/zorv-runtime/project -/run/zorv-runtime-manager -/run/docker.sock -/var/run/docker.sock",
      "--property=RuntimeMaxSec=140s",
      "--property=TimeoutStartSec=10s",
      "--property=TimeoutStopSec=15s",
      "--property=KillMode=control-group",
      "--property=SendSIGKILL=yes",
      "--property=MemoryMax=384M",
      "--property=TasksMax=32",
      "--property=LimitNOFILE=128",
      "--property=LimitCORE=0",
      "--property=UnsetEnvironment=LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT GODEBUG GOTRACEBACK GOCOVERDIR "
      "ZORV_GO_AUTH_SECRET ZORV_GO_DATABASE_URL ZORV_GO_MANAGER_SECRET ZORV_GO_BACKUP_PASSPHRASE",
      "--property=Environment=HOME=/run/" + u + " TMPDIR=/tmp LANG=C.UTF-8 PATH=/usr/bin:/bin",
      "--",
      "/opt/zorv-runtime/releases/candidate-1-0123456789abcdef/bin/zorv-runtime",
      "verify-legacy-release",
      "--data-root",
      "/run/" + u + "/pki",
      "--confirmed",
  };
  EXPECT_EQ(*args, golden);

  // The same properties as a unit file: systemd's own verifier only warns
  // about a bad value, so its output must stay empty.
  std::string unit = "[Service]\nExecStart=" + testing::fakeBinary("zorv-fake-candidate");
  std::size_t dash = 0;
  while ((*args)[dash] != "--") ++dash;
  for (std::size_t i = dash + 2; i < args->size(); ++i) unit += " " + (*args)[i];
  unit += "\n";
  for (const std::string& a : *args) {
    // 11 is the length of "--property=", so each property becomes one unit-file line.
    if (a.starts_with("--property=")) unit += a.substr(11) + "\n";
  }
  fs::testing::TestTree dir;
  const std::string file = dir / (u + ".service");
  writeFile(file, unit);
  EXPECT_EQ(
      zorv::testing::shellOutput("SYSTEMD_LOG_COLOR=0 /usr/bin/systemd-analyze verify " + file + " 2>&1"),
      "");
}

TEST_F(Readback, OutOfScopeIsRefusedBeforeAnythingIsCreated) {
  // Each case changes one input away from the fixture's in-scope set. Every case must be refused
  // both by the argument builder and by the full run.
  struct Case {
    const char* name;
    std::function<void(Config&, Release&, PrivateSettings&, handover::Request&)> edit;
  };
  const Case cases[] = {
      {"probe id not a UUID", [](auto&, auto&, auto&, auto& q) { q.probeId = "probe-1"; }},
      {"braced probe id",
       [](auto&, auto&, auto&, auto& q) { q.probeId = std::string("{") + kProbeId + "}"; }},
      {"request invalid", [](auto&, auto&, auto&, auto& q) { q.protocol = "v0"; }},
      {"development", [](Config& c, auto&, auto&, auto&) { c.mode = "development"; }},
      {"other platform", [](Config& c, auto&, auto&, auto&) { c.platform = "linux-riscv64"; }},
      {"other release root", [](Config& c, auto&, auto&, auto&) { c.releaseRoot += "/x"; }},
      {"other state root", [](Config& c, auto&, auto&, auto&) { c.stateRoot += "/x"; }},
      {"other data root", [](Config& c, auto&, auto&, auto&) { c.runtimeDataRoot += "/x"; }},
      {"other project", [](auto&, auto&, auto&, auto& q) { q.projectId = "plant-8"; }},
      {"other profile", [](auto&, auto&, auto&, auto& q) { q.profileId = "line.b"; }},
      {"other candidate build", [](auto&, auto&, auto&, auto& q) { q.candidateBuildId = "candidate-2"; }},
      {"release name", [](auto&, Release& r, auto&, auto&) { r.name = "-candidate"; }},
      {"no contract", [](auto&, Release& r, auto&, auto&) { r.manifest.runtime.reset(); }},
      {"MySQL storage",
       [](auto&, Release& r, auto&, auto&) { r.manifest.runtime->storageProvider = "mysql"; }},
      {"feature missing",
       [](auto&, Release& r, auto&, auto&) { r.manifest.runtime->requiredManagerFeatures.reset(); }},
      {"backend uid 0", [](auto&, auto&, PrivateSettings& s, auto&) { s.uid = 0; }},
      {"backend gid 0", [](auto&, auto&, PrivateSettings& s, auto&) { s.gid = 0; }},
      {"uid -1", [](auto&, auto&, PrivateSettings& s, auto&) { s.uid = 4294967295U; }},
      {"gid -1", [](auto&, auto&, PrivateSettings& s, auto&) { s.gid = 4294967295U; }},
      {"operator uid", [](auto&, auto&, PrivateSettings& s, auto&) { s.uid = 1000; }},
  };
  // Shared across all cases; it must stay 0, which proves that every refusal comes before the
  // first verifier call.
  int calls = 0;
  for (const Case& c : cases) {
    Config config2 = config;
    Release release2 = release.release();
    PrivateSettings settings2 = settings;
    handover::Request request2 = request;
    c.edit(config2, release2, settings2, request2);
    EXPECT_FALSE(originalReadbackArguments(config2, release2, settings2, request2, paths)) << c.name;
    EXPECT_EQ(errorText(runOriginalReadback(Context::background(), config2, release2, settings2, request2,
                                            &pki, counting(calls), options)),
              kScope)
        << c.name;
  }
  handover::Request otherCertificate = request;
  // A well-formed digest that differs from the PKI receipt's digest.
  otherCertificate.clientCertificateSha256 = std::string(64, '7');
  EXPECT_EQ(errorText(runOriginalReadback(Context::background(), config, release.release(), settings,
                                          otherCertificate, &pki, counting(calls), options)),
            kScope);
  EXPECT_EQ(errorText(runOriginalReadback(Context::background(), config, release.release(), settings, request,
                                          nullptr, counting(calls), options)),
            kScope)
      << "no PKI";
  // run is the fixture's helper; nullptr gives it an empty verifier.
  EXPECT_EQ(errorText(run(nullptr)), kScope) << "no exit verifier";
  // No case reached the verifier, created the workspace or started systemd-run.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(sfs::exists(workspace()));
  EXPECT_FALSE(systemdRunRan());

  // The child drops to 65534:65534 and must still get kScope. setgid comes first because after
  // setuid the process could no longer change its gid.
  pid_t child = ::fork();
  if (child == 0) {
    bool refused = ::setgid(65534) == 0 && ::setuid(65534) == 0 && errorText(run(counting(calls))) == kScope;
    ::_exit(refused ? 0 : 1);
  }
  // The child exits 0 only when both id changes succeeded and the refusal text matched.
  EXPECT_EQ(zorv::testing::exitCodeWithin(child, std::chrono::seconds(10)), 0) << "a caller that is not root";
  EXPECT_FALSE(sfs::exists(workspace()));
}

TEST_F(Readback, ConfirmedReportComesBackAndTheWorkspaceGoes) {
  int calls = 0;
  auto report = run(counting(calls));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->Validate(request));
  // One verifier call comes from runOriginalReadback and two from runInWorkspace, before and after
  // the service.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(sfs::exists(workspace()));

  auto args = originalReadbackArguments(config, release.release(), settings, request, paths);
  ASSERT_TRUE(args);
  std::string logged;
  for (const std::string& a : *args) logged += a + "\n";
  // The systemd-run double logged its arguments one per line; they must match the computed list
  // exactly.
  EXPECT_EQ(slurp(bin + "/systemd-run.args"), logged);
  // What the candidate saw: the backend ids, the workspace as both working directory and HOME, the
  // unit's environment, compact JSON on standard input, mode 700, and a tree owned by the backend.
  EXPECT_EQ(candidateLog(), "uid=65534\ngid=65534\ncwd=" + workspace() + "\nenvironment=HOME=" + workspace() +
                                "|TMPDIR=/tmp|LANG=C.UTF-8|PATH=/usr/bin:/bin\nstdinCompact=yes\n"
                                "workspaceMode=700\ntreeOwned=yes\n");
  EXPECT_EQ(systemctlCalls(), "") << "a confirmed run needs no stop";
}

TEST_F(Readback, ExitVerifierErrorsPassUnchanged) {
  // failing chooses which of the three verifier calls fails; its error must come back word for
  // word.
  for (int failing = 1; failing <= 3; ++failing) {
    int calls = 0;
    auto verifier = [&](const Context&) -> Status {
      if (++calls == failing) return fail("owners moved at call " + std::to_string(failing));
      return ok();
    };
    EXPECT_EQ(errorText(run(verifier)), "owners moved at call " + std::to_string(failing));
    // The third call is the one after the service, so only in that case has systemd-run run.
    EXPECT_EQ(systemdRunRan(), failing == 3) << failing;
    // Even when the failure comes after the run, the workspace is removed.
    EXPECT_FALSE(sfs::exists(workspace())) << failing;
  }
}

TEST_F(Readback, ReleaseChangedAroundTheRun) {
  const std::string file = release.dir + "/manifest.json";
  const std::string original = slurp(file);
  // The manifest is rewritten either during the first verifier call, where the check before the
  // workspace catches it, or during the third, where the check after the run catches it. A
  // trailing space is enough to change the digest.
  for (int changing : {1, 3}) {
    int calls = 0;
    auto verifier = [&](const Context&) -> Status {
      if (++calls == changing) writeFile(file, original + " ");
      return ok();
    };
    EXPECT_EQ(errorText(run(verifier)), changing == 1 ? "signed readback candidate changed"
                                                      : "signed candidate changed during original readback");
    EXPECT_FALSE(sfs::exists(workspace())) << changing;
    // Restored so the next iteration starts from the signed manifest.
    writeFile(file, original);
  }
}

TEST_F(Readback, AnswersThatAreNoExactProofAreRefused) {
  // Each mode makes the candidate double answer differently; none of these answers may pass as an
  // exact report.
  for (const char* mode : {"changed", "extra", "two"}) {
    candidateScenario(std::string("mode=") + mode + "\n");
    int calls = 0;
    EXPECT_EQ(errorText(run(counting(calls))), kNotExact) << mode;
    EXPECT_FALSE(sfs::exists(workspace())) << mode;
  }
}

TEST_F(Readback, FailedRunWithItsEndConfirmed) {
  // Credentials that the passwords mode can echo on standard error; the expected diagnostic shows
  // them only as [redacted].
  handover::Request withUser = request;
  (*withUser.catalog.groups)[0].connection.username = "alice";
  (*withUser.catalog.groups)[0].connection.password = "alice-secret";
  // Only the helper that sleeps past its limit gets a short one: every
  // other run ends by itself, however slow the host.
  const struct {
    const char* name;
    std::string candidate;
    std::string systemdRun;
    std::string diagnostic;
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  } cases[] = {
      {"exit 1", "mode=exit1\n", "", "readonly helper failed without diagnostics"},
      {"passwords on standard error", "mode=passwords\n", "",
       "login [redacted]:[redacted] login [redacted]:[redacted]"},
      {"past the time limit", "mode=sleep\n", "", "readonly helper failed without diagnostics",
       std::chrono::milliseconds(800)},
      {"systemd-run fails", "", "exit=1\n", "readonly helper failed without diagnostics"},
  };
  // request is the fixture member that run sends.
  request = withUser;
  for (const auto& c : cases) {
    options.runLimit = c.limit;
    candidateScenario(c.candidate);
    writeFile(bin + "/systemd-run.scenario", c.systemdRun);
    // Cleared for each case, so systemctlCalls shows only this run's stop and show.
    sfs::remove(bin + "/systemctl.calls");
    int calls = 0;
    EXPECT_EQ(errorText(run(counting(calls))), kConfirmedPrefix + c.diagnostic) << c.name;
    // Only the outer verifier call and the one before the service run; a failed run never reaches
    // the third.
    EXPECT_EQ(calls, 2) << c.name;
    // The stop comes first, then the exit query, each with its exact arguments.
    EXPECT_EQ(systemctlCalls(), "stop " + kUnit + ".service\nshow " + kUnit +
                                    ".service --property=LoadState,ActiveState,SubState,MainPID,ControlPID "
                                    "--no-pager\n")
        << c.name;
    EXPECT_FALSE(sfs::exists(workspace())) << c.name;
  }
}

TEST_F(Readback, UnconfirmedEndKeepsTheWorkspaceAndRefusesEveryRetry) {
  candidateScenario("mode=exit1\n");
  // The unit is still deactivating while show exits with status 0, so the exit is unconfirmed and
  // the workspace with its identity stays.
  showUnit("LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nMainPID=0\nControlPID=0\n", 0);
  int calls = 0;
  EXPECT_EQ(errorText(run(counting(calls))), kUnconfirmed);
  ASSERT_TRUE(sfs::exists(workspace() + "/pki/client.der"));

  // Even once the unit is gone, the leftover workspace alone refuses the retry.
  unitGone();
  candidateScenario("");
  EXPECT_EQ(errorText(run(counting(calls))), kExists);
  EXPECT_TRUE(sfs::exists(workspace() + "/pki/client.der")) << "left for inspection";
}

TEST_F(Readback, AnExistingWorkspaceIsNeverTouched) {
  // A plain file at the workspace path also counts as existing, and it is left exactly as found.
  writeFile(workspace(), "someone else's");
  int calls = 0;
  EXPECT_EQ(errorText(run(counting(calls))), kExists);
  EXPECT_EQ(slurp(workspace()), "someone else's");
  sfs::remove(workspace());

  // The same holds for a directory: its contents are untouched and systemd-run never runs.
  sfs::create_directory(workspace());
  writeFile(workspace() + "/kept", "x");
  EXPECT_EQ(errorText(run(counting(calls))), kExists);
  EXPECT_EQ(slurp(workspace() + "/kept"), "x");
  EXPECT_FALSE(systemdRunRan());
}

TEST_F(Readback, ALinkLeftInTheWorkspaceIsRemovedNotFollowed) {
  // In link mode the candidate leaves a link in the workspace. The run still succeeds, the
  // workspace is removed, and this file outside it keeps its content.
  const std::string target = writeFile(paths.readbackRoot + "/candidate.target", "outside");
  candidateScenario("link=1\n");
  int calls = 0;
  ASSERT_TRUE(run(counting(calls)));
  EXPECT_FALSE(sfs::exists(workspace()));
  EXPECT_EQ(slurp(target), "outside");
}

TEST_F(Readback, ARequestPastSixteenMebibytesIsRefused) {
  // One OFF string that brings the catalog to its bound: the request
  // around it then passes 16 MiB.
  handover::Catalog catalog;
  catalog.groups = std::vector<handover::Group>{
      {.connection = handover::testing::connection("plc-a"), .leaves = {handover::testing::leaf("m", "c")}}};
  // base is the catalog's size with its original OFF value. The new value's length is 16 MiB minus
  // base, minus its two quotes, plus 5 for the value it replaces (the assert below confirms this),
  // which lands the catalog alone on exactly 16 MiB.
  const std::size_t base = json::encode(catalog).size();
  (*catalog.groups)[0].leaves[0].offValue =
      handover::testing::raw("\"" + std::string(16777216 - base - 2 + 5, 'a') + "\"");
  ASSERT_EQ(json::encode(catalog).size(), 16777216u);
  request.catalog = catalog;
  // The request is still valid, so the refusal comes from the size limit alone.
  ASSERT_TRUE(request.Validate());
  int calls = 0;
  // The other request fields push the encoded request past 16 MiB, and it is refused before the
  // workspace or systemd-run exists.
  EXPECT_EQ(errorText(run(counting(calls))), "bounded private original readback request required");
  EXPECT_FALSE(sfs::exists(workspace()));
  EXPECT_FALSE(systemdRunRan());
}

class ReadbackIdentity : public Readback {
 protected:
  // Clears the process-wide hook so that it cannot leak into later tests.
  void TearDown() override { detail::setReadbackIdentityHook(nullptr); }
};

TEST_F(ReadbackIdentity, PreparedTreeBelongsToTheBackend) {
  // Called directly, without a run: the workspace, pki and its members must all end up owned by
  // 65534:65534, and the workspace must have mode 0700.
  ASSERT_TRUE(prepareReadbackIdentity(workspace(), &pki, settings));
  for (const std::string& p : {workspace(), workspace() + "/pki", workspace() + "/pki/legacy-trusted",
                               workspace() + "/pki/client.der"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  struct stat ws {};
  ASSERT_EQ(::stat(workspace().c_str(), &ws), 0);
  EXPECT_EQ(ws.st_mode & 07777, 0700u);
}

TEST_F(ReadbackIdentity, RefusalsOfThePreparation) {
  // A null PKI is refused before mkdir.
  EXPECT_EQ(errorText(prepareReadbackIdentity(workspace(), nullptr, settings)),
            "reviewed original OPC UA identity required");
  const std::string kNew =
      "new original readback workspace required; inspect the previous probe instead of replacing it";
  // An existing directory and a missing parent both make mkdir fail, and both give the same
  // message.
  sfs::create_directory(workspace());
  EXPECT_EQ(errorText(prepareReadbackIdentity(workspace(), &pki, settings)), kNew);
  sfs::remove(workspace());
  EXPECT_EQ(errorText(prepareReadbackIdentity(paths.readbackRoot + "/missing/ws", &pki, settings)), kNew);

  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* want;
  } planted[] = {
      {"link", [](const std::string& w) { sfs::create_symlink("/etc/passwd", w + "/pki/passwd"); },
       "link in new original readback identity"},
      {"fifo", [](const std::string& w) { ASSERT_EQ(::mkfifo((w + "/pki/pipe").c_str(), 0600), 0); },
       "unexpected original readback identity member"},
  };
  // The hook plants an entry after materialising and before the walk. The link must be refused
  // without being followed, and the FIFO refused as neither a directory nor a regular file.
  for (const auto& c : planted) {
    detail::setReadbackIdentityHook([&](std::string_view w) { c.plant(std::string(w)); });
    EXPECT_EQ(errorText(prepareReadbackIdentity(workspace(), &pki, settings)), c.want) << c.name;
    // A failed preparation leaves its workspace in place, so it is cleared here to let the next
    // case create it again.
    sfs::remove_all(workspace());
  }
  struct stat passwd {};
  ASSERT_EQ(::stat("/etc/passwd", &passwd), 0);
  // /etc/passwd is still owned by root, which shows that chown never went through the link.
  EXPECT_EQ(passwd.st_uid, 0u) << "the link was never followed";
}

TEST_F(ReadbackIdentity, CapacityCountsTheWorkspaceItself) {
  // The workspace and pki/ are two entries; the files fill the rest.
  auto fileSet = [](std::size_t files) {
    std::map<std::string, std::string> set;
    for (std::size_t i = 0; i < files; ++i) set[fmt::format("f{}", i)] = "";
    return testing::handMadePKI(std::move(set));
  };
  // 2046 files plus the workspace and pki make 2048 entries, exactly the capacity.
  LegacyPKI full = fileSet(2046);
  EXPECT_TRUE(prepareReadbackIdentity(workspace(), &full, settings));
  sfs::remove_all(workspace());
  // One more file makes 2049 entries and fails.
  LegacyPKI over = fileSet(2047);
  EXPECT_EQ(errorText(prepareReadbackIdentity(workspace(), &over, settings)),
            "original readback identity exceeds capacity");
}

TEST_F(Readback, ExitQueryOfTheProbeUnit) {
  // A probe id that is not a UUID is refused before systemctl is asked.
  EXPECT_EQ(errorText(originalReadbackExited(Context::background(), "probe-1", options)),
            "fresh scoped original readback probe UUID required");
  const std::string kRefused = "previous read-only probe exit is unconfirmed; no new owner may start";
  // Exit status 1 is accepted only in the gone case; the same dead state with status 1 but still
  // loaded is refused. A key given twice is refused before any value is judged, and output past 1
  // MiB is refused as well.
  const struct {
    const char* name;
    std::string lines;
    int status;
    std::string want;
  } cases[] = {
      {"gone", kUnitGone, 1, ""},
      {"loaded and dead", "LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=0\n",
       0, ""},
      {"failed", "LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\nControlPID=0\n", 0, ""},
      {"failed command, still loaded",
       "LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=0\n", 1, kRefused},
      {"a key twice", std::string(kUnitGone) + "MainPID=0\n", 1, "ambiguous old readback process state"},
      {"deactivating", "LoadState=loaded\nActiveState=deactivating\nSubState=stop\nMainPID=0\nControlPID=0\n",
       0, kRefused},
      {"control process", "LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=17\n",
       0, kRefused},
      {"main process", "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=42\nControlPID=0\n",
       0, kRefused},
      {"nothing said", "", 1, kRefused},
      {"past 1 MiB", std::string(kUnitGone) + "X=" + std::string(1048576, 'x') + "\n", 1, kRefused},
  };
  for (const auto& c : cases) {
    // showUnit sets what the systemctl double prints for show and the status it exits with; an
    // empty want marks success.
    showUnit(c.lines, c.status);
    EXPECT_EQ(errorText(originalReadbackExited(Context::background(), kProbeId, options)), c.want) << c.name;
  }
}

// The unmanaged controller's run hook is the probe's one caller: it checks
// the release, its candidate receipt and the private settings first.
TEST_F(Readback, TheRunHookReadsBackThroughTheProbe) {
  // The private settings are written where the controller's paths point, as a 0600 file inside a
  // 0755 directory.
  paths.privateSettings = tree / "etc/private.json";
  sfs::create_directories(tree / "etc");
  ASSERT_EQ(::chmod((tree / "etc").c_str(), 0755), 0);
  writeFile(paths.privateSettings, json::encode(settings), 0600);
  LegacyController controller;
  controller.enrollment = config;
  controller.paths = &paths;
  UnmanagedHookOptions hookOptions;
  hookOptions.readback = options;
  auto hooks = detail::unmanagedHooks(controller, std::make_shared<legacyDockerHost>(),
                                      originalSourceEnrollment{}, hookOptions);
  unmanagedLegacySource source;
  source.requestId = testing::kOperationId;
  source.releaseName = release.name;
  int calls = 0;
  // The expected text is whatever requireCandidateReceipt reports when no receipt exists. It must
  // be non-empty, and the hook must stop before any verifier call.
  const std::string noReceipt =
      errorText(Result<void>(requireCandidateReceipt(testing::kOperationId, config, release.release())));
  ASSERT_NE(noReceipt, "");
  EXPECT_EQ(errorText(hooks->run(Context::background(), source, request, pki, counting(calls))), noReceipt);
  EXPECT_EQ(calls, 0);

  // A receipt that matches the operation, project, profile, release, build, manifest digest and
  // report digest, with originalReadback set. It is written under stateRoot/data, where the hook
  // then finds it.
  candidateCheckReceipt receipt{.formatVersion = 1,
                                .projectId = config.identity.projectId,
                                .profileId = config.identity.profileId,
                                .requestId = testing::kOperationId,
                                .releaseName = release.name,
                                .buildId = release.manifest.buildId,
                                .manifestSha256 = release.manifestSha256,
                                .reportSha256 = testing::hexSha256(release.reportBytes),
                                .checkedAt = "2026-12-14T09:00:00Z",
                                .originalReadback = true};
  sfs::create_directories(config.stateRoot + "/data");
  writeFile(config.stateRoot + "/data/initial-candidate-" + testing::kOperationId + ".json",
            json::encode(receipt), 0600);
  auto report = hooks->run(Context::background(), source, request, pki, counting(calls));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->Validate(request));
  // The same three verifier calls as a direct run.
  EXPECT_EQ(calls, 3);
}

TEST(ReadbackDiagnostic, RedactsFlattensAndBounds) {
  // Two groups: one whose password contains its username, and one with an empty username, which
  // redaction skips.
  handover::Request request;
  request.catalog.groups = std::vector<handover::Group>{{.connection = handover::testing::connection("a")},
                                                        {.connection = handover::testing::connection("b")}};
  (*request.catalog.groups)[0].connection.username = "admin";
  (*request.catalog.groups)[0].connection.password = "admin-pass";
  (*request.catalog.groups)[1].connection.username = "";
  (*request.catalog.groups)[1].connection.password = "pass";
  // "pass admin-pass" shows the order across groups: group 0's password is replaced first, so
  // group 1's password "pass" then matches only the leading word. "\n\x01\t" flattens to two
  // spaces, trims to nothing and gives the fallback.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"password holding the user name", "login admin:admin-pass", "login [redacted]:[redacted]"},
      {"connection by connection", "pass admin-pass", "[redacted] [redacted]"},
      {"line breaks and tabs", "a\nb\rc\td", "a b c d"},
      {"other control characters and DEL", std::string("a\x01\x1b") + "b\x7f" + "c", "abc"},
      {"bounded", std::string(1300, 'x'), std::string(1200, 'x')},
      {"trimmed", "  \n spaced \t ", "spaced"},
      {"nothing left", "\n\x01\t", "readonly helper failed without diagnostics"},
  };
  for (const auto& c : cases) EXPECT_EQ(readbackDiagnostic(c.text, request), c.want) << c.name;
}

}  // namespace
}  // namespace zorv::manager
