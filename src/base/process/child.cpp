/*
 * Implements the Child handle and start. start uses the null device for standard input and for any
 * output the caller leaves at -1, spawns the command, and keeps its pid and pidfd in a heap State.
 * exited checks the pidfd without blocking, under a mutex, and caches the exit once one is found.
 * wait alternates between exited and waiting for the pidfd to become readable or the context to
 * end. signal goes through the pidfd.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/process/spawn.hpp"
#include "base/wait.hpp"

namespace zorv::process {

namespace {

std::string signalName(int sig) {
  // sigdescr_np is never translated, unlike strsignal.
  const char* d = sigdescr_np(sig);
  std::string s = d != nullptr ? d : fmt::format("signal {}", sig);
  // Only the first letter is lower-cased, so "Killed" becomes "killed", as in "signal: killed".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Status ExitStatus::err() const {
  // A signal is reported first, so a child that was killed never reads as an exit code.
  if (signal != 0) return fail("signal: " + signalName(signal));
  if (code != 0) return fail(fmt::format("exit status {}", code));
  return ok();
}

struct Child::State {
  pid_t pid;
  UniqueFd pidfd;
  std::mutex mu;
  std::optional<ExitStatus> exit;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return s_->pid; }
int Child::pidfd() const { return s_->pidfd.get(); }

Result<std::optional<ExitStatus>> Child::exited() {
  std::lock_guard lock(s_->mu);
  // Once the child is reaped it cannot be waited for again, so the cached exit is the only answer
  // left. A nullopt result leaves the cache empty, and the next call checks again.
  if (s_->exit) return s_->exit;
  auto r = ZORV_TRY(detail::waitPidfd(s_->pidfd.get(), WEXITED | WNOHANG));
  s_->exit = r;
  return r;
}

// The pidfd turns readable at the exit; the context's end wakes the same
// wait, so an idle waiter sleeps until one of them happens.
Result<ExitStatus> Child::wait(const Context& ctx) {
  for (;;) {
    if (auto e = ZORV_TRY(exited())) return *e;
    ZORV_TRY(waitReadable(ctx, s_->pidfd.get()));
  }
}

Status Child::signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, s_->pidfd.get(), sig, nullptr, 0U) == 0) return ok();
  return fail(Error::sys(errno, "pidfd_send_signal", std::to_string(s_->pid)));
}

Result<Child> start(const Command& cmd, const StartOptions& opts) {
  auto devNull = ZORV_TRY(detail::openDevNull(O_RDWR));
  int out = opts.output >= 0 ? opts.output : devNull.get();
  int err = opts.errorOutput >= 0 ? opts.errorOutput : devNull.get();
  auto spawned = ZORV_TRY(
      detail::spawn(cmd, {.in = devNull.get(), .out = out, .err = err, .inherited = opts.inherited}));
  auto s = std::make_unique<Child::State>();
  s->pid = spawned.pid;
  s->pidfd = std::move(spawned.pidfd);
  return Child(std::move(s));
}

}  // namespace zorv::process
