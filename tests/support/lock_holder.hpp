#pragma once

// Test-only: another process that holds a lock file, as a second Manager
// would, until the holder is dropped.

#include <errno.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "core/lockfile/lockfile.hpp"

namespace zorv::testing {

class LockHolder {
 public:
  // Returns once the other process holds the lock; fails the test after
  // 10 s.
  explicit LockHolder(const std::string& path) : path_(path) {
    auto started = process::start({.program = "/usr/bin/flock",
                                   .args = {"--exclusive", path, "/bin/sleep", "60"},
                                   .env = {"PATH=/usr/bin:/bin"},
                                   .ownProcessGroup = true});
    if (!started) {
      ADD_FAILURE() << started.error().text();
      return;
    }
    child_ = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto probe = lockfile::CreateLockFile(path);
      // Our probe may win the race with the starting holder; it lets go at
      // once, and the holder, waiting for the lock, takes it next.
      if (!probe) return;
      (void)probe->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no other process took " << path;
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (!child_) return;
    // The whole group: the lock's holder and the command it runs.
    ::kill(-child_->pid(), SIGKILL);
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
    EXPECT_TRUE(child_->wait(ctx));
    // The command inherited the lock's descriptor and may outlive the
    // holder by a moment: the lock is free only once it is gone too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto probe = lockfile::CreateLockFile(path_);
      if (probe) {
        (void)probe->close();
        return;
      }
      // Anything but a held lock (the test removed the file's folder, say)
      // leaves nothing to wait for.
      if (probe.error().sysErrno() != EWOULDBLOCK) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the lock on " << path_ << " outlived its holder";
  }

 private:
  std::string path_;
  std::optional<process::Child> child_;
};

}  // namespace zorv::testing
