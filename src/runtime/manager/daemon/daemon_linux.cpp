#include "runtime/manager/daemon/daemon_linux.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/thread_sanitizer.hpp"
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
// caller can tell an exact fit from an overflow. A read that did not fill
// its buffer has taken all there was, and a connection just accepted has
// rarely received anything yet: the wait comes first then, instead of a
// read that would find nothing.
Result<std::string> readMessage(const Context& ctx, int fd, std::size_t limit, bool justAccepted = false) {
  std::string out;
  char buf[65536];
  bool drained = justAccepted;
  while (out.size() <= limit) {
    if (drained) ZORV_TRY(waitReadable(ctx, fd));
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      drained = static_cast<std::size_t>(n) < want;
      continue;
    }
    if (n == 0) return out;
    drained = errno == EAGAIN || errno == EWOULDBLOCK;
    if (errno == EINTR || drained) continue;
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

// The account of a connection accepted from the control listener, which is a
// Unix stream socket: so is every connection accepted from it, and only the
// peer's account is left to check, against the account this process had
// when it started serving (it never changes its own).
bool peerIsOwner(int fd, uid_t owner) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == owner;
}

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
#if defined(__SANITIZE_ADDRESS__) || ZORV_THREAD_SANITIZER()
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

// The threads that accept and serve control connections. Every idle worker
// waits in accept on the listener itself, so that the kernel hands each peer
// to one of them at once and no thread has to wake another between a
// peer's connect and its answer. A worker accepts only while it is idle: at
// most kMaxControlConnections connections are served at once, and so at
// most as many descriptors spent on peers; the rest wait in the listen
// backlog. Workers are started as peers come (one more when the last idle
// one takes a peer) and then stay, so an idle daemon keeps neither the
// stacks nor the malloc arenas of threads it never needed. Once every
// worker is taken, one more thread watches the backlog for a peer that needs
// room made.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  ConnectionThreads(Context run, Context listening, ControlListener listener, AcceptFunc accept,
                    ControlHandler handler, std::shared_ptr<ConnectionGroup> group,
                    std::shared_ptr<CompletionSignal> ended)
      : run_(std::move(run)),
        listening_(std::move(listening)),
        listener_(std::move(listener)),
        accept_(std::move(accept)),
        handler_(std::move(handler)),
        group_(std::move(group)),
        ended_(std::move(ended)),
        reading_(kMaxControlConnections) {}

  // The first worker; a failure to start threads shows here.
  Status start() {
    // Idle workers block in accept; the end of listening wakes them by
    // shutting the listener down.
    const int flags = ::fcntl(listener_.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener_.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return fail(Error::sysBare(errno).wrap("fcntl"));
    }
    {
      std::unique_lock lock(mu_);
      if (int e = grow(lock); e != 0) {
        return fail(Error::sysBare(e).wrap("starting the control connection workers"));
      }
    }
    wake_ = listening_.onDone([self = shared_from_this()] { self->close(); });
    return ok();
  }

 private:
  // A worker's request read under way: when it began, and how to cut it.
  struct Reading {
    std::chrono::steady_clock::time_point since;
    std::optional<CancelFunc> end;
  };

  // Starts one more worker, with mu_ held on entry and on return; the
  // system's error number on failure.
  // It counts as idle from the start: it may take a peer before this
  // returns.
  int grow(std::unique_lock<std::mutex>& lock) {
    const std::size_t slot = started_++;
    ++idle_;
    lock.unlock();
    int e = startThread([self = shared_from_this(), slot] { self->work(slot); });
    lock.lock();
    if (e != 0) {
      --started_;
      --idle_;
    }
    return e;
  }

  void work(std::size_t slot) {
    for (;;) {
      std::optional<UniqueFd> conn = acceptNext();
      if (!conn) return;
      serve(slot, std::move(*conn));
      group_->done();
      std::lock_guard lock(mu_);
      ++idle_;
      slotFreed_.notify_all();
    }
  }

  // Ends listening: wakes every thread on the listener, and the last one
  // to leave it closes it. Runs as the listening context's callback.
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    saturated_.notify_all();
    slotFreed_.notify_all();
    if (inListener_ > 0) {
      // Under the lock: the descriptor stays open while a thread is on it.
      (void)::shutdown(listener_.fd(), SHUT_RDWR);
      return;
    }
    lock.unlock();
    finish();
  }

  // Whether listening goes on; if so, the caller is counted on the listener.
  bool enterListener() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inListener_;
    return true;
  }

  // Whether listening goes on after the caller's call on the listener.
  bool leaveListener() {
    std::unique_lock lock(mu_);
    --inListener_;
    if (!closed_) return true;
    const bool last = inListener_ == 0;
    lock.unlock();
    if (last) finish();
    return false;
  }

  // Once, after listening has ended and no thread is on the listener.
  void finish() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    listener_.close();
    ended_->close();
  }

  // The next authorized peer, or nothing once listening has ended. Accepting
  // goes on until the listener is closed, and only then: a passing shortage
  // of descriptors or memory must not leave a running daemon deaf, so after
  // such a failure it waits, 5 ms doubling to 1 s, and accepts again.
  std::optional<UniqueFd> acceptNext() {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      if (!enterListener()) return std::nullopt;
      UniqueFd conn(accept_(listener_.fd()));
      const int e = conn ? 0 : errno;
      if (!leaveListener()) return std::nullopt;
      if (conn) {
        backoff = 0ms;
        if (!peerIsOwner(conn.get(), owner_)) continue;
        taken();
        group_->add();
        return conn;
      }
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      (void)listening_.sleepFor(backoff);
    }
  }

  // A worker has taken a peer. The last idle one starts another while the
  // bound allows; at the bound, the watcher takes over the backlog. A thread
  // that cannot be started now leaves the backlog to those there are.
  void taken() {
    std::unique_lock lock(mu_);
    if (--idle_ > 0) return;
    if (started_ < kMaxControlConnections) {
      (void)grow(lock);
      return;
    }
    if (!watching_) {
      watching_ = true;
      lock.unlock();
      int e = startThread([self = shared_from_this()] { self->watch(); });
      lock.lock();
      if (e != 0) watching_ = false;
    }
    saturated_.notify_all();
  }

  // While every worker is taken and a peer waits in the backlog, lets go of
  // the connection that has waited longest for its request, past
  // kStaleRequest, to make room.
  void watch() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        saturated_.wait(lock, [this] { return closed_ || idle_ == 0; });
      }
      if (!enterListener()) return;
      Status ready = waitReadable(listening_, listener_.fd());
      if (!leaveListener()) return;
      std::unique_lock lock(mu_);
      if (ready) {
        makeRoom(lock);
      } else {
        // A failed wait is retried after a pause rather than at once.
        slotFreed_.wait_for(lock, 100ms);
      }
    }
  }

  void makeRoom(std::unique_lock<std::mutex>& lock) {
    while (!closed_ && idle_ == 0) {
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
  }

  // One request, one answer. The command runs under the daemon's run
  // context; the connection has its own limit and ends with the run
  // context, so that a shutdown loses the answer but never the command's
  // receipt.
  void serve(std::size_t slot, UniqueFd conn) {
    // The connection's waits share one wake-up, given back before the
    // connection closes: a peer that has its answer sees every descriptor
    // of its connection closed.
    std::optional<WaitScope> waits(std::in_place);
    auto [io, endIo] = run_.withTimeout(kControlConnectionDeadline);
    auto [reading, endReading] = io.withCancel();
    {
      std::lock_guard lock(mu_);
      reading_[slot] = Reading{.since = std::chrono::steady_clock::now(), .end = endReading};
    }
    auto bytes = readMessage(reading, conn.get(), kMaxControlMessageBytes, true);
    {
      std::lock_guard lock(mu_);
      reading_[slot].end.reset();
    }
    endReading();
    if (bytes && bytes->size() <= kMaxControlMessageBytes) {
      if (auto request = decodeControlRequest(*bytes)) {
        ControlResponse answer = handler_(run_, *request);
        // A lost answer changes nothing: the receipt holds the outcome.
        if (!run_.done()) (void)sendAll(io, conn.get(), encodeControlResponse(answer));
      }
    }
    waits.reset();
    conn.reset();
  }

  const Context run_;
  const Context listening_;
  ControlListener listener_;
  const AcceptFunc accept_;
  const ControlHandler handler_;
  const std::shared_ptr<ConnectionGroup> group_;
  const std::shared_ptr<CompletionSignal> ended_;
  const uid_t owner_ = ::geteuid();
  DoneRegistration wake_;
  std::mutex mu_;
  // Signalled when a worker becomes idle and when listening ends.
  std::condition_variable slotFreed_;
  // Signalled when the last idle worker takes a peer at the bound.
  std::condition_variable saturated_;
  // One entry per worker.
  std::vector<Reading> reading_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  // Threads in a call on the listener.
  std::size_t inListener_ = 0;
  bool watching_ = false;
  bool closed_ = false;
  bool finished_ = false;
};

int acceptConnection(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

}  // namespace

Result<ControlTasks> startControlTasks(const Context& run, ControlListener listener, ControlHandler handler,
                                       AcceptFunc accept) {
  if (!accept) accept = acceptConnection;
  auto [listening, closeListener] = run.withCancel();
  auto [endedCtx, endedClose] = Context::background().withCancel();
  auto ended = std::make_shared<CompletionSignal>(CompletionSignal{endedCtx, endedClose});
  auto group = std::make_shared<ConnectionGroup>();
  auto threads = std::make_shared<ConnectionThreads>(run, listening, std::move(listener), std::move(accept),
                                                     std::move(handler), group, ended);
  ZORV_TRY(threads->start());
  return ControlTasks{.closeListener = closeListener, .acceptEnded = ended, .connections = group};
}

}  // namespace zorv::manager
