// The host installation, Manager software and boot verbs: their misuse
// messages and usage through the built executable, and in-process the
// arguments, limits and order in which they call their owners.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/cmd/zorv-runtime-manager/install_verbs.hpp"
#include "runtime/manager/control.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::Outcome;
using namespace std::chrono_literals;

// The only message the two boot verbs give for any argument at all.
constexpr const char* kBoot = "software boot commands do not accept caller paths or arguments";

// One install verb with its exact misuse refusal and its exact usage text.
struct Family {
  std::string verb;
  std::string misuse;
  std::string usage;
};

// Four verbs. Each usage block lists the verb's flags with single dashes and tab-indented
// descriptions, and is compared exactly.
const std::vector<Family> kFamilies = {
    {"install-linux", "install-linux requires an absolute --request and explicit --confirm",
     "Usage of install-linux:\n"
     "  -confirm\n    \tInstall only the inactive Manager; no project or desktop cutover\n"
     "  -request string\n    \tPrivate provisioning request, including off-device recovery secret\n"},
    {"install-managed-linux", "install-managed-linux requires an absolute --request and explicit --confirm",
     "Usage of install-managed-linux:\n"
     "  -confirm\n    \tInstall only a signed inactive Manager/recovery pair\n"
     "  -recover\n    \tRestore only an interrupted initial software enrollment\n"
     "  -request string\n    \tPrivate signed initial installation request\n"},
    {"bootstrap-software-linux", "bootstrap-software-linux requires --request and --confirm",
     "Usage of bootstrap-software-linux:\n"
     "  -confirm\n    \tUpgrade only the never-activated supervisor\n"
     "  -recover\n    \tRestore only an interrupted bootstrap\n"
     "  -request string\n    \tOwner-only signed inactive-Manager bootstrap request\n"},
    {"software-request", "software-request requires --request and --confirm",
     "Usage of software-request:\n"
     "  -confirm\n    \tRun only a signed Manager software operation\n"
     "  -request string\n    \tOwner-only scoped software request\n"},
};

// A FIFO with no writer: whatever opened it for reading would hang until
// the run's bound, so a prompt answer shows nothing read it.
class InstallVerbs : public ::testing::Test {
 protected:
  // Only the read side is ever opened by a verb, so a run that reads the request blocks instead of
  // failing fast.
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  fs::testing::TestTree tree;
  std::string fifo = tree / "request";
};

// Five shapes per verb: missing request, missing confirm, a relative request path, confirm set to
// false, and a trailing positional. All four verbs refuse even the relative path.
TEST_F(InstallVerbs, MisuseIsRefusedBeforeTheRequestIsOpened) {
  for (const Family& f : kFamilies) {
    const std::vector<std::vector<std::string>> shapes = {
        {f.verb, "--confirm"},
        {f.verb, "--request", fifo},
        {f.verb, "--request", "request.json", "--confirm"},
        {f.verb, "--request", fifo, "--confirm=false"},
        {f.verb, "--request", fifo, "--confirm", "extra"},
    };
    for (const auto& args : shapes) {
      Outcome o = testing::run(args);
      EXPECT_EQ(o.code, 1) << args.size();
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, envelope(f.misuse)) << f.verb << " " << args.size();
    }
  }
  // Boot verbs refuse any argument, including --help and the FIFO path, which is therefore never
  // opened.
  for (std::string verb : {"software-check-boot", "software-recover-boot"}) {
    for (const std::string& extra : std::vector<std::string>{"x", "--help", fifo}) {
      Outcome o = testing::run({verb, extra});
      EXPECT_EQ(o.err, envelope(kBoot)) << verb << " " << extra;
    }
  }
}

// Both -h and an undefined flag exit 1. The undefined flag first prints a line naming it, then the
// usage text, then the envelope with the same text.
TEST_F(InstallVerbs, HelpAndUndefinedFlagsShowTheVerbsUsage) {
  for (const Family& f : kFamilies) {
    Outcome help = testing::run({f.verb, "-h"});
    EXPECT_EQ(help.code, 1);
    EXPECT_EQ(help.err, f.usage + envelope("flag: help requested")) << f.verb;
    Outcome bogus = testing::run({f.verb, "--bogus"});
    EXPECT_EQ(bogus.err, "flag provided but not defined: -bogus\n" + f.usage +
                             envelope("flag provided but not defined: -bogus"))
        << f.verb;
  }
}

// One verb run in-process with standard output and error in files.
struct InProcess {
  // Members initialize in declaration order, so both files are open before io is built from their
  // descriptors. Each file is created 0600 and truncated.
  explicit InProcess(const std::string& dir)
      : outPath(dir + "/out"),
        errPath(dir + "/err"),
        out(::open(outPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600)),
        err(::open(errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600)),
        io(out.get(), err.get()) {}
  // The invocation gets a background context without a deadline; any limit seen by an owner comes
  // from the verb itself.
  Status run(std::string verb, std::vector<std::string> args,
             const std::function<Status(Invocation&)>& handler) {
    Invocation inv{Context::background(), io, verb, args};
    return handler(inv);
  }
  std::string printed() const { return fs::testing::slurp(outPath); }
  std::string outPath;
  std::string errPath;
  UniqueFd out;
  UniqueFd err;
  Io io;
};

