#pragma once

// The control channel between clients and the running daemon: a Unix stream
// socket at <stateRoot>/data/manager.sock carrying one request and one answer
// per connection, between peers of the same effective user id. The daemon
// side listens, accepts and answers each connection on one of a fixed set of
// pre-started workers; the client side performs one complete exchange.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"

namespace zorv::manager {

struct CompletionSignal;

// The most bytes a request or an answer may have; readers take one more to
// tell an exact fit from an overflow.
inline constexpr std::size_t kMaxControlMessageBytes = 1048576;
// The longest socket path the kernel's address holds with its terminator.
inline constexpr std::size_t kMaxControlSocketPath = 107;
// The limit of one connection's reads and writes, on both sides.
inline constexpr std::chrono::seconds kControlConnectionDeadline{600};
// The most connections the daemon serves at once; more wait in the listen
// backlog, so that the daemon's own work always keeps its descriptors.
inline constexpr std::size_t kMaxControlConnections = 64;

std::string controlSocketPath(const Config& config);

// The daemon's listening socket. Closing it removes the socket file; only
// the accept task closes it, never while another thread waits on it.
class ControlListener {
 public:
  ControlListener() = default;
  ControlListener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ControlListener(ControlListener&&) noexcept = default;
  ControlListener& operator=(ControlListener&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::move(o.fd_);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  ~ControlListener() { close(); }

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Closes the descriptor, then removes the file; a second call does nothing.
  void close();

 private:
  UniqueFd fd_;
  std::string path_;
};

// Creates the socket, replacing only a stale socket of this account with
// mode 0600; anything else at the path is left for an operator.
Result<ControlListener> listenControl(const Config& config);

// The peer must run under this process's effective user id and, when
// expectedPid is above 0, be that process. The configuration is not
// consulted on this platform.
Status authorizeControlProcessPeer(int fd, std::int64_t expectedPid, const Config& config);

// Connects to the daemon's socket under ctx. A failure to inspect the path
// (an absent file among others) is returned as it came.
Result<UniqueFd> dialControl(const Context& ctx, const Config& config);

// Ends the sending direction, which tells the daemon the request is complete.
Status closeControlWrite(int fd);

// One complete exchange with the daemon; expectedPid 0 accepts any daemon of
// this account. An `error` inside the answer is the caller's to read.
Result<ControlResponse> remoteControl(const Context& ctx, std::int64_t expectedPid, const Config& config,
                                      const ControlRequest& request);

// remoteControl pinned to exactly one daemon process.
Result<ControlResponse> RemoteControlFromProcess(const Context& ctx, std::int64_t processId,
                                                 const Config& config, const ControlRequest& request);

// The daemon's connection tasks: counted while they run, so that shutdown
// can wait for every one of them.
class ConnectionGroup {
 public:
  void add();
  void done();
  // Waits until no task is counted.
  void wait();
  // The same, bounded; whether the count reached zero.
  bool waitFor(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// What the daemon does with one strictly decoded request: always an answer.
using ControlHandler = std::function<ControlResponse(const Context& run, const ControlRequest& request)>;
// accept(2) of the listening descriptor; the accepted descriptor, or -1 with
// errno set. Tests replace it to show how the accept task rides out
// failures.
using AcceptFunc = std::function<int(int listenFd)>;

// The running accept task. Calling closeListener (or the end of the run
// context) ends the task's wait; the task then closes the listener itself
// and closes acceptEnded. Connection tasks keep running until they are done.
struct ControlTasks {
  CancelFunc closeListener;
  std::shared_ptr<CompletionSignal> acceptEnded;
  std::shared_ptr<ConnectionGroup> connections;
};

// Starts the connection workers and the accept task; each connection's
// request is handed to handler under the run context. A connection is
// accepted only while a worker is free; while none is and a peer waits, the
// one that has waited longest (over a second) for its request is closed
// without an answer to make room.
Result<ControlTasks> startControlTasks(const Context& run, ControlListener listener, ControlHandler handler,
                                       AcceptFunc accept = {});

}  // namespace zorv::manager
