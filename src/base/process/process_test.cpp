#include "base/process/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/child_wait.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Error& kOutLimit() {
  static const Error e = Error::sentinel("stdout limit");
  return e;
}
const Error& kErrLimit() {
  static const Error e = Error::sentinel("stderr limit");
  return e;
}

Command sh(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::move(env)};
}

RunOptions apart(std::size_t limit = 1 << 20) {
  return RunOptions({limit, kOutLimit()}, {limit, kErrLimit()});
}

RunOptions combined(std::size_t limit = 1 << 20) { return RunOptions({limit, kOutLimit()}); }

std::string text(const Status& st) { return st ? "ok" : st.error().text(); }

// True when this process has no child at all, exited or running.
bool noChildren() {
  siginfo_t si{};
  return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

using fs::testing::slurp;

// A temporary tree with a helper that writes files into it.
class TempDir : public fs::testing::TestTree {
 public:
  std::string file(const std::string& name, const std::string& content, mode_t mode) const {
    return fs::testing::writeFile(*this / name, content, mode);
  }
};

TEST(ProcessStart, FailuresBeforeTheProgramRunsLeaveNoProcess) {
  TempDir tmp;
  std::string plain = tmp.file("plain", "#!/bin/sh\n", 0644);
  std::string rootOnly = tmp.file("root-only", "#!/bin/sh\n", 0700);
  chmod(tmp.path().c_str(), 0755);
  Credential nobody{.uid = 65534, .gid = 65534, .groups = {}, .noSetGroups = false};
  struct Case {
    Command cmd;
    std::string want;
  } cases[] = {
      {{.program = "/nonexistent/zorv-prog"}, "fork/exec /nonexistent/zorv-prog: no such file or directory"},
      {{.program = "/bin/true", .dir = "/nonexistent-dir"},
       "chdir /nonexistent-dir: no such file or directory"},
      {{.program = plain}, "fork/exec " + plain + ": permission denied"},
      {{.program = rootOnly, .credential = nobody}, "fork/exec " + rootOnly + ": permission denied"},
      {{.program = "true"}, "fork/exec true: absolute program path required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto child = start(c.cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), c.want);
    EXPECT_TRUE(noChildren());
    auto res = run(Context::background(), c.cmd, apart());
    EXPECT_EQ(text(res.status), c.want);
    EXPECT_TRUE(noChildren());
  }
  EXPECT_TRUE(start({.program = "/nonexistent/zorv-prog"}).error().isNotFound());
}

TEST(ProcessStart, ChildHoldsOnlyStandardDescriptorsAndDefaultSignals) {
  TempDir tmp;
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto oldUsr2 = signal(SIGUSR2, SIG_IGN);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  // The shell lists its descriptors through a program it starts; the mask is
  // read by a program run directly, as the shell clears its own mask.
  struct Probe {
    Command cmd;
    std::string want;
  } probes[] = {
      {sh("/bin/ls /proc/$$/fd"), "0\n1\n2\n"},
      {{.program = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}},
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.cmd.program);
    auto res = run(Context::background(), p.cmd, apart());
    EXPECT_EQ(text(res.status), "ok") << res.errorOutput;
    EXPECT_EQ(res.output, p.want);

    std::string log = tmp.path() + "/log";
    unlink(log.c_str());
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto child = start(p.cmd, {.output = fd, .errorOutput = fd});
    ASSERT_TRUE(child) << child.error().text();
    auto st = child->wait(Context::background());
    ASSERT_TRUE(st);
    EXPECT_EQ(text(st->err()), "ok");
    EXPECT_EQ(slurp(log), p.want);
    close(fd);
  }

  close(leaked);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  signal(SIGUSR2, oldUsr2);
  signal(SIGPIPE, oldPipe);
}

TEST(ProcessStart, InheritedDescriptorsBecomeThreeAndUpInTheirOrder) {
  TempDir tmp;
  const std::string a = tmp.path() + "/a";
  const std::string b = tmp.path() + "/b";
  fs::testing::writeFile(a, "");
  fs::testing::writeFile(b, "");
  const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  const std::string log = tmp.path() + "/log";
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The later-opened descriptor first, and the output handed over too: no
  // source is overwritten by an earlier target.
  auto child = start(sh("/bin/readlink /proc/$$/fd/3 /proc/$$/fd/4 /proc/$$/fd/5; /bin/ls /proc/$$/fd"),
                     {.output = out, .errorOutput = out, .inherited = {fb, fa, out}});
  ASSERT_TRUE(child) << child.error().text();
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  auto st = child->wait(ctx);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(slurp(log), b + "\n" + a + "\n" + log + "\n0\n1\n2\n3\n4\n5\n");
  for (int fd : {fa, fb, leaked, out}) close(fd);
}

TEST(ProcessRun, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 0", "ok"},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -SEGV $$", "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(text(run(Context::background(), sh(c.script), apart()).status), c.want);
    auto child = start(sh(c.script));
    ASSERT_TRUE(child);
    auto st = child->wait(Context::background());
    ASSERT_TRUE(st);
    EXPECT_EQ(text(st->err()), c.want);
  }
  EXPECT_TRUE(noChildren());
}

