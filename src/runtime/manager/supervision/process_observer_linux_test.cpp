/*
 * Tests Exited against scripted poll results, then against a real child process. The scripted poll
 * counts its calls so each case can check exactly how many polls one Exited call made, and asserts
 * a zero timeout on every call. The real-process test follows one child from running, to killed
 * but unreaped, to reaped, sharing one observer for the first two stages.
 */
#include "runtime/manager/supervision/process_observer_linux.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// A poll that is interrupted `interruptions` times, then reports `revents`.
linuxProcessObserver::PollFunc scriptedPoll(int interruptions, short revents, int* calls) {
  // The lambda copies the calls pointer, so every call bumps the caller's counter.
  return [=](pollfd* p, nfds_t, int timeout) {
    EXPECT_EQ(timeout, 0);
    // With interruptions at 15, calls 0 through 14 fail with EINTR and call 15, the sixteenth,
    // returns revents.
    if ((*calls)++ < interruptions) {
      errno = EINTR;
      return -1;
    }
    p->revents = revents;
    // Returns 1 when events are reported and 0 otherwise, like poll's count of ready descriptors.
    return revents != 0 ? 1 : 0;
  };
}

TEST(ProcessObserver, InjectedPollResults) {
  struct Case {
    const char* name;
    int interruptions;
    short revents;
    bool exited;
    const char* error;
    int calls;
  };
  // Fifteen interruptions still succeed on the last of the sixteen attempts; sixteen use them all,
  // and the error text joins the message and the EINTR text with a newline.
  const Case cases[] = {
      {"readable", 0, POLLIN, true, nullptr, 1},
      {"not readable", 0, 0, false, nullptr, 1},
      {"15 interruptions then readable", 15, POLLIN, true, nullptr, 16},
      {"16 interruptions", 16, POLLIN, false,
       "process observation repeatedly interrupted\ninterrupted system call", 16},
      {"invalid handle", 0, POLLNVAL, false, "process observation handle invalid", 1},
      {"error condition", 0, POLLERR, false, "process observation handle invalid", 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // dup(0) gives UniqueFd a real descriptor to own and close; the scripted poll never looks at
    // it.
    linuxProcessObserver o(UniqueFd(::dup(0)), scriptedPoll(c.interruptions, c.revents, &calls));
    Result<bool> got = o.Exited();
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.exited) << c.name;
    }
  }
}

// A poll error other than EINTR is returned on the first call, with its errno kept.
TEST(ProcessObserver, OtherPollErrorsAreReturned) {
  linuxProcessObserver o(UniqueFd(::dup(0)), [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  });
  Result<bool> got = o.Exited();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().sysErrno(), ENOMEM);
}

process::Child startChild(const std::string& script) {
  // Runs the script through /bin/sh -c with an empty environment.
  auto child = process::start({.program = "/bin/sh", .args = {"-c", script}, .env = {}});
  EXPECT_TRUE(child) << child.error().text();
  return std::move(*child);
}

TEST(ProcessObserver, RealProcesses) {
  // A live process: not ended, and Exited does not wait for it (its poll's
  // zero timeout is checked above; a wait here would last the minute).
  process::Child live = startChild("exec sleep 60");
  auto observer = observeProcess(live.pid());
  ASSERT_TRUE(observer) << observer.error().text();
  auto before = std::chrono::steady_clock::now();
  Result<bool> running = (*observer)->Exited();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  // A 120 ms deadline with a 50 ms tick: Wait must end with the deadline error while the child
  // still sleeps.
  auto [brief, cancel] = Context::background().withTimeout(120ms);
  Status waited = (*observer)->Wait(brief);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "context deadline exceeded");

  // The same process once it has ended, still unreaped by the test.
  ASSERT_EQ(::kill(live.pid(), SIGKILL), 0);
  ASSERT_TRUE((*observer)->Wait(Context::background()));
  Result<bool> ended = (*observer)->Exited();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE((*observer)->Close());

  // A process id that names no process any more.
  pid_t gone = live.pid();
  // Reaping the child frees its pid, so a fresh observeProcess must refuse.
  ASSERT_TRUE(live.wait(Context::background()));
  auto missing = observeProcess(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "exact process observation unavailable; refusing PID/timeout based exit assumptions");
}

}  // namespace
}  // namespace zorv::manager
