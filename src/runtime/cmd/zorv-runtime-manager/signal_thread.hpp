#pragma once

// The signal handling of the verbs that run until told to stop.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"

namespace zorv::cli {

// One thread takes SIGINT and SIGTERM for the whole process: the first ends
// the run, later ones are absorbed so that the final stop can finish. It
// sleeps until a signal comes: an idle daemon has no wake-ups to spare.
class SignalThread {
 public:
  explicit SignalThread(CancelFunc cancelRun) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocked before any other thread exists, so every later thread
    // inherits the mask and only this one takes the signals.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, cancelRun = std::move(cancelRun)] {
      for (;;) {
        if (sigwaitinfo(&set_, nullptr) < 0) continue;
        if (stop_.load()) return;
        cancelRun();
      }
    });
  }
  // The thread's own SIGTERM, blocked everywhere, wakes only its wait.
  ~SignalThread() {
    stop_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  sigset_t set_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorv::cli
