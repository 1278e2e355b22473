/*
 * Tests RunCommand and PhysicalEthernet against real shell scripts, a recording ProcessRun seam
 * and a scratch sysfs tree. ScriptedTool installs a script as nmcli and points busctl and
 * systemctl at missing paths. outcome turns each result into one comparable string. SysNet builds
 * interface directories with optional device links, carrier files and wireless entries.
 */
#include "runtime/hostcontrol/command_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_wait.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::hostcontrol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fs::testing::TestTree;
using fs::testing::writeFile;

// The outcome as the Runtime would see it: "code: message", or the output.
std::string outcome(const Result<std::string>& r) {
  if (r) return "ok: " + *r;
  // Any failure here must carry a host error whose message equals its text; a plain error is
  // flagged and still returned for the comparison.
  auto host = findHostError(r.error());
  EXPECT_TRUE(host) << r.error().text();
  if (!host) return "plain: " + r.error().text();
  EXPECT_EQ(r.error().text(), host->message);
  return host->code + ": " + host->message;
}

// A tool table whose nmcli is the given script.
struct ScriptedTool {
  TestTree tmp;
  process::Tools tools;

  explicit ScriptedTool(const std::string& body) {
    tools.nmcli = writeFile(tmp / "nmcli", "#!/bin/sh\n" + body, 0755);
    tools.busctl = tmp / "missing-busctl";
    tools.systemctl = tmp / "missing-systemctl";
  }
  Result<std::string> run(const Context& ctx, std::vector<std::string> args = {}) {
    return commandRunner(tools)(ctx, "nmcli", args);
  }
};

// The seam counts starts. Every rejected name, including the full path and the case and space
// variants of nmcli, fails with a plain error carrying no host error, and nothing runs.
TEST(RunCommand, UnsupportedToolsStartNothing) {
  int started = 0;
  ProcessRun seam = [&](const Context&, const process::Command&, const process::RunOptions&) {
    ++started;
    return process::RunResult{};
  };
  Runner run = commandRunner(process::Tools::production(), seam);
  for (std::string tool : {"ip", "/usr/bin/nmcli", "NMCLI", "nmcli ", ""}) {
    auto r = run(Context::background(), tool, {"device"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unsupported host executable");
    EXPECT_FALSE(findHostError(r.error()));
  }
  EXPECT_EQ(started, 0);
}

TEST(RunCommand, TheChildGetsExactlyItsEnvironmentArgumentsAndNullInput) {
  ScriptedTool tool(
      "tr '\\0' '\\n' < /proc/$$/environ\n"
      "printf '[%s]\\n' \"$@\"\n"
      "readlink /proc/$$/fd/0\n");
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  // The script prints its own environment, each argument in brackets, and where descriptor 0
  // points. The expectation therefore shows exactly three variables, arguments passed verbatim
  // without shell expansion, and /dev/null as input.
  EXPECT_EQ(outcome(tool.run(ctx, {"a b;c", "$(x)", ""})),
            "ok: PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\nSYSTEMD_PAGER=cat\n[a "
            "b;c]\n[$(x)]\n[]\n/dev/null\n");
}

TEST(RunCommand, FailuresBecomeTheTrimmedStartOfStandardError) {
  // Two bytes per character: 250 of them make 500 bytes, so the 300-byte cut after "a" ends
  // halfway through the 150th character.
  const std::string twoByte = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += twoByte;
  // "nm: refused" is 11 bytes, so 289 'x' complete the 300-byte cut. The 2 MiB on standard output
  // overflows its 1 MiB cap and, with nothing on standard error, gets the fallback.
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  } cases[] = {
      {"exit status", "echo out; printf '  boom \\n' >&2; exit 3", "network_command_failed: boom"},
      {"signal", "kill -9 $$", "network_command_failed: Comando host non riuscito"},
      {"2 MiB of output", "head -c 2097152 /dev/zero", "network_command_failed: Comando host non riuscito"},
      {"2 MiB of errors", "{ printf 'nm: refused'; head -c 2097152 /dev/zero | tr '\\0' x; } >&2",
       "network_command_failed: nm: refused" + std::string(289, 'x')},
      {"cut inside a character", "printf ' a" + accents + "' >&2; exit 1",
       "network_command_failed: a" + accents.substr(0, 299)},
      {"success unchanged", "printf '  out \\n'; echo warn >&2", "ok:   out \n"},
  };
  // A run that did not end by itself would end only at the runner's time
  // limit, with the same outcome: well within it is room enough for a
  // loaded machine.
  static_assert(kCommandTimeLimit >= 30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTool tool(c.script);
    auto start = Clock::now();
    EXPECT_EQ(outcome(tool.run(Context::background())), c.want);
    // This is half the 30-second floor asserted above, so a run that hangs until the time limit
    // fails here.
    EXPECT_LT(Clock::now() - start, 15s);
  }
  ScriptedTool missing("");
  missing.tools.nmcli = missing.tmp / "absent";
  EXPECT_EQ(outcome(missing.run(Context::background())), "network_command_failed: Comando host non riuscito");
}

TEST(RunCommand, AHangingToolIsKilledAndTheGraceBoundsTheWait) {
  TestTree marks;
  const std::string grandchild = marks / "grandchild";
  const std::string started = marks / "started";
  // The grandchild keeps both pipes open after its parent is killed. The
  // caller's end comes once the tool has said "started", whatever the speed
  // of the host.
  ScriptedTool tool("sleep 60 & echo $! > " + grandchild + "; echo started >&2; : > " + started +
                    "; exec sleep 60\n");
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancels once the started file exists, so cancellation arrives while the tool sits in its
  // exec'd sleep and the grandchild still holds the pipes.
  zorv::testing::CancelWhen caller(cancel, [&] { return std::filesystem::exists(started); });
  auto r = tool.run(ctx);
  const auto returnedAt = Clock::now();
  EXPECT_TRUE(caller.held());
  EXPECT_EQ(outcome(r), "network_command_failed: started");
  EXPECT_GE(returnedAt, caller.at());
  // The grace, not the grandchild's minute, bounded the wait.
  EXPECT_LT(returnedAt - caller.at(), 10s);
  zorv::testing::killIfRunningUnder(std::atoi(fs::testing::slurp(grandchild).c_str()), "/usr/bin");
}

TEST(RunCommand, TheSeamSeesTheLimitsOfEveryRun) {
  struct Seen {
    std::chrono::nanoseconds left{};
    std::string program;
    std::size_t outLimit = 0, errLimit = 0;
    std::chrono::nanoseconds grace{};
  } seen;
  ProcessRun seam = [&](const Context& ctx, const process::Command& cmd, const process::RunOptions& opts) {
    // Records what RunCommand passed: the time left to the deadline, the program path, both output
    // caps and the grace.
    seen.left = *ctx.deadline() - Clock::now();
    seen.program = cmd.program;
    seen.outLimit = opts.output.limit;
    seen.errLimit = opts.errorOutput ? opts.errorOutput->limit : 0;
    seen.grace = opts.grace;
    return process::RunResult{.output = "x"};
  };
  Runner run = commandRunner(process::Tools::production(), seam);
  // The deadline the tool sees is the earlier of the caller's and 35 s: no deadline gives 35 s, 5
  // s stays 5 s, and 60 s is cut to 35 s.
  struct Case {
    Context ctx;
    std::chrono::nanoseconds want;
  } cases[] = {
      {Context::background(), 35s},
      {Context::background().withTimeout(5s).first, 5s},
      {Context::background().withTimeout(60s).first, 35s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(c.ctx, "busctl", {})), "ok: x");
    EXPECT_EQ(seen.program, "/usr/bin/busctl");
    EXPECT_LE(seen.left, c.want);
    EXPECT_GT(seen.left, c.want - 2s);
    EXPECT_EQ(seen.outLimit, 1U << 20);
    EXPECT_EQ(seen.errLimit, 1U << 20);
    EXPECT_EQ(seen.grace, 1s);
  }
  ASSERT_TRUE(run(Context::background(), "systemctl", {}));
  EXPECT_EQ(seen.program, "/usr/bin/systemctl");
}