TEST(ProcessRun, CapturesStreamsApartWithinTheirBounds) {
  struct Case {
    std::string script;
    std::size_t limit;
    std::string wantStatus;
    std::size_t wantOut;
    std::string wantErr;
  } cases[] = {
      {"printf out; printf err >&2", 16, "ok", 3, "err"},
      {"head -c 1048576 /dev/zero", 1 << 20, "ok", 1 << 20, ""},
      {"printf e >&2; head -c 2097152 /dev/zero", 1 << 20, "stdout limit", 0, "e"},
      {"printf o; head -c 2097152 /dev/zero >&2", 1 << 20, "stderr limit", 1, ""},
      {"printf 12345", 4, "stdout limit", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto res = run(Context::background(), sh(c.script), apart(c.limit));
    EXPECT_EQ(text(res.status), c.wantStatus);
    EXPECT_EQ(res.output.size(), c.wantOut);
    EXPECT_EQ(res.errorOutput, c.wantErr);
  }
  auto res = run(Context::background(), sh("head -c 100 /dev/zero >&2"), apart(10));
  EXPECT_TRUE(is(res.status.error(), kErrLimit()));
}

TEST(ProcessRun, CombinedOutputKeepsWriteOrder) {
  auto res = run(Context::background(), sh("for i in 1 2 3 4; do echo o$i; echo e$i >&2; done"), combined());
  EXPECT_EQ(text(res.status), "ok");
  EXPECT_EQ(res.output, "o1\ne1\no2\ne2\no3\ne3\no4\ne4\n");
  EXPECT_EQ(res.errorOutput, "");

  res = run(Context::background(), sh("echo a; head -c 100 /dev/zero >&2"), combined(50));
  EXPECT_TRUE(is(res.status.error(), kOutLimit()));
  EXPECT_EQ(res.output, "");
}

TEST(ProcessRun, OverflowModesKeepWhatTheyPromise) {
  using enum Capture::Overflow;
  auto [bounded, cancel] = Context::background().withTimeout(10s);
  struct Case {
    std::string script;
    Capture::Overflow mode;
    std::string wantStatus;
    std::string wantOut;
    bool wantTruncated;
    std::string wantErr;
  } cases[] = {
      // The pause puts the two writes into two reads.
      {"printf 12345; sleep 0.5; printf 678901234", failKeepingRead, "stdout limit", "12345", false, ""},
      {"printf 12345; sleep 0.5; printf 678901234", fail, "stdout limit", "", false, ""},
      {"printf 12345678901", failKeepingRead, "stdout limit", "", false, ""},
      {"printf 1234567890", failKeepingRead, "ok", "1234567890", false, ""},
      // The child writes all of it without a write error and goes on.
      {"head -c 2097152 /dev/zero | tr '\\0' x && echo done >&2", truncate, "ok", "xxxxxxxxxx", true,
       "done\n"},
      {"printf 1234567890", truncate, "ok", "1234567890", false, ""},
      {"printf 12345678901; exit 3", truncate, "exit status 3", "1234567890", true, ""},
      {"head -c 2097152 /dev/zero | tr '\\0' x; printf END; echo done >&2", keepTail, "ok", "xxxxxxxEND",
       true, "done\n"},
      {"printf 1234567890", keepTail, "ok", "1234567890", false, ""},
      {"printf 12345; sleep 0.5; printf 678901; exit 3", keepTail, "exit status 3", "2345678901", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto opts = c.mode == truncate || c.mode == keepTail
                    ? RunOptions(Capture(10, c.mode), Capture(1 << 10, kErrLimit()))
                    : RunOptions(Capture(10, kOutLimit(), c.mode), Capture(1 << 10, kErrLimit()));
    auto res = run(bounded, sh(c.script), opts);
    EXPECT_EQ(text(res.status), c.wantStatus);
    EXPECT_EQ(res.output, c.wantOut);
    EXPECT_EQ(res.outputTruncated, c.wantTruncated);
    EXPECT_EQ(res.errorOutput, c.wantErr);
    EXPECT_FALSE(res.errorOutputTruncated);
  }

  // Standard error truncates on its own, and a combined capture truncates
  // both streams together.
  auto res = run(bounded, sh("printf out; head -c 100000 /dev/zero >&2"),
                 RunOptions(Capture(10, kOutLimit()), Capture(4, truncate)));
  EXPECT_EQ(text(res.status), "ok");
  EXPECT_EQ(res.output, "out");
  EXPECT_EQ(res.errorOutput.size(), 4U);
  EXPECT_TRUE(res.errorOutputTruncated);
  EXPECT_FALSE(res.outputTruncated);
  res = run(bounded, sh("printf ab; printf cdef >&2; printf gh"), RunOptions(Capture(5, truncate)));
  EXPECT_EQ(text(res.status), "ok");
  EXPECT_EQ(res.output, "abcde");
  EXPECT_TRUE(res.outputTruncated);
  EXPECT_TRUE(noChildren());
}

TEST(ProcessRun, EnvironmentIsExactlyTheGivenOne) {
  setenv("ZORV_PROCESS_TEST_LEAK", "1", 1);
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"A=1", "B=two words", "EMPTY="}, "A=1\nB=two words\nEMPTY=\n"},
  };
  for (const auto& c : cases) {
    auto res = run(Context::background(), {.program = "/usr/bin/env", .env = c.env}, apart());
    EXPECT_EQ(text(res.status), "ok");
    EXPECT_EQ(res.output, c.want);
  }
  unsetenv("ZORV_PROCESS_TEST_LEAK");
}

