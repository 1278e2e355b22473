#include "runtime/manager/daemon/daemon_linux.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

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

// What the operating system gives a thread by default (8 MiB) is far more
// than a connection needs; the sanitizers' larger frames get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
#else
constexpr std::size_t kWorkerStackBytes = std::size_t{1} << 20;
#endif

// A connection whose request has not arrived after this long gives way to a
// peer waiting in the backlog when every worker is taken.
constexpr auto kStaleRequest = 1s;

// Starts a detached thread with a modest stack; the system's error number on
// failure.
int startThread(std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return e;
  int e = ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  if (e == 0) e = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id{};
  if (e == 0) {
    e = ::pthread_create(
        &id, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
          (*run)();
          return nullptr;
        },
        owned.get());
  }
  ::pthread_attr_destroy(&attr);
  if (e == 0) (void)owned.release();
  return e;
}

// The pre-started workers that serve accepted connections, one at a time
// each. The accept task accepts only while a worker is free, so at most
// kMaxControlConnections descriptors are ever spent on peers; the rest wait
// in the listen backlog.
class ConnectionWorkers : public std::enable_shared_from_this<ConnectionWorkers> {
 public:
  ConnectionWorkers(Context run, ControlHandler handler, std::shared_ptr<ConnectionGroup> group)
      : run_(std::move(run)),
        handler_(std::move(handler)),
        group_(std::move(group)),
        reading_(kMaxControlConnections) {}

  Status start() {
    for (std::size_t i = 0; i < kMaxControlConnections; ++i) {
      auto self = shared_from_this();
      if (int e = startThread([self, i] { self->work(i); }); e != 0) {
        stop();
        return fail(Error::sysBare(e).wrap("starting the control connection workers"));
      }
      std::lock_guard lock(mu_);
      ++free_;
    }
    return ok();
  }

  // Returns once a worker is free, or false once listening has ended. A peer
  // waits in the backlog meanwhile: the connection that has waited longest
  // for its request, past kStaleRequest, is let go to make room.
  bool awaitWorker(const Context& listening) {
    std::unique_lock lock(mu_);
    while (!listening.done()) {
      if (free_ > 0) return true;
      Reading* oldest = nullptr;
      for (Reading& r : reading_) {
        if (r.end && (oldest == nullptr || r.since < oldest->since)) oldest = &r;
      }
      if (oldest == nullptr) {
        slotFreed_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() - oldest->since >= kStaleRequest) {
        CancelFunc end = *std::exchange(oldest->end, std::nullopt);
        end();
        // Its read may have ended on its own just now; then the next one
        // gives way after this wait.
        slotFreed_.wait_for(lock, kStaleRequest);
        continue;
      }
      slotFreed_.wait_until(lock, oldest->since + kStaleRequest);
    }
    return false;
  }

  // Only after awaitWorker said a worker is free.
  void hand(UniqueFd conn) {
    group_->add();
    {
      std::lock_guard lock(mu_);
      --free_;
      queue_.push_back(std::move(conn));
    }
    work_.notify_one();
  }

  void wake() {
    std::lock_guard lock(mu_);
    slotFreed_.notify_all();
  }

  // Idle workers end at once, busy ones after their connection.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
  }

 private:
  // A worker's request read under way: when it began, and how to cut it.
  struct Reading {
    std::chrono::steady_clock::time_point since;
    std::optional<CancelFunc> end;
  };

  void work(std::size_t slot) {
    for (;;) {
      UniqueFd conn;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        conn = std::move(queue_.front());
        queue_.pop_front();
      }
      serve(slot, std::move(conn));
      group_->done();
      std::lock_guard lock(mu_);
      ++free_;
      slotFreed_.notify_all();
    }
  }

  // One request, one answer. The command runs under the daemon's run
  // context; the connection has its own limit, cut to now when the run
  // context ends, so that a shutdown loses the answer but never the
  // command's receipt.
  void serve(std::size_t slot, UniqueFd conn) {
    auto [io, endIo] = Context::background().withTimeout(kControlConnectionDeadline);
    DoneRegistration hook = run_.onDone([endIo] { endIo(); });
    auto [reading, endReading] = io.withCancel();
    {
      std::lock_guard lock(mu_);
      reading_[slot] = Reading{.since = std::chrono::steady_clock::now(), .end = endReading};
    }
    auto bytes = readMessage(reading, conn.get(), kMaxControlMessageBytes);
    {
      std::lock_guard lock(mu_);
      reading_[slot].end.reset();
    }
    endReading();
    if (bytes && bytes->size() <= kMaxControlMessageBytes) {
      if (auto request = decodeControlRequest(*bytes)) {
        ControlResponse answer = handler_(run_, *request);
        // A lost answer changes nothing: the receipt holds the outcome.
        (void)sendAll(io, conn.get(), encodeControlResponse(answer));
      }
    }
    hook.reset();
    conn.reset();
  }

  const Context run_;
  const ControlHandler handler_;
  const std::shared_ptr<ConnectionGroup> group_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable slotFreed_;
  std::deque<UniqueFd> queue_;
  // One entry per worker.
  std::vector<Reading> reading_;
  std::size_t free_ = 0;
  bool stopping_ = false;
};

// The accept loop runs until the listener is closed, and only then. A
// passing shortage of descriptors or memory must not leave a running daemon
// deaf: after such a failure it waits, 5 ms doubling to 1 s, and accepts
// again.
void acceptLoop(const Context& listening, ControlListener listener, const AcceptFunc& accept,
                const std::shared_ptr<ConnectionWorkers>& workers) {
  DoneRegistration wake = listening.onDone([workers] { workers->wake(); });
  std::chrono::milliseconds backoff{0};
  for (;;) {
    Status ready = waitReadable(listening, listener.fd());
    if (listening.done()) break;
    int e = ready ? 0 : ready.error().sysErrno();
    if (ready) {
      if (!workers->awaitWorker(listening)) break;
      int c = accept(listener.fd());
      if (c >= 0) {
        backoff = 0ms;
        UniqueFd conn(c);
        if (!authorizeControlProcessPeer(conn.get(), 0, Config{})) continue;
        workers->hand(std::move(conn));
        continue;
      }
      e = errno;
    }
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
    backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
    (void)listening.sleepFor(backoff);
  }
  wake.reset();
  listener.close();
  workers->stop();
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
  auto workers = std::make_shared<ConnectionWorkers>(run, std::move(handler), group);
  ZORV_TRY(workers->start());
  auto shared = std::make_shared<ControlListener>(std::move(listener));
  if (int e = startThread([listening, shared, accept = std::move(accept), workers, ended] {
        acceptLoop(listening, std::move(*shared), accept, workers);
        ended->close();
      });
      e != 0) {
    workers->stop();
    return fail(Error::sysBare(e).wrap("starting the control accept task"));
  }
  return ControlTasks{.closeListener = closeListener, .acceptEnded = ended, .connections = group};
}

}  // namespace zorv::manager
