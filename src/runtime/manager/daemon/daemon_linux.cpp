#include "runtime/manager/daemon/daemon_linux.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/wait.hpp"
#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon.hpp"

namespace zorv::manager {

namespace {

using namespace std::chrono_literals;

Result<sockaddr_un> unixAddress(std::string_view path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail("Manager socket path too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

Result<UniqueFd> unixSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::sysBare(errno).wrap("socket"));
  return fd;
}

// A non-blocking connect: a Unix socket connects at once or fails, except
// that a full backlog answers EAGAIN, which is retried until ctx ends.
Result<UniqueFd> connectUnix(const Context& ctx, std::string_view path) {
  sockaddr_un a = ZORV_TRY(unixAddress(path));
  UniqueFd fd = ZORV_TRY(unixSocket());
  for (;;) {
    ZORV_TRY(ctx.err());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      ZORV_TRY(ctx.sleepFor(5ms));
      continue;
    }
    return fail(Error::sys(e, "dial unix", path));
  }
}

// Reads to the peer's end of stream, at most limit + 1 bytes, so that the
// caller can tell an exact fit from an overflow.
Result<std::string> readMessage(const Context& ctx, int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZORV_TRY(waitReadable(ctx, fd));
      continue;
    }
    return fail(Error::sysBare(errno).wrap("read"));
  }
  return out;
}

bool unixStream(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  return domain == AF_UNIX && type == SOCK_STREAM;
}

Error unixConnectionRequired() { return Error::msg("Unix Manager connection required"); }

}  // namespace

std::string controlSocketPath(const Config& config) {
  return text::join(text::join(config.stateRoot, "data"), "manager.sock");
}

void ControlListener::close() {
  if (!fd_) return;
  fd_.reset();
  (void)fs::removeFile(path_);
}

Result<ControlListener> listenControl(const Config& config) {
  const std::string path = controlSocketPath(config);
  if (path.size() > kMaxControlSocketPath) return fail("Manager socket path too long");
  if (auto info = fs::lstat(path); info) {
    if (!S_ISSOCK(info->mode) || info->uid != ::geteuid() || info->perm() != 0600) {
      return fail("unexpected Manager socket; manual review required");
    }
    auto [probe, cancel] = Context::background().withTimeout(5s);
    auto other = connectUnix(probe, path);
    cancel();
    if (other) return fail("another Manager control owner is listening");
    if (other.error().sysErrno() != ECONNREFUSED) return fail(other.error());
    ZORV_TRY(fs::removeFile(path));
  } else if (!info.error().isNotFound()) {
    return fail(info.error());
  }
  sockaddr_un a = ZORV_TRY(unixAddress(path));
  UniqueFd fd = ZORV_TRY(unixSocket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return fail(Error::sys(errno, "listen unix", path));
  }
  ControlListener listener(std::move(fd), path);
  if (::listen(listener.fd(), SOMAXCONN) != 0) return fail(Error::sys(errno, "listen unix", path));
  ZORV_TRY(fs::chmod(path, 0600));
  return listener;
}

Status authorizeControlProcessPeer(int fd, std::int64_t expectedPid, const Config&) {
  if (!unixStream(fd)) return fail(unixConnectionRequired());
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.uid != ::geteuid()) {
    return fail("Manager peer account not authorized");
  }
  if (expectedPid > 0 && cred.pid != expectedPid) {
    return fail("Manager socket process differs from its OS service");
  }
  return ok();
}

Result<UniqueFd> dialControl(const Context& ctx, const Config& config) {
  const std::string path = controlSocketPath(config);
  ZORV_TRY(fs::lstat(path));
  return connectUnix(ctx, path);
}

Status closeControlWrite(int fd) {
  if (!unixStream(fd)) return fail(unixConnectionRequired());
  if (::shutdown(fd, SHUT_WR) != 0) return fail(Error::sysBare(errno).wrap("shutdown"));
  return ok();
}

