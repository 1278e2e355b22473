/*
 * Tests for the Manager control socket in three groups. The first covers how listenControl claims
 * its path: the 107-byte limit, foreign files it must leave untouched, and a stale socket of its
 * own versus a live one. The second covers the server that startControlTasks runs on the fixture's
 * run context, with handlers that count or block calls: framing, refused requests, the
 * peer-account check, shutdown, accept failures, the worker bound, the thread count and silent
 * peers. The third runs the client calls against a ScriptedDaemon that answers one connection as
 * each case scripts, and against a daemon of another account. RawClient is the raw peer
 * throughout, and an empty read from it is how a test sees a connection closed with no answer.
 */
#include "runtime/manager/daemon/daemon_linux.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// The fixed request id used in every status request; ClientRefusesWithoutConnecting swaps it for a
// malformed one to build an invalid request.
constexpr char kRequestId[] = "6f1c2a4e-8b3d-4c5e-9f7a-1b2c3d4e5f60";

ControlRequest statusRequest() { return ControlRequest{.requestId = kRequestId, .command = "status"}; }

// A canned answer that copies the request's command into boot.message, so comparing encoded
// answers also checks that the handler got the parsed command.
ControlResponse answerFor(const ControlRequest& request) {
  ControlResponse r;
  r.identity = {"plant1", "line1"};
  r.managerProtocol = 1;
  r.managerVersion = "0.47.32";
  r.boot.state = "active";
  r.boot.message = request.command;
  return r;
}

// Copies the path without its terminator into a zeroed address, so any path of at most 107 bytes
// stays NUL-terminated; callers must keep to that length, since sun_path holds 108 bytes.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A blocking client whose every wait is limited by the socket's own time-out.
struct RawClient {
  int fd = -1;
  explicit RawClient(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Both directions time out after 10 s, so a daemon that never answers or never reads makes
    // recv or send fail instead of hanging the test.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un a = addressOf(path);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Zero, an error or a time-out ends the send as a failure; short writes go round the loop
      // with the rest.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Shutting the write side is the end-of-request mark: the servers in this file read until recv
  // returns 0 before they answer.
  void halfClose() const { ::shutdown(fd, SHUT_WR); }
  // Everything until the daemon closes; a time-out or reset ends it too.
  std::string readAll() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value is a time-out or reset; either way the bytes
      // received so far are the result, so "" means no answer at all.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string exchange(std::string_view bytes) const {
    // A marker that no encoded response can equal, so a failed send shows up in the comparison.
    if (!send(bytes)) return "<send failed>";
    halfClose();
    return readAll();
  }
  bool connected = false;
};

// Runs fn in a child under uid and gid 65534 and returns its exit status;
// the child is killed after 10 s.
int runAsNobody(const std::function<int()>& fn) {
  // The child runs only fn and leaves through _exit, which skips the parent's exit handlers.
  // alarm(10) kills it with SIGALRM if fn hangs, and the 12 s wait outlasts that alarm. Exit 120
  // means dropping privileges failed. -2 means the wait itself failed, and -1 means the child was
  // killed by a signal.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    ::_exit(fn());
  }
  Result<int> status = zorv::testing::waitChild(pid, 12s);
  if (!status) return -2;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tree.path().c_str(), 0755);
    config = testing::validConfig();
    config.stateRoot = tree / "s";
    std::filesystem::create_directories(config.stateRoot + "/data");
  }
  void TearDown() override {
    // The listener is closed first so the accept task can end. Then connections are waited for,
    // and only then is the run context cancelled; after a test has already cancelled, the waits
    // just find everything ended.
    if (tasks) {
      tasks->closeListener();
      EXPECT_TRUE(waitEnded()) << "accept task did not end";
      EXPECT_TRUE(tasks->connections->waitFor(10s)) << "connection tasks did not end";
    }
    runCancel();
  }
  bool waitEnded() const {
    // Only the polling decides the result: up to 1000 checks 10 ms apart, about 10 s, for the
    // accept task's closed signal.
    auto [limit, cancel] = Context::background().withTimeout(10s);
    (void)limit.sleepFor(0s);
    auto done = tasks->acceptEnded->closed;
    for (int i = 0; i < 1000 && !done.done(); ++i) std::this_thread::sleep_for(10ms);
    return done.done();
  }
  // A failing ASSERT here returns only from serve. The test body goes on, tasks stays empty and
  // TearDown skips its waits.
  void serve(ControlHandler handler, AcceptFunc accept = {}) {
    auto listener = listenControl(config);
    ASSERT_TRUE(listener) << listener.error().text();
    auto started = startControlTasks(run, std::move(*listener), std::move(handler), std::move(accept));
    ASSERT_TRUE(started) << started.error().text();
    tasks = *started;
  }
  std::string path() const { return controlSocketPath(config); }

  fs::testing::TestTree tree{"/run"};
  Config config;
  // run and runCancel below are references into this pair, so the pair must be declared before
  // them to be initialised first.
  std::pair<Context, CancelFunc> runPair = Context::background().withCancel();
  Context& run = runPair.first;
  CancelFunc& runCancel = runPair.second;
  std::optional<ControlTasks> tasks;
  std::atomic<int> handled{0};
  // Counts every handler call, so a test can tell a request that reached the handler from one
  // refused earlier.
  ControlHandler echo = [this](const Context&, const ControlRequest& r) {
    ++handled;
    return answerFor(r);
  };
};

