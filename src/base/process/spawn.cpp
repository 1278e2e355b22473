#include "base/process/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/thread_sanitizer.hpp"

namespace zorv::process::detail {

namespace {

// The child may only make raw system calls: it runs in the memory of a
// multi-threaded program (shared, or a copy of it) until it executes the new
// program, and glibc's own wrappers for credentials and signals would act on
// the parent's threads. Where it can, it shares the parent's memory rather
// than copying it: the parent's page tables are not copied, and the parent
// does not take a copy-on-write fault on every page it writes afterwards.
// Its code is not instrumented by the sanitizers, whose state for the calling
// thread would otherwise be changed under the suspended parent.
#define ZORV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

enum Step : int32_t {
  kSignals = 1,
  kSetpgid,
  kSetgroups,
  kSetgid,
  kSetuid,
  kChdir,
  kStdio,
  kCloseFds,
  kExec
};

struct Report {
  int32_t step;
  int32_t err;
};

// The kernel's own sigaction layout (not glibc's).
struct KernelSigaction {
  uintptr_t handler;
  unsigned long flags;
  uintptr_t restorer;
  uint64_t mask;
};

constexpr int kMaxSignal = 64;

struct Plan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr keeps the working directory
  bool setpgid;
  bool setCredential;
  bool setGroups;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t groupCount;
  int fds[3];
  const int* inherited;  // become 3, 4, ...
  size_t inheritedCount;
  int report;
  long maxFd;  // for closing descriptors one by one where close_range is missing
};

[[noreturn]] ZORV_CHILD_CODE void childFail(const Plan& p, Step step) {
  Report r{step, errno};
  syscall(SYS_write, p.report, &r, sizeof r);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

ZORV_CHILD_CODE void closeOthers(const Plan& p) {
  const auto first = static_cast<unsigned>(3 + p.inheritedCount);
  // Marking them close-on-exec keeps the report pipe usable until exec.
  if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (errno != ENOSYS && errno != EINVAL) childFail(p, kCloseFds);
  for (long fd = first; fd < p.maxFd; ++fd) {
    if (fd != p.report) syscall(SYS_close, fd);
  }
}

[[noreturn]] ZORV_CHILD_CODE void childMain(const Plan& p) {
  KernelSigaction dfl{};
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask) != 0) childFail(p, kSignals);
  }
  if (p.setpgid && syscall(SYS_setpgid, 0, 0) != 0) childFail(p, kSetpgid);
  if (p.setCredential) {
    if (p.setGroups && syscall(SYS_setgroups, p.groupCount, p.groups) != 0) childFail(p, kSetgroups);
    if (syscall(SYS_setgid, p.gid) != 0) childFail(p, kSetgid);
    if (syscall(SYS_setuid, p.uid) != 0) childFail(p, kSetuid);
  }
  if (p.dir != nullptr && syscall(SYS_chdir, p.dir) != 0) childFail(p, kChdir);
  for (int i = 0; i < 3; ++i) {
    if (syscall(SYS_dup3, p.fds[i], i, 0) != i) childFail(p, kStdio);
  }
  for (size_t i = 0; i < p.inheritedCount; ++i) {
    const auto target = static_cast<long>(3 + i);
    if (syscall(SYS_dup3, p.inherited[i], target, 0) != target) childFail(p, kStdio);
  }
  closeOthers(p);
  uint64_t empty = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty) != 0) childFail(p, kSignals);
  syscall(SYS_execve, p.path, p.argv, p.envp);
  childFail(p, kExec);
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The child's descriptors are moved to 0 and up with dup3, which must not
// overwrite one source with another: every source is lifted to floor, the
// first number past the child's own.
Result<int> liftTo(int floor, int fd, UniqueFd& holder, const std::string& program) {
  if (fd >= floor) return fd;
  int d = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (d < 0) return fail(Error::sys(errno, "fork/exec", program));
  holder.reset(d);
  return d;
}

struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t childTid;
  uint64_t parentTid;
  uint64_t exitSignal;
  uint64_t stack;
  uint64_t stackSize;
  uint64_t tls;
};

// The child in a copy of the parent's memory (clone3 without CLONE_VM, as
// fork() makes one). A kernel without clone3 answers ENOSYS, and seccomp
// profiles answered EPERM before they took up ENOSYS for it; with these
// arguments clone3 has no refusal of its own that plain clone would not
// repeat, so either answer gets the same child from clone.
long cloneCopy(const Plan& plan, int* pidfd) {
  CloneArgs args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
  args.exitSignal = SIGCHLD;
  long r = syscall(SYS_clone3, &args, sizeof args);
  if (r < 0 && (errno == ENOSYS || errno == EPERM)) {
    r = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, pidfd, nullptr, nullptr);
  }
  if (r == 0) childMain(plan);
  return r;
}

#if !ZORV_THREAD_SANITIZER()
ZORV_CHILD_CODE int childEntry(void* plan) { childMain(*static_cast<const Plan*>(plan)); }

// The child's stack; it needs a few hundred bytes.
constexpr std::size_t kChildStack = 64 * 1024;