TEST(ProcessRun, InputReachesTheChild) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + "\n";
  struct Case {
    std::string program;
    std::optional<std::string> input;
    std::string wantOut;
  } cases[] = {
      {"/bin/cat", big, big},
      {"/bin/cat", std::string(), ""},
      {"/bin/cat", std::nullopt, ""},
      // A child that reads nothing must not break the run with SIGPIPE.
      {"/bin/true", std::string(4 << 20, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto opts = apart();
    opts.input = c.input;
    auto res = run(Context::background(), {.program = c.program}, opts);
    EXPECT_EQ(text(res.status), "ok");
    EXPECT_EQ(res.output, c.wantOut);
  }
}

TEST(ProcessRun, CredentialDirectoryAndProcessGroup) {
  // A supplementary list of our own shows whether the child kept it.
  std::vector<gid_t> saved(static_cast<std::size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(saved.size()), saved.data());
  gid_t own[] = {7};
  ASSERT_EQ(setgroups(1, own), 0);
  struct Case {
    std::vector<gid_t> groups;
    bool noSetGroups;
    std::string wantIds;
  } cases[] = {
      {{}, false, "65534\n65534\n65534\n"},
      {{4, 5}, false, "65534\n65534\n65534 4 5\n"},
      {{4, 5}, true, "65534\n65534\n65534 7\n"},
  };
  for (const auto& c : cases) {
    auto cmd = sh("id -u; id -g; id -G; pwd; echo $$; cut -d' ' -f5 /proc/$$/stat");
    cmd.dir = "/proc";
    cmd.ownProcessGroup = true;
    cmd.credential = Credential{.uid = 65534, .gid = 65534, .groups = c.groups, .noSetGroups = c.noSetGroups};
    auto res = run(Context::background(), cmd, apart());
    ASSERT_EQ(text(res.status), "ok") << res.errorOutput;
    std::istringstream lines(res.output);
    std::string u, g, gs, dir, pid, pgid;
    std::getline(lines, u), std::getline(lines, g), std::getline(lines, gs);
    std::getline(lines, dir), std::getline(lines, pid), std::getline(lines, pgid);
    EXPECT_EQ(u + "\n" + g + "\n" + gs + "\n", c.wantIds);
    EXPECT_EQ(dir, "/proc");
    EXPECT_EQ(pid, pgid);
  }
  setgroups(saved.size(), saved.data());
}

// A child that changes its credentials must do so in memory of its own: the
// kernel marks the memory it runs in non-dumpable when the effective ids
// change, and a parent sharing that memory could then no longer be read
// through /proc (its exe link, its core dump) without CAP_SYS_PTRACE.
TEST(ProcessRun, StartingAChildLeavesTheParentDumpable) {
  struct Case {
    const char* name;
    std::optional<Credential> credential;
  } cases[] = {
      {"no credential", std::nullopt},
      {"0:0", Credential{.uid = 0, .gid = 0, .groups = {}, .noSetGroups = false}},
      {"65534:65534", Credential{.uid = 65534, .gid = 65534, .groups = {}, .noSetGroups = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command cmd{.program = "/bin/true", .credential = c.credential};
    ASSERT_EQ(prctl(PR_GET_DUMPABLE), 1);
    EXPECT_EQ(text(run(Context::background(), cmd, apart()).status), "ok");
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1) << "after run";
    prctl(PR_SET_DUMPABLE, 1);

    auto child = start(cmd);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1) << "after start";
    auto [bounded, cancel] = Context::background().withTimeout(10s);
    auto st = child->wait(bounded);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(text(st->err()), "ok");
    prctl(PR_SET_DUMPABLE, 1);
  }
  EXPECT_TRUE(noChildren());
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

#if defined(__x86_64__) || defined(__aarch64__)
// Makes every later clone3 of the calling thread and of the processes it
// starts fail with err, as a container's seccomp profile does; other system
// calls, and those of another architecture's numbering, pass.
std::string refuseClone3(int err) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{.len = static_cast<unsigned short>(std::size(code)), .filter = code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs failed";
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return "seccomp failed";
  // The kernel would refuse these arguments with EINVAL; the filter answers first.
  if (syscall(SYS_clone3, nullptr, 0) != -1 || errno != err) return "clone3 not refused";
  return "";
}

// Container profiles answered clone3 with EPERM before ENOSYS became their
// convention; under either, a child starts with or without an account. The
// filter binds the process that installs it for good, so a forked child
// installs it and runs the children; the test's other threads (the deadline
// timer) hold no lock the run needs while they sleep.
TEST(ProcessStart, StartsWhereSeccompRefusesClone3) {
  struct Case {
    const char* name;
    int answer;
  } cases[] = {{"EPERM", EPERM}, {"ENOSYS", ENOSYS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = zorv::testing::textInChild(
        [&] {
          if (std::string refused = refuseClone3(c.answer); !refused.empty()) return refused;
          const Credential nobody{.uid = 65534, .gid = 65534, .groups = {}, .noSetGroups = false};
          std::string out;
          for (const auto& credential : {std::optional<Credential>{}, std::optional{nobody}}) {
            const Command cmd{.program = "/bin/true", .credential = credential};
            const std::string status = text(run(Context::background(), cmd, apart()).status);
            // A child that took its account in this memory would leave it undumpable.
            out += fmt::format("{}: {}, dumpable {}\n", credential ? "65534:65534" : "no account", status,
                               prctl(PR_GET_DUMPABLE));
          }
          return out;
        },
        30s);
    EXPECT_EQ(got, "no account: ok, dumpable 1\n65534:65534: ok, dumpable 1\n");
  }
}
#endif

// Each case is judged against what its fault would cost: a run that waited
// for the grandchild would take its minute, and a group kill that missed the
// grandchild would leave the output open for a grace of a minute. Half a
// minute is room enough for a loaded machine to do the rest.
TEST(ProcessRun, TimeLimitKillsAndGraceBoundsTheOutputWait) {
  struct Case {
    const char* name;
    std::string script;
    bool ownGroup;
    bool limited;
    std::chrono::milliseconds grace;
    std::string want;
  } cases[] = {
      {"hang", "exec sleep 60", false, true, 300ms, "signal: killed"},
      {"grandchild keeps output", "sleep 60 & echo $!; exec sleep 60", false, true, 300ms, "signal: killed"},
      {"group killed", "sleep 60 & echo $!; exec sleep 60", true, true, 60s, "signal: killed"},
      {"exited, grandchild keeps output", "sleep 60 & echo $!; exit 0", false, false, 300ms,
       "output still open after process exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = sh(c.script);
    cmd.ownProcessGroup = c.ownGroup;
    auto opts = apart();
    opts.grace = c.grace;
    // A limit that came before the shell started its grandchild shows
    // nothing of it: the case is run again with twice the time.
    auto limit = 300ms;
    auto once = [&] {
      return c.limited ? Context::background().withTimeout(limit) : Context::background().withCancel();
    };
    auto [ctx, cancel] = once();
    auto begin = Clock::now();
    auto res = run(ctx, cmd, opts);
    while (c.script.find('&') != std::string::npos && res.output.empty() && limit < 20s) {
      limit *= 2;
      std::tie(ctx, cancel) = once();
      begin = Clock::now();
      res = run(ctx, cmd, opts);
    }
    // From the deadline, where the run's own waiting starts.
    const auto took = Clock::now() - ctx.deadline().value_or(begin);
    EXPECT_EQ(text(res.status), c.want);
    EXPECT_EQ(c.limited, is(res.status.error(), ErrDeadlineExceeded()));
    EXPECT_LT(took, (c.ownGroup ? 0ms : c.grace) + 30s);
    const int grandchild = std::atoi(res.output.c_str());
    if (c.ownGroup) {
      EXPECT_TRUE(grandchild > 0 && zorv::testing::endsWithin(grandchild, 30s))
          << "the grandchild outlived its group's kill";
    }
    if (grandchild > 0) kill(grandchild, SIGKILL);
  }
  EXPECT_TRUE(noChildren());
}

TEST(ProcessRun, CancellationKillsAndEndedContextRunsNothing) {
  TempDir tmp;
  // Cancelled once the child runs: a cancellation before the start would
  // run nothing, which is the second half's case.
  const std::string started = tmp.path() + "/started";
  auto [ctx, cancel] = Context::background().withCancel();
  zorv::testing::CancelWhen canceller(cancel, [&] { return std::filesystem::exists(started); });
  auto res = run(ctx, sh(": > " + started + "; exec sleep 60"), apart());
  EXPECT_TRUE(canceller.held());
  EXPECT_EQ(text(res.status), "signal: killed");
  EXPECT_TRUE(is(res.status.error(), ErrCanceled()));

  auto [ended, cancelEnded] = Context::background().withTimeout(0ns);
  std::string marker = tmp.path() + "/ran";
  res = run(ended, sh("touch " + marker), apart());
  EXPECT_TRUE(is(res.status.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(noChildren());
}

// The child exits only once the test closes its end of a pipe, so every
// wait before that can end only by its context.
TEST(ProcessStart, HandleReportsRunningThenExit) {
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  auto child = start(sh("read -r line <&3; exit 7"), {.inherited = {gate[0]}});
  close(gate[0]);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_GT(child->pid(), 0);
  EXPECT_GE(child->pidfd(), 0);
  auto now = child->exited();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);

  auto [shortCtx, cancel] = Context::background().withTimeout(50ms);
  auto early = child->wait(shortCtx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(is(early.error(), ErrDeadlineExceeded()));

  auto [cancelled, cancel2] = Context::background().withCancel();
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto interrupted = child->wait(cancelled);
  canceller.join();
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(is(interrupted.error(), ErrCanceled()));

  close(gate[1]);
  auto [bounded, cancel3] = Context::background().withTimeout(60s);
  auto st = child->wait(bounded);
  ASSERT_TRUE(st);
  EXPECT_EQ(text(st->err()), "exit status 7");
  auto later = child->exited();
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->code, 7);
  EXPECT_TRUE(noChildren());
}

TEST(ProcessStart, SignalReachesOnlyTheLiveChild) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto child = start(sh("trap '' TERM; echo ready; sleep 30"), {.output = out[1]});
  close(out[1]);
  ASSERT_TRUE(child) << child.error().text();
  // The shell ignores SIGTERM once its trap runs, and says so.
  pollfd said{.fd = out[0], .events = POLLIN, .revents = 0};
  char c = 0;
  ASSERT_EQ(poll(&said, 1, 60000), 1);
  ASSERT_EQ(read(out[0], &c, 1), 1);
  close(out[0]);
  ASSERT_TRUE(child->signal(SIGTERM));
  auto [shortCtx, cancel] = Context::background().withTimeout(200ms);
  EXPECT_FALSE(child->wait(shortCtx)) << "SIGTERM was ignored";
  ASSERT_TRUE(child->signal(SIGKILL));
  auto [bounded, cancel2] = Context::background().withTimeout(5s);
  auto st = child->wait(bounded);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->signal, SIGKILL);
  // Reaped: the pid may name another process now, the pidfd never does.
  auto again = child->signal(SIGKILL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "pidfd_send_signal " + std::to_string(child->pid()) + ": no such process");
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace zorv::process
