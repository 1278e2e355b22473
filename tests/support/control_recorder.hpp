/*
 * Listens on the manager's control socket with listenControl and serves it with startControlTasks
 * under a context of its own. The handler appends each request to a list under a mutex and returns
 * the fixed answer, and requests() copies that list out. Destruction closes the listener, waits
 * for the accept task and the open connections, and only then cancels the context.
 */
#pragma once

// Test-only: a control daemon stand-in on <stateRoot>/data/manager.sock that
// records every request and answers each with one fixed response.

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"

namespace zorv::manager::testing {

class ControlRecorder {
 public:
  // The socket's directory must exist.
  ControlRecorder(const Config& config, ControlResponse answer) : answer_(std::move(answer)) {
    auto listener = listenControl(config);
    EXPECT_TRUE(listener) << listener.error().text();
    if (!listener) return;
    // The handler runs on the control tasks' threads, hence the lock. A failed listen or start
    // leaves tasks_ empty, so the destructor then only cancels.
    auto started =
        startControlTasks(run_.first, std::move(*listener), [this](const Context&, const ControlRequest& r) {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
          return answer_;
        });
    EXPECT_TRUE(started) << started.error().text();
    if (started) tasks_ = *started;
  }
  ~ControlRecorder() {
    using namespace std::chrono_literals;
    if (tasks_) {
      tasks_->closeListener();
      auto done = tasks_->acceptEnded->closed;
      // Up to 1,000 polls of 10 ms give the accept task about ten seconds to end before the
      // connections are waited for.
      for (int i = 0; i < 1000 && !done.done(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(tasks_->connections->waitFor(10s));
    }
    run_.second();
  }
  ControlRecorder(const ControlRecorder&) = delete;
  ControlRecorder& operator=(const ControlRecorder&) = delete;

  std::vector<ControlRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::pair<Context, CancelFunc> run_ = Context::background().withCancel();
  ControlResponse answer_;
  std::mutex mu_;
  std::vector<ControlRequest> requests_;
  std::optional<ControlTasks> tasks_;
};

}  // namespace zorv::manager::testing