// A socket left at `path`, bound and closed without removal: stale.
void leaveSocket(const std::string& path, mode_t mode) {
  // Binding creates the socket file, and closing without unlinking leaves a file no one listens
  // on, so connect gets ECONNREFUSED. The mode is then set as each case needs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = addressOf(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST_F(ControlSocketTest, PathOfAtMost107Bytes) {
  // sun_path holds 108 bytes including the terminator, so 107 is the longest usable path and 108
  // must be refused.
  for (std::size_t len : {std::size_t{107}, std::size_t{108}}) {
    SCOPED_TRACE(len);
    // <tree>/<pad>/data/manager.sock
    const std::size_t fixed = tree.path().size() + 1 + std::string("/data/manager.sock").size();
    config.stateRoot = tree / std::string(len - fixed, 'p');
    std::filesystem::create_directories(config.stateRoot + "/data");
    ASSERT_EQ(controlSocketPath(config).size(), len);
    auto listener = listenControl(config);
    if (len == 107) {
      ASSERT_TRUE(listener) << listener.error().text();
      listener->close();
      // Closing the listener removes its socket file, so nothing is left at the path.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path())));
    } else {
      ASSERT_FALSE(listener);
      EXPECT_EQ(listener.error().text(), "Manager socket path too long");
    }
  }
}

