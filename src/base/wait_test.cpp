#include "base/wait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening loopback socket and one connection to it; the client end stays
// silent unless a test writes to it.
struct Loopback {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;

  Loopback() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    addr = a;
    client = dial();
    server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(server.valid());
  }

  UniqueFd dial() const {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return c;
  }

  sockaddr_in addr{};
};

Status acceptOne(const Context& ctx, int listener) {
  ZORV_TRY(waitReadable(ctx, listener));
  UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return fail(Error::sysBare(errno).wrap("accept"));
  return ok();
}

Status readOne(const Context& ctx, int fd) {
  ZORV_TRY(waitReadable(ctx, fd));
  char c = 0;
  if (::read(fd, &c, 1) < 0) return fail(Error::sysBare(errno).wrap("read"));
  return ok();
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(WaitTest, BlockedCallsWakeWhenTheContextEnds) {
  Loopback net;
  struct Case {
    const char* name;
    std::function<Status(const Context&)> call;
    // Makes the call return if the wake-up failed, so the test cannot hang.
    std::function<void()> release;
  };
  UniqueFd late;
  std::vector<Case> calls = {
      {"accept", [&](const Context& c) { return acceptOne(c, net.listener.get()); },
       [&] { late = net.dial(); }},
      {"read", [&](const Context& c) { return readOne(c, net.server.get()); },
       [&] { (void)::send(net.client.get(), "x", 1, MSG_NOSIGNAL); }},
  };
  // One wake-up over 50 ms can be the scheduler of a loaded machine rather
  // than the wait; a wait that does not wake misses every attempt.
  constexpr int kAttempts = 3;
  for (bool byDeadline : {false, true}) {
    for (const auto& call : calls) {
      SCOPED_TRACE(fmt::format("{} ended by {}", call.name, byDeadline ? "deadline" : "cancel"));
      Clock::duration best = Clock::duration::max();
      for (int attempt = 0; attempt < kAttempts && best >= 50ms; ++attempt) {
        auto [ctx, cancel] = Context::background().withTimeout(byDeadline ? 100ms : 1h);
        std::promise<std::pair<Status, Clock::time_point>> result;
        std::jthread waiter([&, c = ctx] {
          Status s = call.call(c);
          result.set_value({s, Clock::now()});
        });
        auto done = result.get_future();
        Clock::time_point endedAt;
        if (byDeadline) {
          endedAt = *ctx.deadline();
        } else {
          std::this_thread::sleep_for(30ms);
          endedAt = Clock::now();
          cancel();
        }
        if (done.wait_for(5s) != std::future_status::ready) {
          call.release();
          ADD_FAILURE() << "still blocked 5 s after its context ended";
          break;
        }
        auto [status, returnedAt] = done.get();
        ASSERT_FALSE(status.has_value());
        EXPECT_TRUE(is(status.error(), byDeadline ? ErrDeadlineExceeded() : ErrCanceled()))
            << status.error().text();
        best = std::min(best, returnedAt - endedAt);
      }
      EXPECT_LT(best, 50ms);
    }
  }
}

TEST(WaitTest, ReadyDescriptorAndEndedContext) {
  Loopback net;
  auto [ctx, cancel] = Context::background().withCancel();
  EXPECT_TRUE(waitWritable(ctx, net.client.get()).has_value());
  ASSERT_EQ(::send(net.client.get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(waitReadable(ctx, net.server.get()).has_value());
  // A peer that hung up is ready too: the next read reports the end.
  UniqueFd other = net.dial();
  UniqueFd accepted(::accept4(net.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  other.reset();
  EXPECT_TRUE(waitReadable(ctx, accepted.get()).has_value());
  cancel();
  EXPECT_TRUE(is(waitReadable(ctx, net.server.get()).error(), ErrCanceled()));
  // Above the lowest free number, so that the wait's own eventfd cannot take it.
  int closed = ::fcntl(net.server.get(), F_DUPFD_CLOEXEC, 1000);
  ::close(closed);
  for (int fd : {-1, closed}) {
    Status bad = waitReadable(Context::background(), fd);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "poll: bad file descriptor");
  }
}

TEST(WaitTest, ManyWaitsLeaveNoDescriptorBehind) {
  Loopback net;
  ASSERT_EQ(::send(net.client.get(), "x", 1, MSG_NOSIGNAL), 1);
  auto [parent, cancel] = Context::background().withCancel();
  // The deadline thread's one timer descriptor lives as long as the process:
  // the count starts once a first round of waits has made it.
  const auto waits = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Most waits find the descriptor ready; some are woken by their deadline.
      bool woken = i % 100 == 0;
      auto [ctx, done] = parent.withTimeout(woken ? 1ms : 1h);
      Status s = waitReadable(ctx, woken ? net.client.get() : net.server.get());
      ASSERT_EQ(s.has_value(), !woken) << i;
    }
  };
  waits(200);
  std::size_t before = openDescriptors();
  waits(10000);
  EXPECT_EQ(openDescriptors(), before);
}

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits in one scope share its wake-up: a cancellation signals it, and the
// next wait must not find that signal again (it would spin on the poll until
// its own context ends). The scope's one descriptor goes with the scope.
TEST(WaitTest, ScopedWaitsShareOneWakeUpAndLeaveItClear) {
  Loopback net;
  // The process's first deadline opens a descriptor that then stays for
  // good: open it before counting, whichever test ran first.
  {
    auto [warm, end] = Context::background().withTimeout(1ms);
    EXPECT_FALSE(waitReadable(warm, net.server.get()).has_value());
  }
  const std::size_t before = openDescriptors();
  {
    WaitScope scope;
    const std::size_t scoped = openDescriptors();
    EXPECT_EQ(scoped, before + 1);
    auto [cancelled, cancel] = Context::background().withCancel();
    std::jthread canceller([c = cancel] {
      std::this_thread::sleep_for(30ms);
      c();
    });
    Status s = waitReadable(cancelled, net.server.get());
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(is(s.error(), ErrCanceled())) << s.error().text();
    canceller.join();

    auto [bounded, done] = Context::background().withTimeout(300ms);
    const double cpuBefore = threadCpuSeconds();
    s = waitReadable(bounded, net.server.get());
    const double cpu = threadCpuSeconds() - cpuBefore;
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded())) << s.error().text();
    EXPECT_LT(cpu, 0.1) << "the wait spun instead of sleeping";
    EXPECT_EQ(openDescriptors(), scoped);
    ASSERT_EQ(::send(net.client.get(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(waitReadable(Context::background(), net.server.get()).has_value());
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(WaitTest, SendToGonePeerIsAnErrorNotASignal) {
  auto old = std::signal(SIGPIPE, SIG_DFL);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  ::close(pair[1]);
  Status s = sendAll(Context::background(), mine.get(), "hello");
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "send: broken pipe");
  EXPECT_EQ(s.error().sysErrno(), EPIPE);
}

TEST(WaitTest, SendWaitsForRoomAndStopsWithItsContext) {
  Loopback net;
  std::string big(8 << 20, 'z');
  std::size_t received = 0;
  {
    std::jthread reader([&] {
      char buf[65536];
      while (received < big.size()) {
        ssize_t n = ::read(net.server.get(), buf, sizeof buf);
        if (n <= 0) return;
        received += static_cast<std::size_t>(n);
      }
    });
    auto [ctx, cancel] = Context::background().withTimeout(30s);
    Status s = sendAll(ctx, net.client.get(), big);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    // Lets the reader see the end if the send stopped short.
    if (!s) ::shutdown(net.client.get(), SHUT_WR);
  }
  EXPECT_EQ(received, big.size());
  // Nobody reads: the send blocks until its deadline. A local pair, whose
  // buffers, unlike loopback TCP's, cannot grow to hold the whole message.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  UniqueFd silent(pair[1]);
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  Status s = sendAll(ctx, mine.get(), big);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace zorv
