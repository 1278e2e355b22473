#pragma once

// Exact exit observation. A process is observed through a Linux process
// file descriptor, which names exactly one process and becomes readable when
// it ends; an exit is never inferred from a process id or a time-out.

#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace zorv::manager {

class processObserver {
 public:
  virtual ~processObserver() = default;
  virtual Status Close() = 0;
  // True once the process has ended; never blocks.
  virtual Result<bool> Exited() = 0;
  // Looks every 50 ms until the process has ended or ctx ends.
  virtual Status Wait(const Context& ctx) = 0;
};

class linuxProcessObserver final : public processObserver {
 public:
  using PollFunc = std::function<int(pollfd*, nfds_t, int)>;

  explicit linuxProcessObserver(UniqueFd pidfd, PollFunc poll = ::poll);

  Status Close() override;
  Result<bool> Exited() override;
  Status Wait(const Context& ctx) override;

 private:
  UniqueFd pidfd_;
  PollFunc poll_;
};

// An observer of the process with this id, or "exact process observation
// unavailable; refusing PID/timeout based exit assumptions".
Result<std::unique_ptr<processObserver>> observeProcess(pid_t pid);

}  // namespace zorv::manager
