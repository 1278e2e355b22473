#pragma once

// Internal to base/http, included by its .cpp files only: what every
// exchange through httplib needs around it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "base/fd.hpp"

namespace zorv::http::detail {

// httplib writes with plain send: a peer that has gone (or our own shutdown
// on cancellation) would raise SIGPIPE. The signal is held for the exchange
// and one it caused is taken off the thread again, so that nothing relies on
// the executable ignoring it.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      (void)sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

// How the context's end reaches a connection that httplib is blocked on: a
// shutdown of the socket wakes its poll at once. The socket is reached
// through a duplicate of our own, so that a late shutdown can never hit a
// descriptor number httplib has closed and the process reused. A shutdown
// before the connect marks the socket shut, so that nothing is sent on it.
struct Interrupt {
  std::mutex mu;
  UniqueFd sock;
  bool ended = false;

  void adopt(int fd) {
    std::lock_guard lock(mu);
    sock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (ended && sock) (void)::shutdown(sock.get(), SHUT_RDWR);
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    if (sock) (void)::shutdown(sock.get(), SHUT_RDWR);
  }
};

inline std::string describe(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connect timed out";
    case httplib::Error::Read:
      return "reading the reply failed";
    case httplib::Error::Write:
      return "writing the request failed";
    case httplib::Error::Compression:
      return "undecodable reply encoding";
    default:
      return fmt::format("http client error {}", static_cast<int>(e));
  }
}

}  // namespace zorv::http::detail