// One owner call, with the whole seconds left on its context at the moment of the call.
struct Call {
  std::string owner;
  std::string request;
  std::string version;
  bool recover = false;
  std::chrono::seconds limit{0};
};

// Rounds up, so a 180 s deadline with a few milliseconds used still reads 180 s (179.997 s becomes
// 180 s). Without a deadline it returns 0.
std::chrono::seconds remaining(const Context& ctx) {
  auto d = ctx.deadline();
  if (!d) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(*d - std::chrono::steady_clock::now());
}

// Every owner is a double that records its call and returns a fixed result, so only the verb's own
// argument handling is under test.
TEST_F(InstallVerbs, EachVerbCallsItsOwnerWithTheGivenArgumentsUnderItsLimit) {
  std::vector<Call> calls;
  InstallOwners owners;
  owners.provisionLinux = [&](const Context& ctx, std::string_view r, std::string_view v) {
    calls.push_back({"ProvisionLinux", std::string(r), std::string(v), false, remaining(ctx)});
    return Result<manager::ProvisionResult>(manager::ProvisionResult{.installed = true});
  };
  owners.provisionManagedLinux = [&](const Context& ctx, std::string_view r, std::string_view v, bool rec) {
    calls.push_back({"ProvisionManagedLinux", std::string(r), std::string(v), rec, remaining(ctx)});
    return Result<manager::ManagedProvisionResult>(manager::ManagedProvisionResult{.recovered = rec});
  };
  owners.bootstrapSoftwareLinux = [&](const Context& ctx, std::string_view r, std::string_view v, bool rec) {
    calls.push_back({"BootstrapSoftwareLinux", std::string(r), std::string(v), rec, remaining(ctx)});
    return Result<manager::SoftwareBootstrapResult>(manager::SoftwareBootstrapResult{.installed = true});
  };
  manager::ControlResponse response;
  response.managerProtocol = 1;
  // The software-request double answers with an operation error, so the verb's error path is
  // exercised.
  response.error = manager::ControlError{"manager_software_update_pending", "pending"};
  owners.softwareRequestLinux = [&](const Context& ctx, std::string_view r) {
    calls.push_back({"SoftwareRequestLinux", std::string(r), "", false, remaining(ctx)});
    return manager::DeviceAnswer{.response = response};
  };
  auto handler = [&owners](Invocation& inv) { return installVerb(inv, owners); };

  struct Case {
    std::string verb;
    std::vector<std::string> args;
    Call want;
    std::string printed;
  };
  // Limits differ by verb: 180 s, 600 s and 300 s. bootstrap's flags come in a different order to
  // show that order is free. The printed JSON includes every default field of the returned result.
  const std::vector<Case> cases = {
      {"install-linux",
       {"--request", fifo, "--confirm"},
       {"ProvisionLinux", fifo, "0.47.32", false, 180s},
       R"({"installed":true,"managerVersion":"","serviceEnabled":false,"managerState":"",)"
       R"("backendStarted":false,"desktopChanged":false})"
       "\n"},
      {"install-managed-linux",
       {"--request", fifo, "--confirm", "--recover"},
       {"ProvisionManagedLinux", fifo, "0.47.32", true, 600s},
       R"({"installed":false,"recovered":true,"managerVersion":"","serviceEnabled":false,)"
       R"("backendStarted":false,"desktopChanged":false})"
       "\n"},
      {"bootstrap-software-linux",
       {"--confirm", "--request", fifo},
       {"BootstrapSoftwareLinux", fifo, "0.47.32", false, 300s},
       R"({"installed":true,"recovered":false,"health":{"projectId":"","profileId":"","version":"",)"
       R"("sha256":"","state":""}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    calls.clear();
    // A fresh InProcess truncates the output files, so printed() holds only this case's output.
    InProcess p(tree.path());
    Status s = p.run(c.verb, c.args, handler);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].owner, c.want.owner);
    EXPECT_EQ(calls[0].request, c.want.request);
    EXPECT_EQ(calls[0].version, c.want.version);
    EXPECT_EQ(calls[0].recover, c.want.recover);
    EXPECT_EQ(calls[0].limit, c.want.limit);
    EXPECT_EQ(p.printed(), c.printed);
  }

  // The software request's response is printed, then its error fails the
  // run with that code.
  calls.clear();
  InProcess p(tree.path());
  // The verb first prints the whole response, then fails with the response's error code, under a
  // 600 s limit.
  Status s = p.run("software-request", {"--request", fifo, "--confirm"}, handler);
  ASSERT_FALSE(s);
  ASSERT_TRUE(findOperationError(s.error()));
  EXPECT_EQ(findOperationError(s.error())->code, "manager_software_update_pending");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].limit, 600s);
  EXPECT_EQ(p.printed(), manager::encodeControlResponse(response));

  // An owner's failure is the run's, with nothing printed.
  owners.provisionLinux = [](const Context&, std::string_view, std::string_view) {
    return Result<manager::ProvisionResult>(fail(Error::operation("provision_refused", "no")));
  };
  InProcess refused(tree.path());
  Status r = refused.run("install-linux", {"--request", fifo, "--confirm"}, handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(findOperationError(r.error())->code, "provision_refused");
  EXPECT_EQ(refused.printed(), "");
}