// A sysfs tree of network interfaces.
class SysNet {
 public:
  std::string dir() const { return tmp_ / "net"; }
  SysNet() { ::mkdir(dir().c_str(), 0755); }
  // device links to a real directory outside the tree; an empty carrier writes no file; wireless
  // adds the directory that marks a wireless card.
  void iface(const std::string& name, bool device, const std::string& carrier = "1\n",
             bool wireless = false) {
    std::string d = dir() + "/" + name;
    ::mkdir(d.c_str(), 0755);
    if (device) {
      std::string target = tmp_ / ("devices-" + name);
      ::mkdir(target.c_str(), 0755);
      EXPECT_EQ(::symlink(target.c_str(), (d + "/device").c_str()), 0);
    }
    if (wireless) ::mkdir((d + "/wireless").c_str(), 0755);
    if (!carrier.empty()) writeFile(d + "/carrier", carrier, 0644);
  }
  std::string path(const std::string& rel) const { return dir() + "/" + rel; }

 private:
  TestTree tmp_;
};

TEST(PhysicalEthernet, ListsOnlyWiredCardsInByteOrder) {
  SysNet net;
  net.iface("lo", true);
  net.iface("br0", false);
  net.iface("wlan0", true, "1\n", true);
  net.iface("veth1", false);
  net.iface(std::string(33, 'e'), true);
  net.iface("eth9", false);
  // A dangling device link: stat follows it, finds nothing, and the interface is skipped like a
  // virtual one.
  EXPECT_EQ(::symlink("/nonexistent-zorv", net.path("eth9/device").c_str()), 0);
  // Made in reverse name order; the upper-case name sorts first in bytes.
  net.iface("eth1", true, "0\n");
  net.iface("Eth0", true, "1\n");
  net.iface("enp3s0", true, "");
  ::mkdir(net.path("enp3s0/carrier").c_str(), 0755);  // unreadable as a file
  auto got = PhysicalEthernet(net.dir());
  ASSERT_TRUE(got) << got.error().text();
  // Kept are Eth0 with carrier, enp3s0 whose carrier is a directory and so reads as false, and
  // eth1 with carrier 0. Dropped are lo by name, br0 and veth1 for having no device, wlan0 as
  // wireless, the 33-byte name by pattern, and eth9 by its dangling link.
  EXPECT_EQ(*got, (std::vector<Ethernet>{{"Eth0", true}, {"enp3s0", false}, {"eth1", false}}));

  net.iface("eth5", false);
  // A link to itself: stat fails with a loop error, which, unlike not-found, fails the whole
  // listing.
  EXPECT_EQ(::symlink("device", net.path("eth5/device").c_str()), 0);
  auto looping = PhysicalEthernet(net.dir());
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().text(),
            "stat " + net.path("eth5/device") + ": too many levels of symbolic links");

  auto missing = PhysicalEthernet(net.path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

}  // namespace
}  // namespace zorv::hostcontrol