TEST_F(ControlSocketTest, ForeignFilesAtThePathAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::string target = tree / "elsewhere.sock";
  // Each case is a file that is not a stale socket of this process: a regular file, a symlink even
  // to such a socket, a socket with mode 0660, and a socket owned by another uid. Unchanged inode,
  // mode and owner show the file was neither removed nor altered.
  std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { fs::testing::writeFile(p, "x", 0600); }},
      {"link to an own socket",
       [&](const std::string& p) {
         leaveSocket(target, 0600);
         std::filesystem::create_symlink(target, p);
       }},
      {"socket 0660", [](const std::string& p) { leaveSocket(p, 0660); }},
      {"socket of uid 65534",
       [](const std::string& p) {
         leaveSocket(p, 0600);
         // lchown changes the socket itself, and giving it to another uid needs privileges the
         // test process must hold.
         ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left at both paths; the link case also creates target.
    std::filesystem::remove(path());
    std::filesystem::remove(target);
    c.make(path());
    struct stat before {};
    ASSERT_EQ(::lstat(path().c_str(), &before), 0);
    auto listener = listenControl(config);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().text(), "unexpected Manager socket; manual review required");
    struct stat after {};
    ASSERT_EQ(::lstat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

TEST_F(ControlSocketTest, StaleOwnSocketIsReplacedLiveOneKept) {
  // A stale socket of this process: mode 0600, owned by the test's uid, and nobody listening, so
  // connect fails before listenControl replaces it.
  leaveSocket(path(), 0600);
  EXPECT_FALSE(RawClient(path()).connected);
  auto first = listenControl(config);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(RawClient(path()).connected);
  struct stat st {};
  // The new socket must carry the same traits that made the stale one acceptable: a socket,
  // exactly 0600, owned by the effective uid.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // While the first listener is live the path answers connect, so a second claim is refused, and
  // the kept inode shows the file was not replaced.
  auto second = listenControl(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another Manager control owner is listening");
  struct stat kept {};
  ASSERT_EQ(::lstat(path().c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, st.st_ino);
}

TEST_F(ControlSocketTest, AnswerIsOneCompactLine) {
  serve(echo);
  RawClient client(path());
  ASSERT_TRUE(client.connected);
  std::string answer = client.exchange(encodeControlRequest(statusRequest()));
  EXPECT_EQ(answer, encodeControlResponse(answerFor(statusRequest())));
  // Exactly one newline, at the very end, and no ": " anywhere, so the answer is unindented JSON
  // on one line.
  EXPECT_EQ(answer.find('\n'), answer.size() - 1);
  EXPECT_EQ(answer.find(": "), std::string::npos);
}

TEST_F(ControlSocketTest, RequestsTheDaemonDoesNotAnswer) {
  serve(echo);
  const std::string request = encodeControlRequest(statusRequest());
  // Pads the request with spaces up to total bytes, so the size cases land exactly on and just
  // past kMaxControlMessageBytes; total must not be smaller than the request.
  auto padded = [&](std::size_t total) { return request + std::string(total - request.size(), ' '); };
  struct Case {
    std::string name;
    std::string bytes;
    bool answered;
  };
  // line is the request without its final newline. Dropping its closing brace as well lets a
  // member be appended before a new brace.
  std::string line = request;
  line.pop_back();
  std::vector<Case> cases = {
      {"exactly 1,048,576 bytes", padded(kMaxControlMessageBytes), true},
      {"1,048,577 bytes", padded(kMaxControlMessageBytes + 1), false},
      {"unknown member", line.substr(0, line.size() - 1) + R"(,"other":1})", false},
      {"duplicate key", line.substr(0, line.size() - 1) + R"(,"command":"status"})", false},
      {"trailing content", request + "{}", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    RawClient client(path());
    ASSERT_TRUE(client.connected);
    std::string answer = client.exchange(c.bytes);
    // Any byte counts as answered. An unanswered request must also never reach the handler, so
    // handled stays 0 for it.
    EXPECT_EQ(!answer.empty(), c.answered) << answer.substr(0, 200);
    EXPECT_EQ(handled.load(), c.answered ? 1 : 0);
  }
}

TEST_F(ControlSocketTest, PeerOfAnotherAccountGetsNoByte) {
  serve(echo);
  // Opens the directories and the socket to everyone, so connect succeeds for account 65534 and
  // only the daemon's own peer check can keep the answer back. Exit 10 would mean the connect
  // failed.
  ASSERT_EQ(::chmod(config.stateRoot.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((config.stateRoot + "/data").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  const std::string request = encodeControlRequest(statusRequest());
  const sockaddr_un a = addressOf(path());
  // The child's exit status: 0 for an empty answer, 1 for any byte.
  int status = runAsNobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 10;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // recv returning 0 or an error exits 0; only a received byte exits 1.
    return n > 0 ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ControlSocketTest, EndOfRunStopsEveryTaskAndTheCommandCompletes) {
  std::promise<void> entered;
  std::atomic<bool> completed{false};
  // The handler signals that it has been entered, then keeps running until the daemon's context
  // ends, for at most 1000 × 10 ms.
  serve([&](const Context& ctx, const ControlRequest& r) {
    entered.set_value();
    // A mutating command that runs until the daemon's context ends, then
    // still completes.
    for (int i = 0; i < 1000 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
    completed = true;
    return answerFor(r);
  });
  // silent has sent an unfinished request with no half close, so its connection is still reading
  // when the run ends; busy's connection is inside the handler.
  RawClient silent(path());
  ASSERT_TRUE(silent.connected);
  ASSERT_TRUE(silent.send("{"));
  RawClient busy(path());
  ASSERT_TRUE(busy.connected);
  ASSERT_TRUE(busy.send(encodeControlRequest(statusRequest())));
  busy.halfClose();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  // Cancelling the run must end the accept task and both connections within 5 s. The handler still
  // runs to completion, but neither peer gets a byte, and the socket file is gone.
  const auto start = std::chrono::steady_clock::now();
  runCancel();
  ASSERT_TRUE(waitEnded());
  ASSERT_TRUE(tasks->connections->waitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(completed.load());
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_EQ(busy.readAll(), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path())));
}

TEST_F(ControlSocketTest, AcceptFailuresDoNotEndTheLoop) {
  std::atomic<int> failures{0};
  // Replaces accept: the first three calls fail with EMFILE, then the real accept4 runs. The
  // answered exchange and a count of exactly 3 show that the loop retried each failure and kept
  // the socket.
  serve(echo, [&](int fd) {
    if (failures < 3) {
      ++failures;
      errno = EMFILE;
      return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  });
  RawClient client(path());
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(client.exchange(encodeControlRequest(statusRequest())),
            encodeControlResponse(answerFor(statusRequest())));
  EXPECT_EQ(failures.load(), 3);
  EXPECT_TRUE(std::filesystem::exists(path()));
}

// Running commands hold their workers however long they take: the peers
// beyond the bound wait in the backlog, none is let go, and all are
// answered once the commands end.
TEST_F(ControlSocketTest, AtMostTheBoundRunAtOnceAndTheRestWait) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0;
  std::size_t most = 0;
  bool released = false;
  // Each call waits until released is set, at most 30 s, and most records the peak number of
  // handler calls running at once.
  serve([&](const Context&, const ControlRequest& r) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return released; });
    --inside;
    return answerFor(r);
  });
  // Sixteen peers beyond the bound, so some can only wait in the listen backlog.
  constexpr std::size_t kClients = kMaxControlConnections + 16;
  const std::string want = encodeControlResponse(answerFor(statusRequest()));
  std::vector<std::future<std::string>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      RawClient client(path());
      return client.connected ? client.exchange(encodeControlRequest(statusRequest())) : "<not connected>";
    }));
  }
  {
    std::unique_lock lock(mu);
    // Goes on only once exactly the bound is running; after the pause, most must still equal the
    // bound.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == kMaxControlConnections; }));
  }
  // Longer than a request may keep a worker waiting while others queue.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, kMaxControlConnections);
    released = true;
    cv.notify_all();
  }
  // Every one of the clients, the waiting ones included, must get the exact answer.
  for (auto& c : clients) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(c.get(), want);
  }
}