Result<ControlResponse> remoteControl(const Context& ctx, std::int64_t expectedPid, const Config& config,
                                      const ControlRequest& request) {
  if (!validControl(request)) return fail("invalid Manager control request");
  auto dialed = dialControl(ctx, config);
  if (!dialed) {
    return fail(Error::operation("runtime_manager_control_unavailable",
                                 "Canale del Manager non disponibile; nessun controllo diretto sostitutivo",
                                 dialed.error()));
  }
  // Every wait below ends with the caller's context as well as with the
  // connection's own limit, and the descriptor is closed on every return.
  UniqueFd conn = std::move(*dialed);
  ZORV_TRY(authorizeControlProcessPeer(conn.get(), expectedPid, config));
  auto [io, cancel] = ctx.withTimeout(kControlConnectionDeadline);
  ZORV_TRY(sendAll(io, conn.get(), encodeControlRequest(request)));
  ZORV_TRY(closeControlWrite(conn.get()));
  auto answer = readMessage(io, conn.get(), kMaxControlMessageBytes);
  cancel();
  if (!answer || answer->size() > kMaxControlMessageBytes) {
    std::optional<Error> cause;
    if (!answer) cause = answer.error();
    return fail(Error::operation("runtime_control_outcome_uncertain",
                                 "Risposta Manager non confermata; non ripetere automaticamente", cause));
  }
  return decodeControlResponse(*answer);
}

Result<ControlResponse> RemoteControlFromProcess(const Context& ctx, std::int64_t processId,
                                                 const Config& config, const ControlRequest& request) {
  if (processId <= 0) return fail("exact Manager process required");
  return remoteControl(ctx, processId, config, request);
}

void ConnectionGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void ConnectionGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void ConnectionGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool ConnectionGroup::waitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return count_ == 0; });
}

namespace {

// One request, one answer. The command runs under the daemon's run context;
// the connection has its own limit, cut to now when the run context ends, so
// that a shutdown loses the answer but never the command's receipt.
void serveConnection(const Context& run, UniqueFd conn, const ControlHandler& handler) {
  auto [io, endIo] = Context::background().withTimeout(kControlConnectionDeadline);
  DoneRegistration hook = run.onDone([endIo] { endIo(); });
  auto bytes = readMessage(io, conn.get(), kMaxControlMessageBytes);
  if (bytes && bytes->size() <= kMaxControlMessageBytes) {
    if (auto request = decodeControlRequest(*bytes)) {
      ControlResponse answer = handler(run, *request);
      // A lost answer changes nothing: the receipt holds the outcome.
      (void)sendAll(io, conn.get(), encodeControlResponse(answer));
    }
  }
  hook.reset();
  conn.reset();
}

void startConnection(const Context& run, UniqueFd conn, const ControlHandler& handler,
                     const std::shared_ptr<ConnectionGroup>& group) {
  group->add();
  const int fd = conn.release();
  try {
    std::thread([run, fd, handler, group] {
      serveConnection(run, UniqueFd(fd), handler);
      group->done();
    }).detach();
  } catch (const std::system_error&) {
    // No task could be started: the client sees the connection closed
    // without an answer, as for any other refusal.
    UniqueFd closing(fd);
    group->done();
  }
}

// The accept loop runs until the listener is closed, and only then. A
// passing shortage of descriptors or memory must not leave a running daemon
// deaf: after such a failure it waits, 5 ms doubling to 1 s, and accepts
// again.
void acceptLoop(const Context& listening, const Context& run, ControlListener listener,
                const ControlHandler& handler, const AcceptFunc& accept,
                const std::shared_ptr<ConnectionGroup>& group) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    Status ready = waitReadable(listening, listener.fd());
    if (listening.done()) break;
    int e = ready ? 0 : ready.error().sysErrno();
    if (ready) {
      int c = accept(listener.fd());
      if (c >= 0) {
        backoff = 0ms;
        UniqueFd conn(c);
        if (!authorizeControlProcessPeer(conn.get(), 0, Config{})) continue;
        startConnection(run, std::move(conn), handler, group);
        continue;
      }
      e = errno;
    }
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
    backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
    (void)listening.sleepFor(backoff);
  }
  listener.close();
}

int acceptConnection(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

}  // namespace

Result<ControlTasks> startControlTasks(const Context& run, ControlListener listener, ControlHandler handler,
                                       AcceptFunc accept) {
  if (!accept) accept = acceptConnection;
  auto [listening, closeListener] = run.withCancel();
  auto [endedCtx, endedClose] = Context::background().withCancel();
  auto ended = std::make_shared<CompletionSignal>(CompletionSignal{endedCtx, endedClose});
  auto group = std::make_shared<ConnectionGroup>();
  auto shared = std::make_shared<ControlListener>(std::move(listener));
  try {
    std::thread([listening, run, shared, handler = std::move(handler), accept = std::move(accept), group,
                 ended] {
      acceptLoop(listening, run, std::move(*shared), handler, accept, group);
      ended->close();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::sysBare(e.code().value()).wrap("starting the control accept task"));
  }
  return ControlTasks{.closeListener = closeListener, .acceptEnded = ended, .connections = group};
}

}  // namespace zorv::manager
