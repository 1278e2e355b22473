#pragma once

// The end of a forked child, or any other event, waited for within a limit:
// a child that would block fails its test instead of hanging it.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::testing {

// Whether condition held within limit, looked at every 5 ms: the wait for an
// event that a test can only see by looking, such as a file that a stand-in
// makes once it has reached a step.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Cancels once `condition` holds, looked at as eventually() looks, and
// tells when: the caller's end comes from an event of the work it ends, not
// from a delay that a faster or a slower machine outruns. After a minute, or
// once at() or held() is asked, it cancels whether or not the condition held.
class CancelWhen {
 public:
  CancelWhen(CancelFunc cancel, std::function<bool()> condition)
      : thread_([this, cancel = std::move(cancel), condition = std::move(condition)] {
          (void)eventually([&] { return quit_ || (held_ = condition()); }, std::chrono::minutes(1));
          at_ = std::chrono::steady_clock::now();
          cancel();
          done_ = true;
        }) {}
  CancelWhen(const CancelWhen&) = delete;
  CancelWhen& operator=(const CancelWhen&) = delete;
  ~CancelWhen() {
    quit_ = true;
    thread_.join();
  }
  // When it cancelled.
  std::chrono::steady_clock::time_point at() {
    quit_ = true;
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return at_;
  }
  // Whether the condition held before it cancelled.
  bool held() {
    (void)at();
    return held_;
  }

 private:
  std::atomic<bool> quit_{false};
  std::atomic<bool> done_{false};
  bool held_ = false;
  std::chrono::steady_clock::time_point at_;
  std::thread thread_;
};

// Whether the process pid has ended (a zombie, or reaped) within limit: its
// pidfd turns readable once it has exited, whoever is to reap it.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int n = 0;
  while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n == 1;
}

// The child's wait status. A child still running after limit is killed and
// reaped: "did not end within <limit> ms".
inline Result<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return fail(Error::sysBare(errno).wrap("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(fmt::format("did not end within {} ms", limit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The exit code of a child that ended by itself, else -1.
inline int exitCodeWithin(pid_t pid, std::chrono::milliseconds limit) {
  Result<int> status = waitChild(pid, limit);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Runs fn in a forked child and answers the text it returned: a call that
// would block or run for minutes ends the test within the limit instead of
// hanging it ("child ended with -1").
inline std::string textInChild(const std::function<std::string()>& fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = fn();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  int code = exitCodeWithin(pid, limit);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return code == 0 ? text : fmt::format("child ended with {}", code);
}

// The processor time this process has spent so far. A loaded machine
// stretches the time a piece of work takes, not the processor time it costs.
inline std::chrono::nanoseconds processCpuTime() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The processor time of the children this process has waited for so far.
inline std::chrono::microseconds waitedChildrenCpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// textInChild of a call that must do little work: " (slow: <n> ms)" is
// added to its text when it cost `quick` or more of processor time, and a
// call that runs on is killed after `limit`.
inline std::string quickTextInChild(const std::function<std::string()>& fn, std::chrono::milliseconds quick,
                                    std::chrono::milliseconds limit) {
  return textInChild(
      [&] {
        const auto start = processCpuTime();
        std::string text = fn();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(processCpuTime() - start);
        if (took >= quick) text += fmt::format(" (slow: {} ms)", took.count());
        return text;
      },
      limit);
}

// Sends SIGKILL to pid only while it runs an executable under exeRoot. A
// test that kills a pid it only read from a record must not hit whatever
// process got that pid after the recorded one was reaped: the pidfd pins one
// process, and the check after it is made can only see that one or a later
// one, never an earlier.
inline void killIfRunningUnder(pid_t pid, const std::string& exeRoot) {
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (fd < 0) return;
  char exe[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
  if (n > 0 && std::string(exe, static_cast<std::size_t>(n)).starts_with(exeRoot + "/")) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U);
  }
  ::close(fd);
}

}  // namespace zorv::testing
