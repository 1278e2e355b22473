#include "runtime/manager/daemon/daemon_linux.hpp"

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

// The threads that accept and serve control connections. One at a time
// holds the listener: it waits for a peer, accepts it, passes the listener
// to an idle thread and serves the connection itself, so that no second
// thread has to wake between a peer's connect and its answer. The listener
// is taken up only while another thread is idle or can still be started:
// at most kMaxControlConnections connections are served at once, and so at
// most as many descriptors spent on peers; the rest wait in the listen
// backlog. Threads are started as peers come and then stay, so an idle
// daemon keeps neither the stacks nor the malloc arenas of threads it never
// needed.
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
        reading_(kMaxThreads) {}

  // The first thread, which takes up the listener at once; a failure to
  // start threads shows here.
  Status start() {
    wake_ = listening_.onDone([self = shared_from_this()] { self->wake(); });
    std::unique_lock lock(mu_);
    if (int e = grow(lock); e != 0) {
      lock.unlock();
      wake_.reset();
      return fail(Error::sysBare(e).wrap("starting the control connection workers"));
    }
    return ok();
  }

 private:
  // Every connection served at once, and the one thread holding the
  // listener.
  static constexpr std::size_t kMaxThreads = kMaxControlConnections + 1;

  // A thread's request read under way: when it began, and how to cut it.
  struct Reading {
    std::chrono::steady_clock::time_point since;
    std::optional<CancelFunc> end;
  };

  // Starts one more thread, with mu_ held on entry and on return; the
  // system's error number on failure.
  int grow(std::unique_lock<std::mutex>& lock) {
    const std::size_t slot = started_++;
    lock.unlock();
    int e = startThread([self = shared_from_this(), slot] { self->work(slot); });
    lock.lock();
    if (e != 0) {
      --started_;
      return e;
    }
    ++idle_;
    return 0;
  }

  void wake() {
    std::lock_guard lock(mu_);
    slotFreed_.notify_all();
  }

  void work(std::size_t slot) {
    std::unique_lock lock(mu_);
    for (;;) {
      turn_.wait(lock, [this] { return !listenerHeld_ || closed_; });
      if (closed_) return;
      listenerHeld_ = true;
      --idle_;
      lock.unlock();
      if (!takeTurn(slot)) return;
      group_->done();
      lock.lock();
      ++idle_;
      slotFreed_.notify_all();
    }
  }

  // Holds the listener until a peer comes, then serves it; false once
  // listening has ended, with the threads closed.
  bool takeTurn(std::size_t slot) {
    // The waits for the peer and for its request share one wake-up. It is
    // given back before the connection closes: a peer that has its answer
    // sees every descriptor of its turn closed.
    std::optional<WaitScope> waits(std::in_place);
    std::optional<UniqueFd> conn = acceptNext();
    std::unique_lock lock(mu_);
    listenerHeld_ = false;
    if (!conn) {
      closed_ = true;
      turn_.notify_all();
      lock.unlock();
      waits.reset();
      wake_.reset();
      listener_.close();
      ended_->close();
      return false;
    }
    lock.unlock();
    turn_.notify_one();
    serve(slot, std::move(*conn), waits);
    return true;
  }

  // Returns once another thread is idle to take up the listener after this
  // accept, or false once listening has ended. A peer waits in the backlog
  // meanwhile: the connection that has waited longest for its request, past
  // kStaleRequest, is let go to make room.
  bool awaitIdle() {
    std::unique_lock lock(mu_);
    while (!listening_.done()) {
      if (idle_ > 0) return true;
      // A thread that cannot be started now leaves the peer to wait for one
      // of those there are.
      if (started_ < kMaxThreads && grow(lock) == 0) continue;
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

  // The next authorized peer, or nothing once listening has ended. Accepting
  // goes on until the listener is closed, and only then: a passing shortage
  // of descriptors or memory must not leave a running daemon deaf, so after
  // such a failure it waits, 5 ms doubling to 1 s, and accepts again.
  std::optional<UniqueFd> acceptNext() {
    for (;;) {
      Status ready = waitReadable(listening_, listener_.fd());
      if (listening_.done()) return std::nullopt;
      int e = ready ? 0 : ready.error().sysErrno();
      if (ready) {
        if (!awaitIdle()) return std::nullopt;
        int c = accept_(listener_.fd());
        if (c >= 0) {
          backoff_ = 0ms;
          UniqueFd conn(c);
          if (!peerIsOwner(conn.get(), owner_)) continue;
          group_->add();
          return conn;
        }
        e = errno;
      }
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      backoff_ = backoff_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1s);
      (void)listening_.sleepFor(backoff_);
    }
  }

  // One request, one answer. The command runs under the daemon's run
  // context; the connection has its own limit, cut to now when the run
  // context ends, so that a shutdown loses the answer but never the
  // command's receipt.
  void serve(std::size_t slot, UniqueFd conn, std::optional<WaitScope>& waits) {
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
        // A lost answer changes nothing: the receipt holds the outcome. A
        // command that returned because the run ended may see that end
        // before the run's callbacks have cut io.
        if (!run_.done()) (void)sendAll(io, conn.get(), encodeControlResponse(answer));
      }
    }
    hook.reset();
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
  // Used only by the thread holding the listener.
  std::chrono::milliseconds backoff_{0};
  std::mutex mu_;
  std::condition_variable turn_;
  std::condition_variable slotFreed_;
  // One entry per thread.
  std::vector<Reading> reading_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  bool listenerHeld_ = false;
  bool closed_ = false;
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
