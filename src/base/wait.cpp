#include "base/wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/fd.hpp"

namespace zorv {

namespace {

// Until the context's deadline, rounded up; -1 (no limit) without one.
int timeoutMs(const Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Polls fd together with an eventfd that the context's end signals. A fresh
// eventfd per wait keeps a wait free of shared state; it is closed only after
// the registration is gone, so a late signal never writes into a reused
// descriptor number.
Status waitFor(const Context& ctx, int fd, short events) {
  ZORV_TRY(ctx.err());
  // poll skips a negative descriptor, which would leave this waiting for the
  // context alone.
  if (fd < 0) return fail(Error::sysBare(EBADF).wrap("poll"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error::sysBare(errno).wrap("eventfd"));
  DoneRegistration ended = ctx.onDone([efd = wake.get()] { (void)::eventfd_write(efd, 1); });
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = wake.get(), .events = POLLIN, .revents = 0}};
  for (;;) {
    // The deadline also bounds the poll itself, which spares a deadline's
    // end the hop through the timer thread.
    int r = ::poll(fds, 2, timeoutMs(ctx));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sysBare(errno).wrap("poll"));
    }
    if (r == 0 || fds[1].revents != 0) {
      if (Status s = ctx.err(); !s) return s;
      continue;
    }
    if ((fds[0].revents & POLLNVAL) != 0) return fail(Error::sysBare(EBADF).wrap("poll"));
    if (fds[0].revents != 0) return ok();
  }
}

}  // namespace

Status waitReadable(const Context& ctx, int fd) { return waitFor(ctx, fd, POLLIN); }

Status waitWritable(const Context& ctx, int fd) { return waitFor(ctx, fd, POLLOUT); }

Status sendAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ZORV_TRY(ctx.err());
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ZORV_TRY(waitWritable(ctx, fd));
        continue;
      }
      return fail(Error::sysBare(errno).wrap("send"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace zorv
