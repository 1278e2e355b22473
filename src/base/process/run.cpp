/*
 * Runs a child program to its end while feeding it optional input and capturing its standard
 * output, and optionally a separate error stream, into capped buffers. run builds a Runner whose
 * go() checks the context, starts the child over pipes, then polls the output pipes, the input
 * pipe and the child's pidfd until both outputs close and the exit is seen, or until a grace
 * period after exit or kill runs out. Cancellation or a poll or wait error kills the child and
 * starts that grace period. The child is reaped only after the loop, and outcome() turns the
 * collected state into one status.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/process/process.hpp"
#include "base/process/spawn.hpp"

namespace zorv::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Cancellation has no descriptor to poll, so the loop looks at the context
// at least this often.
constexpr milliseconds kCancelPoll(50);
// Each read takes at most 64 KiB into chunk_, whatever the capture limit.
constexpr std::size_t kChunk = 64 * 1024;

// One captured pipe; a reset fd marks it closed, and streams_[1] stays default when errorOutput is
// not set, so outputsOpen and the read loop skip it.
struct Stream {
  UniqueFd fd;
  std::string* buf = nullptr;
  const Capture* cap = nullptr;
  bool* truncated = nullptr;
};

// A write into a pipe whose reader has gone must not raise SIGPIPE in this
// program: the signal is blocked for the write and a SIGPIPE it caused is
// taken off the thread again.
ssize_t writeQuiet(int fd, const char* p, std::size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // A SIGPIPE already pending before the write is not this write's, so it must stay pending.
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    // A zero timeout makes this take the SIGPIPE the write just raised without ever blocking.
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // sigtimedwait may overwrite errno, so the write's own error is put back for the caller.
  errno = e;
  return r;
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe(const Command& cmd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(Error::sys(errno, "fork/exec", cmd.program));
  return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

class Runner {
 public:
  Runner(const Context& ctx, const Command& cmd, const RunOptions& opts)
      : ctx_(ctx), cmd_(cmd), opts_(opts) {}

  RunResult go() {
    if (auto st = ctx_.err(); !st) return finish(st);
    if (auto st = startChild(); !st) return finish(st);
    loop();
    reap();
    return finish(outcome());
  }

 private:
  RunResult finish(Status st) {
    res_.status = std::move(st);
    return std::move(res_);
  }

  Status startChild() {
    UniqueFd childIn;
    // Empty input drops the write end at once, so the child reads end of file immediately and
    // input_ is never polled.
    if (opts_.input) {
      auto [r, w] = ZORV_TRY(makePipe(cmd_));
      childIn = std::move(r);
      if (!opts_.input->empty()) input_ = std::move(w);
      if (input_) setNonBlocking(input_.get());
    } else {
      childIn = ZORV_TRY(detail::openDevNull(O_RDONLY));
    }
    auto [outRead, outWrite] = ZORV_TRY(makePipe(cmd_));
    streams_[0] = {std::move(outRead), &res_.output, &opts_.output, &res_.outputTruncated};
    UniqueFd errWrite;
    if (opts_.errorOutput) {
      auto [r, w] = ZORV_TRY(makePipe(cmd_));
      streams_[1] = {std::move(r), &res_.errorOutput, &*opts_.errorOutput, &res_.errorOutputTruncated};
      errWrite = std::move(w);
    }
    for (auto& s : streams_) {
      if (s.fd) setNonBlocking(s.fd.get());
    }
    // Without separate error capture, the child's error output goes into the same pipe and buffer
    // as its output.
    int errFd = errWrite ? errWrite.get() : outWrite.get();
    child_ = ZORV_TRY(detail::spawn(cmd_, {.in = childIn.get(), .out = outWrite.get(), .err = errFd}));
    return ok();
  }

  bool outputsOpen() const { return streams_[0].fd || streams_[1].fd; }

  void loop() {
    chunk_.resize(kChunk);
    for (;;) {
      // The run ends normally only once both outputs are closed and the exit has been seen.
      if (!outputsOpen() && exit_) return;
      auto now = Clock::now();
      // Only the first failure kills; killedBy_ keeps that first reason.
      if (!killedBy_) {
        if (auto st = ctx_.err(); !st) kill(st.error(), now);
      }
      if (graceEnd_ && now >= *graceEnd_) {
        // Output still open after the grace period, e.g. held by something the child started, is
        // dropped and reported as abandoned.
        abandoned_ = outputsOpen();
        for (auto& s : streams_) s.fd.reset();
        return;
      }
      pollOnce(now);
    }
  }

  void pollOnce(Clock::time_point now) {
    std::vector<pollfd> fds;
    // Positions are fixed: 0 and 1 are the streams, 2 the input, 3 the pidfd; after exit the last
    // two get -1, which poll ignores.
    for (auto& s : streams_) fds.push_back({.fd = s.fd.get(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = exit_ ? -1 : input_.get(), .events = POLLOUT, .revents = 0});
    fds.push_back({.fd = exit_ ? -1 : child_->pidfd.get(), .events = POLLIN, .revents = 0});
    int r = ::poll(fds.data(), fds.size(), timeoutMs(now));
    if (r < 0) {
      // An interrupted poll just goes round the loop again.
      if (errno != EINTR) kill(Error::sysBare(errno).wrap("poll"), now);
      return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].revents != 0) readStream(streams_[i]);
    }
    if (fds[2].revents != 0) writeInput();
    if (fds[3].revents != 0) observeExit();
  }

  int timeoutMs(Clock::time_point now) const {
    auto t = kCancelPoll;
    // Rounds up so the loop never wakes before the end it waits for: a deadline 12.3 ms away gives
    // 13; one already past clamps to 0.
    auto until = [&](Clock::time_point end) { t = std::min(t, std::chrono::ceil<milliseconds>(end - now)); };
    if (auto dl = ctx_.deadline(); dl && !killedBy_) until(*dl);
    if (graceEnd_) until(*graceEnd_);
    return static_cast<int>(std::max(t, milliseconds(0)).count());
  }

  void readStream(Stream& s) {
    ssize_t n = ::read(s.fd.get(), chunk_.data(), chunk_.size());
    // End of file or a real read error both close the stream.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      s.fd.reset();
      return;
    }
    auto got = static_cast<std::size_t>(n);
    // Free space, clamped at zero: limit 100, 90 held and 30 read gives room 10.
    std::size_t room = s.cap->limit - std::min(s.cap->limit, s.buf->size());
    if (got <= room) {
      s.buf->append(chunk_.data(), got);
      return;
    }
    if (s.cap->overflow == Capture::Overflow::keepTail) {
      s.buf->append(chunk_.data(), got);
      // With 120 bytes held after the append, the first 20 go, leaving the newest 100.
      s.buf->erase(0, s.buf->size() - s.cap->limit);
      *s.truncated = true;
      return;
    }
    if (s.cap->overflow == Capture::Overflow::truncate) {
      // The stream stays open and keeps draining, so the child is not blocked while the rest is
      // dropped.
      s.buf->append(chunk_.data(), room);
      *s.truncated = true;
      return;
    }
    if (s.cap->overflow == Capture::Overflow::fail) std::string().swap(*s.buf);
    // Closing our end lets the child's next write fail instead of blocking.
    s.fd.reset();
    if (!overflow_) overflow_ = s.cap->exceeded;
  }

  void writeInput() {
    const std::string& in = *opts_.input;
    ssize_t n = writeQuiet(input_.get(), in.data() + inputOff_, in.size() - inputOff_);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A child that stops reading early is not a failure of the run.
    if (n < 0) inputOff_ = in.size();
    if (n > 0) inputOff_ += static_cast<std::size_t>(n);
    if (inputOff_ == in.size()) input_.reset();
  }

  void observeExit() {
    // WNOWAIT leaves the child unreaped so its pid stays valid for the group kill; WNOHANG yields
    // no status when readiness was spurious.
    auto st = detail::waitPidfd(child_->pidfd.get(), WEXITED | WNOHANG | WNOWAIT);
    if (!st) {
      kill(st.error(), Clock::now());
      return;
    }
    if (!*st) return;
    exit_ = **st;
    input_.reset();
    startGrace(Clock::now());
  }

  void startGrace(Clock::time_point now) {
    auto end = now + std::chrono::duration_cast<Clock::duration>(opts_.grace);
    // A later request never extends the grace period; the earliest end wins.
    if (!graceEnd_ || end < *graceEnd_) graceEnd_ = end;
  }

  // The child is not reaped before the run ends, so its pid still names its
  // process group even after it exited.
  void kill(Error why, Clock::time_point now) {
    killedBy_ = std::move(why);
    syscall(SYS_pidfd_send_signal, child_->pidfd.get(), SIGKILL, nullptr, 0U);
    // The negative pid signals the whole group the child created for itself.
    if (cmd_.ownProcessGroup) ::kill(-child_->pid, SIGKILL);
    startGrace(now);
  }

  void reap() {
    // A blocking wait without WNOWAIT, which finally reaps the child.
    auto st = detail::waitPidfd(child_->pidfd.get(), WEXITED);
    if (st && *st) exit_ = **st;
    if (!st && !waitErr_) waitErr_ = st.error();
  }

  // Overflow outranks everything, then wait errors, then a kill reason, then a failed exit, then
  // abandoned output.
  Status outcome() {
    if (overflow_) return fail(*overflow_);
    if (waitErr_ || !exit_) return fail(waitErr_ ? *waitErr_ : Error::msg("waitid: no exit status"));
    auto exited = exit_->err();
    if (killedBy_) {
      // The child's failed exit becomes the message, with the kill reason as its cause.
      if (!exited) return fail(Error::withCause(exited.error().text(), *killedBy_));
      return fail(*killedBy_);
    }
    if (!exited) return exited;
    if (abandoned_) return fail("output still open after process exit");
    return ok();
  }

  const Context& ctx_;
  const Command& cmd_;
  const RunOptions& opts_;
  RunResult res_{
      .output = {}, .errorOutput = {}, .outputTruncated = false, .errorOutputTruncated = false, .status = {}};
  Stream streams_[2];
  std::vector<char> chunk_;
  UniqueFd input_;
  std::size_t inputOff_ = 0;
  std::optional<detail::Spawned> child_;
  std::optional<ExitStatus> exit_;
  std::optional<Error> overflow_;
  std::optional<Error> killedBy_;
  std::optional<Error> waitErr_;
  std::optional<Clock::time_point> graceEnd_;
  bool abandoned_ = false;
};

}  // namespace

RunResult run(const Context& ctx, const Command& cmd, const RunOptions& opts) {
  return Runner(ctx, cmd, opts).go();
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  // A null environ yields an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zorv::process
