// End-to-end runs of the built executable: roles, dispatch order, flag
// errors, the envelope and the enrollment's sentences as an operator sees
// them.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/config.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using fs::testing::TestTree;
using manager::Config;
using manager::testing::validConfig;

using testing::envelope;
using testing::kExecutable;
using testing::Outcome;
using testing::run;
using testing::runProgram;
using testing::writeConfig;

// The sentence a run ends with when a verb the executable does not name passes every flag and
// enrollment check, so the tests below use it to mean that validation got all the way through.
constexpr const char* kNotExposed =
    "activation/service operations are not exposed until trusted controllers are integrated";
// One sentence covers two faults: a missing --config and any positional argument left after the
// flags.
constexpr const char* kExplicitConfig = "explicit --config required; unknown positional arguments rejected";

// The envelope message for a run with no verb. Adjacent literals join into one string, so the
// split between "stop, " and "activate" adds no extra characters.
constexpr const char* kUsageLine =
    "commands: version, inspect-initial-windows, install-managed-linux, install-managed-windows, "
    "install-signed-windows, repair-recovery-windows, device-request-windows, software-task-status-windows, "
    "install-linux, verify, stage, status, service-unit, desktop-entry, viewer-config, view, serve, start, "
    "stop, "
    "activate, rollback, recover, backup-prune";

// Written to standard error ahead of the envelope on flag parse errors and help requests. Flags
// appear in alphabetical order, each as a name line followed by a tab-indented description.
constexpr const char* kGeneralUsage =
    "Usage of zorv-runtime-manager:\n"
    "  -config string\n    \tProtected enrollment configuration\n"
    "  -development-pilot\n    \tExplicit isolated pilot; never enables production mode\n"
    "  -package string\n    \tSigned compiled project package\n"
    "  -private-settings string\n    \tPrivate backend settings and portable backup key\n"
    "  -release string\n    \tAlready verified immutable release\n"
    "  -request-id string\n    \tStable operation identity for safe retry\n"
    "  -viewer-enrollment string\n    \tPublic protected desktop enrollment\n"
    "  -viewer-renderer-sid string\n    \tActual Windows desktop account SID; viewer-config only\n"
    "  -viewer-state string\n    \tPrivate state owned by the desktop user\n";

