#pragma once

// The end of a forked child, waited for within a limit: a child that would
// block fails its test instead of hanging it.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"

namespace zorv::testing {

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

}  // namespace zorv::testing