// The child in the parent's memory, on a stack of its own. The calling
// thread waits until the child has executed the new program or exited
// (CLONE_VFORK).
long cloneShared(const Plan& plan, int* pidfd) {
  void* stack =
      mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  void* top = static_cast<char*>(stack) + kChildStack;
  long r =
      clone(childEntry, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, const_cast<Plan*>(&plan), pidfd);
  int err = errno;
  munmap(stack, kChildStack);
  errno = err;
  return r;
}
#endif

// Creates the child with its pidfd in one step, so nothing can reap it
// before the pidfd exists. A child that takes an account gets a copy of the
// parent's memory: when a task's effective ids change, the kernel marks the
// memory it runs in as not dumpable, and in shared memory that mark would
// stay on the parent for good (no core dump, its /proc/<pid>/exe readable
// only with CAP_SYS_PTRACE). The thread sanitizer takes clone() for fork()
// and runs its after-fork code in the child, which in shared memory is the
// parent's own state: under it, every child is a copy.
long cloneWithPidfd(const Plan& plan, int* pidfd) {
#if ZORV_THREAD_SANITIZER()
  return cloneCopy(plan, pidfd);
#else
  return plan.setCredential ? cloneCopy(plan, pidfd) : cloneShared(plan, pidfd);
#endif
}

Status checkCommand(const Command& cmd) {
  if (cmd.program.empty() || cmd.program[0] != '/') {
    return fail(fmt::format("fork/exec {}: absolute program path required", cmd.program));
  }
  bool nul = hasNul(cmd.program) || hasNul(cmd.dir);
  for (const auto& a : cmd.args) nul = nul || hasNul(a);
  for (const auto& e : cmd.env) nul = nul || hasNul(e);
  if (nul) return fail(Error::sys(EINVAL, "fork/exec", cmd.program));
  return ok();
}

Error childError(const Command& cmd, const Report& r) {
  if (r.step == kChdir) return Error::sys(r.err, "chdir", cmd.dir);
  return Error::sys(r.err, "fork/exec", cmd.program);
}

// Reads the child's report: end of file means the new program runs.
Status awaitExec(const Command& cmd, int reportFd, int pidfd) {
  Report r{};
  ssize_t n;
  do {
    n = read(reportFd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ok();
  int readErr = n < 0 ? errno : EIO;
  (void)waitPidfd(pidfd, WEXITED);
  if (n != static_cast<ssize_t>(sizeof r)) return fail(Error::sys(readErr, "fork/exec", cmd.program));
  return fail(childError(cmd, r));
}

}  // namespace

Result<Spawned> spawn(const Command& cmd, ChildFds fds) {
  ZORV_TRY(checkCommand(cmd));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd lifted[4];
  const int floor = 3 + static_cast<int>(fds.inherited.size());
  std::vector<UniqueFd> liftedInherited(fds.inherited.size());
  std::vector<int> inherited;
  for (std::size_t i = 0; i < fds.inherited.size(); ++i) {
    inherited.push_back(ZORV_TRY(liftTo(floor, fds.inherited[i], liftedInherited[i], cmd.program)));
  }
  int reportPipe[2];
  if (pipe2(reportPipe, O_CLOEXEC) != 0) return fail(Error::sys(errno, "fork/exec", cmd.program));
  UniqueFd reportRead(reportPipe[0]);
  UniqueFd reportWrite(reportPipe[1]);

  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  Plan plan{
      .path = cmd.program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
      .setpgid = cmd.ownProcessGroup,
      .setCredential = cmd.credential.has_value(),
      .setGroups = cmd.credential && !cmd.credential->noSetGroups,
      .uid = cmd.credential ? cmd.credential->uid : 0,
      .gid = cmd.credential ? cmd.credential->gid : 0,
      .groups = cmd.credential ? cmd.credential->groups.data() : nullptr,
      .groupCount = cmd.credential ? cmd.credential->groups.size() : 0,
      .fds = {ZORV_TRY(liftTo(floor, fds.in, lifted[0], cmd.program)),
              ZORV_TRY(liftTo(floor, fds.out, lifted[1], cmd.program)),
              ZORV_TRY(liftTo(floor, fds.err, lifted[2], cmd.program))},
      .inherited = inherited.data(),
      .inheritedCount = inherited.size(),
      .report = ZORV_TRY(liftTo(floor, reportWrite.get(), lifted[3], cmd.program)),
      .maxFd = nofile.rlim_cur == RLIM_INFINITY ? 65536L : static_cast<long>(nofile.rlim_cur),
  };

  // No handler of this program may run in the child: every signal stays
  // blocked until the child has reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  long pid = cloneWithPidfd(plan, &pidfd);
  int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  reportWrite.reset();
  lifted[3].reset();
  if (pid < 0) return fail(Error::sys(cloneErr, "fork/exec", cmd.program));

  Spawned s{static_cast<pid_t>(pid), UniqueFd(pidfd)};
  ZORV_TRY(awaitExec(cmd, reportRead.get(), s.pidfd.get()));
  return s;
}

Result<std::optional<ExitStatus>> waitPidfd(int pidfd, int options) {
  siginfo_t si{};
  int r;
  do {
    r = waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, options);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::sysBare(errno).wrap("waitid"));
  if (si.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = si.si_status;
  } else {
    st.signal = si.si_status;
  }
  return std::optional<ExitStatus>{st};
}

Result<UniqueFd> openDevNull(int flags) {
  int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys(errno, "open", "/dev/null"));
  return UniqueFd(fd);
}

}  // namespace zorv::process::detail
