#include "base/wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The eventfd a WaitScope lends this thread's waits, or -1.
thread_local int scopedWake = -1;

// Polls fd together with wake until fd is ready or ctx has ended.
Status pollWith(const Context& ctx, int fd, short events, int wake) {
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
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

// A fresh eventfd per wait keeps a wait free of shared state; a scope's is
// reused. Either way a signal comes only through the registration, which is
// gone before the eventfd is closed or drained, so a late signal never
// writes into a reused descriptor number nor into the scope's next wait.
Status waitFor(const Context& ctx, int fd, short events) {
  ZORV_TRY(ctx.err());
  // poll skips a negative descriptor, which would leave this waiting for the
  // context alone.
  if (fd < 0) return fail(Error::sysBare(EBADF).wrap("poll"));
  UniqueFd own;
  int wake = scopedWake;
  if (wake < 0) {
    own.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!own) return fail(Error::sysBare(errno).wrap("eventfd"));
    wake = own.get();
  }
  std::atomic<bool> signalled{false};
  // pollWith's own timeout ends the wait at the deadline.
  DoneRegistration ended = ctx.onCancel([wake, &signalled] {
    signalled.store(true, std::memory_order_relaxed);
    (void)::eventfd_write(wake, 1);
  });
  Status out = pollWith(ctx, fd, events, wake);
  ended.reset();
  if (!own && signalled.load(std::memory_order_relaxed)) {
    eventfd_t drained = 0;
    (void)::eventfd_read(wake, &drained);
  }
  return out;
}

}  // namespace

WaitScope::WaitScope() {
  if (scopedWake >= 0) return;
  // Without an eventfd now, each wait makes its own as it would unscoped.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  scopedWake = wake_;
}

WaitScope::~WaitScope() {
  if (wake_ < 0) return;
  scopedWake = -1;
  ::close(wake_);
}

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