// The threads follow the peers a daemon has had at once, not the bound: an
// idle daemon must not keep a stack and a malloc arena for every connection
// it could serve.
TEST_F(ControlSocketTest, ThreadsFollowThePeersNotTheBound) {
  // Each entry under /proc/self/task is one thread of this process.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  {
    // The deadline thread is the process's own, started with the first limit.
    auto [warm, cancel] = Context::background().withTimeout(10s);
    (void)warm.sleepFor(0s);
  }
  // The count is taken after the warm-up and before serve, so only threads the daemon starts are
  // counted.
  const auto before = threads();
  serve(echo);
  constexpr int kExchanges = 5;
  for (int i = 0; i < kExchanges; ++i) {
    RawClient client(path());
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.exchange(encodeControlRequest(statusRequest())),
              encodeControlResponse(answerFor(statusRequest())));
  }
  // One per peer so far at most, and the one idle in accept.
  EXPECT_LE(threads() - before, kExchanges + 1);
}

// Peers that connect and never send take every worker; a request waiting
// behind them is still answered, once the longest-silent ones are let go.
TEST_F(ControlSocketTest, SilentPeersGiveWayToAWaitingRequest) {
  serve(echo);
  std::vector<std::unique_ptr<RawClient>> silent;
  // Exactly the bound of peers that connect and send nothing. handled equal to 1 below shows that
  // none of them reached the handler.
  for (std::size_t i = 0; i < kMaxControlConnections; ++i) {
    silent.push_back(std::make_unique<RawClient>(path()));
    ASSERT_TRUE(silent.back()->connected);
  }
  RawClient client(path());
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(client.exchange(encodeControlRequest(statusRequest())),
            encodeControlResponse(answerFor(statusRequest())));
  EXPECT_EQ(handled.load(), 1);
}