// With no verb the run exits 1 and prints the verb list in the envelope. The version verb ignores
// extra words and even an undefined flag, and exits 0 with nothing on standard error.
TEST(EntryTest, UsageAndVersion) {
  Outcome none = run({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, envelope(kUsageLine));

  Outcome version = run({"version", "extra", "--bogus"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "Zorv Runtime Manager 0.47.32\n");
  EXPECT_EQ(version.err, "");
}

// A start with no argument at all, not even a program name.
TEST(EntryTest, EmptyArgumentListEndsLikeNoVerb) {
  // Spawns directly rather than through runCommand so that argv is the empty list, with no program
  // name, and the environment is empty.
  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  char* argv[] = {nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, kExecutable, &actions, nullptr, argv, envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  std::string err;
  char buf[4096];
  // Reads until read returns 0 (end-of-file) or -1.
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<std::size_t>(n));
  ::close(errPipe[0]);
  int status = 0;
  // WIFEXITED confirms the child ended by exiting, not by a signal, before its exit status is
  // compared.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, envelope(kUsageLine));
}

// The read end of the stdout pipe is closed before the start, so the child's write of the version
// line meets a pipe with no reader. The test expects exit code 1 with signal 0 and a broken-pipe
// envelope.
TEST(EntryTest, ClosedStandardOutputFailsTheRun) {
  int outPipe[2];
  int errPipe[2];
  ASSERT_EQ(::pipe(outPipe), 0);
  ASSERT_EQ(::pipe(errPipe), 0);
  ::close(outPipe[0]);
  auto child = process::start({.program = kExecutable, .args = {"version"}},
                              {.output = outPipe[1], .errorOutput = errPipe[1]});
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Checked only after the parent's copies of the write ends are closed, so an early return here
  // leaves neither pipe end open in the parent.
  ASSERT_TRUE(child) << child.error().text();
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<std::size_t>(n));
  ::close(errPipe[0]);
  // The wait comes after standard error is drained, so the child cannot block on a full error
  // pipe.
  auto exit = child->wait(Context::background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, 0);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(err, envelope("write /dev/stdout: broken pipe"));
}

// On a flag error the diagnostic line, the general usage and then an envelope carrying the same
// text are compared as one string, so their order is part of the expectation.
TEST(EntryTest, FlagErrorsWriteDiagnosticUsageThenEnvelope) {
  Outcome bogus = run({"status", "--bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, std::string("flag provided but not defined: -bogus\n") + kGeneralUsage +
                           envelope("flag provided but not defined: -bogus"));

  // All three spellings of help are failures: exit 1, the usage text, then "flag: help requested",
  // with no diagnostic line first.
  for (const char* help : {"-h", "-help", "--help"}) {
    Outcome o = run({"status", help});
    EXPECT_EQ(o.code, 1) << help;
    EXPECT_EQ(o.err, kGeneralUsage + envelope("flag: help requested")) << help;
  }

  // The verb "frob" is unknown, yet the flag parse error is what gets reported, so flags are
  // parsed before the verb is judged.
  Outcome missingValue = run({"frob", "--config"});
  EXPECT_EQ(missingValue.err, std::string("flag needs an argument: -config\n") + kGeneralUsage +
                                  envelope("flag needs an argument: -config"));
}

// The envelope escapes <, > and & inside the message.
TEST(EntryTest, EnvelopeEscapesMarkup) {
  Outcome o = run({"frob", "--config", "/missing/a<b>&.json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(
      o.err,
      R"({"error":{"code":"runtime_manager_operation_failed","message":"lstat /missing/a\u003cb\u003e\u0026.json: no such file or directory"}})"
      "\n");
}

// Each case is chosen so that two checks could both fire and only the earlier one is reported.
TEST(EntryTest, DispatchOrder) {
  TestTree t;
  const std::string valid = t / "enrollment.json";
  writeConfig(valid, validConfig());
  const std::string helper = t / "zorv-runtime-control";
  // The same executable, run through a link with this name, answers as the device helper, as the
  // first case shows.
  ASSERT_EQ(::symlink(kExecutable, helper.c_str()), 0);

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  // The "renderer sid" cases show that this flag is refused before --config is even required. A
  // viewer path with an unnamed verb is refused even with a valid config. In "flag-like verb" the
  // first word "--config" is taken as the verb, which leaves the path as a positional argument.
  const std::vector<Case> cases = {
      {"device helper with an argument", helper, {"x"}, "device helper does not accept arguments"},
      {"device-request with an argument",
       kExecutable,
       {"device-request", "x"},
       "device-request does not accept arguments"},
      {"status without --config", kExecutable, {"status"}, kExplicitConfig},
      {"status with a positional argument",
       kExecutable,
       {"status", "--config", "/etc/zorv-runtime-manager/enrollment.json", "extra"},
       kExplicitConfig},
      {"renderer sid outside viewer-config",
       kExecutable,
       {"view", "--viewer-enrollment", "/a", "--viewer-state", "/b", "--viewer-renderer-sid", "S-1"},
       "--viewer-renderer-sid is accepted only when generating protected desktop policy"},
      {"renderer sid checked before --config",
       kExecutable,
       {"frob", "--viewer-renderer-sid", "S-1"},
       "--viewer-renderer-sid is accepted only when generating protected desktop policy"},
      {"unnamed verb without --config", kExecutable, {"frob"}, kExplicitConfig},
      {"unnamed verb with a viewer path",
       kExecutable,
       {"frob", "--config", valid, "--viewer-state", "/b"},
       kExplicitConfig},
      {"unnamed verb with --config", kExecutable, {"frob", "--config", valid}, kNotExposed},
      {"flag-like verb", kExecutable, {"--config", valid}, kExplicitConfig},
  };
  // Every case exits 1 with nothing on standard output; only the envelope message differs.
  for (const auto& c : cases) {
    Outcome o = runProgram(c.program, c.args);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, envelope(c.want)) << c.name;
  }
}

// Builds n distinct ids "key-0" to "key-(n-1)", all mapped to the same valid Ed25519 PEM. With
// manyKeys(33) the key texts are valid, so the rejection comes from the count alone.
std::map<std::string, std::string> manyKeys(std::size_t n) {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < n; ++i) m["key-" + std::to_string(i)] = manager::testing::ed25519Pem();
  return m;
}

// Every sentence of loading and validating an enrollment, in the order the
// rules are checked.
TEST(EnrollmentTest, SentencesThroughTheCommandLine) {
  TestTree t;
  // A second tree under /run, made 0755. Below, the production config placed here is accepted,
  // while the same config under t is refused as not root protected.
  TestTree runTree{"/run"};
  ASSERT_EQ(::chmod(runTree.path().c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  // Each case changes one field of a valid config, and the cases are listed in the order the
  // executable checks its rules.
  const std::vector<Case> cases = {
      {"mode", [](Config& c) { c.mode = "pilot"; },
       "explicit manager mode/project/profile enrollment required"},
      {"operator", [](Config& c) { c.operatorUid = 4294967295U; }, "invalid enrolled operator account"},
      {"paths", [](Config& c) { c.stateRoot = "/"; },
       "manager paths must be absolute, normalized and not filesystem roots"},
      {"overlap", [](Config& c) { c.inbox = c.stateRoot + "/inbox"; },
       "manager/runtime/inbox path boundaries overlap"},
      {"platform", [](Config& c) { c.platform = "windows-amd64"; },
       "manager enrollment platform differs from this executable"},
      {"host control",
       [](Config& c) {
         // With host control enabled, an inbox under the host-control directory must be refused as
         // overlapping.
         c.hostControl = true;
         c.inbox = "/var/lib/zorv-runtime/host-control/inbox";
       },
       "host-control and Manager/runtime/upload boundaries overlap"},
      {"no keys", [](Config& c) { c.trustedKeys->clear(); }, "explicit company signing keys required"},
      {"33 keys", [](Config& c) { c.trustedKeys = manyKeys(33); }, "explicit company signing keys required"},
      {"key id", [](Config& c) { (*c.trustedKeys)["-x"] = manager::testing::ed25519Pem(); },
       "invalid signing key id"},
      {"key text", [](Config& c) { (*c.trustedKeys)["company-2026"] = "x"; },
       "Ed25519 SPKI public key required"},
      {"retention", [](Config& c) { c.backupDays = 366; },
       "explicit supported protocols and bounded backup retention required"},
  };
  // Numbers the files so that each case writes and reads its own enrollment.
  int n = 0;
  for (const auto& c : cases) {
    Config config = validConfig();
    c.change(config);
    std::string path = t / ("enrollment-" + std::to_string(n++) + ".json");
    writeConfig(path, config);
    // The verb frob is used because a config that passes every rule ends with kNotExposed, so any
    // other sentence names the first rule that failed.
    Outcome o = run({"frob", "--config", path});
    EXPECT_EQ(o.err, envelope(c.want)) << c.name;
  }

  // The reading steps and the production path rules.
  const std::string empty = t / "empty.json";
  // A zero-length file is refused before any JSON is parsed, and the message names only the file's
  // base name.
  std::ofstream(empty).close();
  EXPECT_EQ(run({"frob", "--config", empty}).err, envelope("regular bounded file required: empty.json"));
  const std::string unknown = t / "unknown.json";
  // Any field the Config type does not declare is rejected.
  std::ofstream(unknown) << R"({"formatVersion":1,"extra":true})";
  EXPECT_EQ(run({"frob", "--config", unknown}).err, envelope(R"(json: unknown field \"extra\")"));
  const std::string range = t / "range.json";
  // 4294967296 is one past the largest uint32, so decoding itself fails before any validation rule
  // runs.
  std::ofstream(range) << R"({"operatorUid":4294967296})";
  EXPECT_EQ(run({"frob", "--config", range}).err,
            envelope("json: cannot unmarshal number into Config.operatorUid of type uint32"));

  // Production mode adds path rules. A relative path is refused even though the file exists in the
  // working directory, a path under t is refused as not root protected, and the copy under runTree
  // passes. The relative development path after these passes, so the path rules apply only to
  // production.
  Config production = validConfig();
  production.mode = "production";
  writeConfig(t / "production.json", production);
  writeConfig(runTree / "production.json", production);
  EXPECT_EQ(run({"frob", "--config", "production.json"}, runTree.path()).err,
            envelope("absolute normalized production enrollment path required"));
  EXPECT_EQ(run({"frob", "--config", t / "production.json"}).err,
            envelope("production manager config/code/state path is not root protected"));
  EXPECT_EQ(run({"frob", "--config", runTree / "production.json"}).err, envelope(kNotExposed));
  writeConfig(t / "development.json", validConfig());
  EXPECT_EQ(run({"frob", "--config", "development.json"}, t.path()).err, envelope(kNotExposed));
}

}  // namespace
}  // namespace zorv::cli