// The boot verbs call in order; the first failure ends the run.
TEST_F(InstallVerbs, BootVerbsCallInOrderAndStopAtTheFirstFailure) {
  const std::string enrollment = tree / "enrollment.json";
  const std::string settings = tree / "private.json";
  // Owner-only mode, the mode the later 0644 rewrite departs from.
  fs::testing::writeFile(settings, R"({"backupPassphrase":"unused"})", 0600);
  std::vector<std::string> calls;
  std::string failAt;
  // Each owner double logs its name, and fails when that name equals failAt.
  auto step = [&](const std::string& name) -> Status {
    calls.push_back(name);
    if (name == failAt) return fail(Error::msg(name + " refused"));
    return ok();
  };
  BootOwners owners;
  owners.requireRole = [&](std::string_view unit) { return step("role " + std::string(unit)); };
  owners.loadConfig = [&](std::string_view path) -> Result<manager::Config> {
    ZORV_TRY(step("load " + std::string(path)));
    return manager::testing::validConfig();
  };
  owners.newUpdater =
      [&](const manager::Config&,
          const manager::PrivateSettings& s) -> Result<std::shared_ptr<manager::SoftwareUpdater>> {
    ZORV_TRY(step("updater " + s.backupPassphrase));
    // A handle that is never looked into: the owners are doubles.
    return std::shared_ptr<manager::SoftwareUpdater>(reinterpret_cast<manager::SoftwareUpdater*>(&calls),
                                                     [](manager::SoftwareUpdater*) {});
  };
  // The number recorded is the rounded-up seconds left; 120 is expected for both check and
  // prepare.
  owners.check = [&](manager::SoftwareUpdater&, const Context& ctx) {
    return step("check " + std::to_string(remaining(ctx).count()));
  };
  owners.prepare = [&](manager::SoftwareUpdater&, const Context& ctx) {
    return step("prepare " + std::to_string(remaining(ctx).count()));
  };
  auto handler = [&](Invocation& inv) { return bootVerb(inv, owners, enrollment, settings); };

  // check-boot requires the main service's role and calls check; recover-boot requires the
  // recovery service's role and calls prepare.
  const std::vector<std::string> checkCalls = {"role zorv-runtime-manager.service", "load " + enrollment,
                                               "updater unused", "check 120"};
  const std::vector<std::string> prepareCalls = {"role zorv-runtime-manager-recovery.service",
                                                 "load " + enrollment, "updater unused", "prepare 120"};
  for (const auto& [verb, all] :
       {std::pair{"software-check-boot", checkCalls}, std::pair{"software-recover-boot", prepareCalls}}) {
    // n runs from 0 to the step count. For n below it, failAt names step n; n equal to it sets
    // failAt to an empty string, meaning no failure.
    for (std::size_t n = 0; n <= all.size(); ++n) {
      SCOPED_TRACE(std::string(verb) + " failing at " + std::to_string(n));
      calls.clear();
      failAt = n < all.size() ? all[n] : "";
      InProcess p(tree.path());
      Status s = p.run(verb, {}, handler);
      // With 4 steps, n = 1 fails at the load step, so role and load are made (2 calls) and the
      // run fails; n = 4 makes all 4 calls and succeeds.
      const std::size_t made = n < all.size() ? n + 1 : all.size();
      EXPECT_EQ(calls, std::vector<std::string>(all.begin(), all.begin() + std::ptrdiff_t(made)));
      EXPECT_EQ(bool(s), n == all.size());
      // The boot verbs print nothing, whether they succeed or fail.
      EXPECT_EQ(p.printed(), "");
    }
  }

  // Settings the check refuses end the run before the updater is built.
  fs::testing::writeFile(settings, R"({"backupPassphrase":"unused"})", 0644);
  calls.clear();
  failAt = "";
  InProcess p(tree.path());
  Status s = p.run("software-check-boot", {}, handler);
  ASSERT_FALSE(s);
  // Only the role and load steps ran; with group and world read bits on the settings file, the run
  // ended before the updater double.
  EXPECT_EQ(calls.size(), 2U);
}

}  // namespace
}  // namespace zorv::cli
