#pragma once

// The one place a process is created. Used by the run and start forms only.

#include <signal.h>
#include <sys/types.h>

#include <span>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process/process.hpp"

namespace zorv::process::detail {

// The descriptors that become the child's 0, 1 and 2; the caller keeps them.
struct ChildFds {
  int in;
  int out;
  int err;
  // Become the child's 3, 4, ... in this order.
  std::span<const int> inherited = {};
};

struct Spawned {
  pid_t pid;
  UniqueFd pidfd;
};

// Creates the child and returns once it runs the new program; any failure
// before that is returned and the child is already reaped.
Result<Spawned> spawn(const Command& cmd, ChildFds fds);

// waitid through the pidfd. With WNOHANG, a child still running yields nullopt.
Result<std::optional<ExitStatus>> waitPidfd(int pidfd, int options);

// Opens the null device for the child's unused standard streams.
Result<UniqueFd> openDevNull(int flags);

}  // namespace zorv::process::detail
