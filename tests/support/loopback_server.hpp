#pragma once

// Test-only: an HTTP server on a free loopback port, serving in a thread of
// its own. httplib loses a stop that comes before its listen loop runs, and
// the join then waits for ever: the server is stopped only once it listens,
// and the join is bounded.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace zorv::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // Binds a free port of 127.0.0.1 and returns once the listen loop runs.
  // Routes are set on `server` before.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0) << "no loopback port";
    thread_ = std::thread([this] {
      server.listen_after_bind();
      ended_.store(true);
    });
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!server.is_running() && !ended_.load()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "loopback server never listened";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Stops the server and joins its thread; a second call does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    // A stop that came before the loop ran is lost: ask again until it ends.
    while (!ended_.load()) {
      server.stop();
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "loopback server did not stop within %lld s\n",
                     static_cast<long long>(kLimit.count()));
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }

  httplib::Server server;
  int port = 0;

 private:
  static constexpr std::chrono::seconds kLimit{10};
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace zorv::testing
