/*
 * Watches one process's end through a Linux pidfd: observeProcess opens it, Exited polls it once
 * with a zero timeout, and Wait repeats Exited every tick until the process ends or the context
 * stops it. The poll function can be swapped so tests script its results.
 */
#include "runtime/manager/supervision/process_observer_linux.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zorv::manager {
namespace {

// Cap on polls within one Exited call; only EINTR causes a retry, so sixteen interruptions in a
// row end in an error.
constexpr int kPollAttempts = 16;
constexpr std::chrono::milliseconds kWaitTick{50};

}  // namespace

linuxProcessObserver::linuxProcessObserver(UniqueFd pidfd, PollFunc poll)
    : pidfd_(std::move(pidfd)), poll_(std::move(poll)) {}

Status linuxProcessObserver::Close() {
  pidfd_.reset();
  return ok();
}

Result<bool> linuxProcessObserver::Exited() {
  pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
  int n = -1;
  int err = 0;
  for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
    n = poll_(&p, 1, 0);
    // errno is saved at once, before anything else can overwrite it, and checked after the loop.
    err = errno;
    if (n >= 0 || err != EINTR) break;
  }
  if (n < 0 && err == EINTR) {
    return fail(join({Error::msg("process observation repeatedly interrupted"), Error::sysBare(EINTR)}));
  }
  if (n < 0) return fail(Error::sysBare(err));
  // POLLERR and POLLNVAL are checked before POLLIN, so a broken handle gives an error rather than
  // "exited" or "still running".
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return fail("process observation handle invalid");
  return (p.revents & POLLIN) != 0;
}

Status linuxProcessObserver::Wait(const Context& ctx) {
  for (;;) {
    if (ZORV_TRY(Exited())) return ok();
    ZORV_TRY(ctx.sleepFor(kWaitTick));
  }
}

Result<std::unique_ptr<processObserver>> observeProcess(pid_t pid) {
  // Fails once the pid names no process, and then no pid- or time-based fallback is used.
  long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  if (fd < 0)
    return fail("exact process observation unavailable; refusing PID/timeout based exit assumptions");
  return std::make_unique<linuxProcessObserver>(UniqueFd(static_cast<int>(fd)));
}

}  // namespace zorv::manager