// A listener on the control path that answers each connection as `reply`
// says, after reading the request to its end.
class ScriptedDaemon {
 public:
  // Claims the path through listenControl, so the client meets the same socket checks as with a
  // real daemon. It serves one connection only, waiting up to 10 s for it, with a 10 s receive
  // time-out, then calls reply and closes. The destructor joins, so it blocks until that
  // connection is done or the poll times out.
  ScriptedDaemon(const Config& config, std::function<void(int fd)> reply) {
    auto l = listenControl(config);
    EXPECT_TRUE(l) << l.error().text();
    listener = std::move(*l);
    thread = std::thread([this, reply = std::move(reply)] {
      pollfd p{.fd = listener.fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{.tv_sec = 10, .tv_usec = 0};
      (void)::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      reply(c);
      ::close(c);
    });
  }
  ~ScriptedDaemon() { thread.join(); }
  ControlListener listener;
  std::thread thread;
};

// Stops quietly on the first error; MSG_NOSIGNAL keeps a peer that closed early from raising
// SIGPIPE.
void writeAll(int fd, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST_F(ControlSocketTest, ClientRefusesWithoutConnecting) {
  struct Case {
    std::string name;
    std::int64_t pid;
    ControlRequest request;
    std::string error;
  };
  // Requests the client must refuse before touching the socket: a malformed request id and a pid
  // that is not positive. The cases run with no socket and then with a counting daemon, whose
  // count must stay 0 after a 50 ms grace; none of the errors carries an operation error.
  ControlRequest invalid = statusRequest();
  invalid.requestId = "not-a-uuid";
  std::vector<Case> cases = {
      {"invalid request", 0, invalid, "invalid Manager control request"},
      {"pinned to 0", -0, statusRequest(), "exact Manager process required"},
      {"pinned to -1", -1, statusRequest(), "exact Manager process required"},
  };
  std::atomic<int> accepted{0};
  for (bool withSocket : {false, true}) {
    if (withSocket) {
      serve([&](const Context&, const ControlRequest& r) {
        ++accepted;
        return answerFor(r);
      });
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (withSocket ? " with socket" : ""));
      // Only the invalid-request case goes through remoteControl; the pinned cases pass their pid
      // to RemoteControlFromProcess.
      auto r = c.name == "invalid request"
                   ? remoteControl(Context::background(), c.pid, config, c.request)
                   : RemoteControlFromProcess(Context::background(), c.pid, config, c.request);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_FALSE(findOperationError(r.error()));
    }
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accepted.load(), 0);
}

TEST_F(ControlSocketTest, ClientOutcomes) {
  const std::string unavailable = "runtime_manager_control_unavailable";
  const std::string uncertain = "runtime_control_outcome_uncertain";
  struct Case {
    std::string name;
    // Lays down the daemon side; returns what must outlive the exchange.
    std::function<std::shared_ptr<void>()> daemon;
    std::int64_t pid = 0;
    std::chrono::milliseconds limit{0};
    bool cancel = false;
    std::string code;
    std::string text;
    std::function<void(const Error&)> more;
  };
  // Returns a factory, so each ScriptedDaemon is made inside its own case after the path was
  // cleared. The returned pointer keeps it alive through the exchange, and dropping it at the end
  // of the iteration joins its thread.
  auto scripted = [this](std::function<void(int)> reply) {
    return [this, reply] {
      return std::static_pointer_cast<void>(std::make_shared<ScriptedDaemon>(config, reply));
    };
  };
  // The expected answer padded with spaces to exactly kMaxControlMessageBytes; one more space puts
  // it over the limit.
  const std::string exact = [] {
    std::string a = encodeControlResponse(answerFor(statusRequest()));
    return a + std::string(kMaxControlMessageBytes - a.size(), ' ');
  }();
  // A daemon that answers nothing until the client has closed its end (a
  // hang-up; its half close came with the request): only the client's own
  // end can end its read.
  auto untilHungUp = [](int fd) {
    // With no events requested, poll returns only on a hang-up or error, or after 10 s.
    pollfd p{.fd = fd, .events = 0, .revents = 0};
    (void)::poll(&p, 1, 10000);
  };
  // The caller's cancellation, sent once the whole request has arrived:
  // the client then waits for the answer.
  CancelFunc cancelRead;
  // Empty code and empty text mean success is expected. Otherwise an empty code means no operation
  // error may be attached, and an empty text means the text is not checked.
  std::vector<Case> cases = {
      {"no socket file", [] { return std::shared_ptr<void>(); }, 0, 0ms, false, unavailable,
       "Canale del Manager non disponibile; nessun controllo diretto sostitutivo",
       [](const Error& e) {
         ASSERT_TRUE(e.cause());
         EXPECT_TRUE(e.cause()->isNotFound()) << e.cause()->text();
         EXPECT_TRUE(is(e, ErrNotExist()));
       }},
      {"stale socket",
       [this] {
         leaveSocket(path(), 0600);
         return std::shared_ptr<void>();
       },
       0, 0ms, false, unavailable, "",
       [](const Error& e) {
         ASSERT_TRUE(e.cause());
         EXPECT_FALSE(e.cause()->isNotFound());
         EXPECT_EQ(e.cause()->sysErrno(), ECONNREFUSED) << e.cause()->text();
       }},
      {"answer of 1,048,577 bytes", scripted([&](int fd) { writeAll(fd, exact + " "); }), 0, 0ms, false,
       uncertain, "Risposta Manager non confermata; non ripetere automaticamente", nullptr},
      {"answer of 1,048,576 bytes", scripted([&](int fd) { writeAll(fd, exact); }), 0, 0ms, false, "", "",
       nullptr},
      {"closed without an answer", scripted([](int) {}), 0, 0ms, false, "", "EOF", nullptr},
      {"read cut by the deadline", scripted(untilHungUp), 0, 200ms, false, uncertain, "", nullptr},
      {"read cut by cancellation", scripted([&](int fd) {
         // Runs after the scripted server has read the whole request, so cancellation reaches the
         // client while it waits for the answer.
         cancelRead();
         untilHungUp(fd);
       }),
       0, 0ms, true, uncertain, "", nullptr},
      {"pinned to another process", scripted([](int) {}), ::getpid() + 1, 0ms, false, "",
       "Manager socket process differs from its OS service", nullptr},
      {"pinned to this process", scripted([&](int fd) { writeAll(fd, exact); }), ::getpid(), 0ms, false, "",
       "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    Context ctx = Context::background();
    // Starts with no cancel function. The deadline below is set after the daemon is made, so the
    // 200 ms covers only the exchange.
    std::pair<Context, CancelFunc> limited{ctx, CancelFunc()};
    // Set before the daemon's thread starts: that thread calls it.
    if (c.cancel) limited = ctx.withCancel();
    cancelRead = limited.second;
    std::shared_ptr<void> daemon = c.daemon();
    if (c.limit > 0ms) limited = ctx.withTimeout(c.limit);
    auto r = c.pid == 0 ? remoteControl(limited.first, 0, config, statusRequest())
                        : RemoteControlFromProcess(limited.first, c.pid, config, statusRequest());
    if (c.code.empty() && c.text.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(encodeControlResponse(*r), encodeControlResponse(answerFor(statusRequest())));
      continue;
    }
    ASSERT_FALSE(r);
    if (!c.code.empty()) {
      auto op = findOperationError(r.error());
      ASSERT_TRUE(op) << r.error().text();
      EXPECT_EQ(op->code, c.code);
    } else {
      EXPECT_FALSE(findOperationError(r.error()));
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    if (c.more) c.more(r.error());
  }
}

TEST_F(ControlSocketTest, DaemonOfAnotherAccountIsRefused) {
  ASSERT_EQ(::chmod(config.stateRoot.c_str(), 0755), 0);
  // The data directory is opened to everyone so account 65534 can bind its own socket at the
  // control path; the client must then refuse it with the account error.
  ASSERT_EQ(::chmod((config.stateRoot + "/data").c_str(), 0777), 0);
  const sockaddr_un a = addressOf(path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    // The child signals readiness through the pipe only after listen, then drains one connection
    // and exits; waitChild reaps it at the end.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
      ::_exit(121);
    (void)::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    while (c >= 0 && ::read(c, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its write end, so only the child can make this poll return.
  pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ::close(ready[0]);
  auto r = remoteControl(Context::background(), 0, config, statusRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Manager peer account not authorized");
  (void)zorv::testing::waitChild(pid, 10s);
}

// A pipe, a UDP socket and a Unix datagram pair are each refused by both calls with the same text.
// A Unix stream pair passes with this pid and an empty Config, and closing its write side makes
// the other end read 0.
TEST(ControlConnection, OnlyUnixStreams) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  int dgram[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  for (int fd : {pipeFds[0], udp, dgram[0]}) {
    auto st = authorizeControlProcessPeer(fd, 0, Config{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Unix Manager connection required");
    auto closed = closeControlWrite(fd);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "Unix Manager connection required");
  }
  int stream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  EXPECT_TRUE(authorizeControlProcessPeer(stream[0], ::getpid(), Config{}));
  EXPECT_TRUE(closeControlWrite(stream[0]));
  char c;
  EXPECT_EQ(::read(stream[1], &c, 1), 0);
  for (int fd : {pipeFds[0], pipeFds[1], udp, dgram[0], dgram[1], stream[0], stream[1]}) ::close(fd);
}

}  // namespace
}  // namespace zorv::manager
