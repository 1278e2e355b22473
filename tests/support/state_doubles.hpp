#pragma once

// Test-only: the state controller as tests build it, and a recording double
// of the gates it passes through, and a bounded run in a child process.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/database/sql.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/manager_doubles.hpp"

namespace zorv::manager::testing {

// Records each gate in the shared log ("validateMigrationChange",
// "requireHistoryReader", "prepareHistoryMappings"), failing those the log
// names; a passing preparation reports `prepareChanges`.
class RecordingStateNeighbours final : public StateNeighbours {
 public:
  explicit RecordingStateNeighbours(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  bool prepareChanges = false;
  BackendEnvironment seenEnvironment;

  Status validateMigrationChange(const Context& ctx, const Config&, const Release& candidate) override {
    return log_->record(ctx, "validateMigrationChange", candidate.name);
  }
  Status requireHistoryReader(const Context& ctx, const BackendEnvironment& environment, const Config&,
                              const Release& release) override {
    seenEnvironment = environment;
    return log_->record(ctx, "requireHistoryReader", release.name);
  }
  PrepareResult prepareHistoryMappings(const Context& ctx, SQLiteState&, const Release*, const Snapshot&,
                                       const Release& candidate) override {
    Status st = log_->record(ctx, "prepareHistoryMappings", candidate.name);
    return {prepareChanges, st};
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// The controller with the operations it gains later standing in as
// failures, its restore gate and clock replaceable; the archive's opening is recorded in the log when one is
// given, and the handle kept to see whether it was closed.
class TestSQLiteState final : public SQLiteState {
 public:
  TestSQLiteState(Config config, SQLiteStateOptions options, std::shared_ptr<StateNeighbours> neighbours)
      : SQLiteState(std::move(config), std::move(options), std::move(neighbours)) {}

  std::shared_ptr<CallLog> log;
  std::optional<database::DB> lastDB;
  // Opens the archive instead of the controller, when set.
  std::function<Result<database::DB>(const BackendEnvironment&)> opener;

  // Stands in for the restore gate when set.
  std::function<Status()> restoreGate;
  // Stands in for the controller's clock when set.
  std::function<time::Instant()> clock;

  Status stateRestoreComplete() override {
    return restoreGate ? restoreGate() : SQLiteState::stateRestoreComplete();
  }
  [[nodiscard]] time::Instant now() const override { return clock ? clock() : SQLiteState::now(); }

  Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& environment) override {
    if (log) ZORV_TRY(log->record(ctx, "openStateDatabase", ""));
    database::DB db =
        ZORV_TRY(opener ? opener(environment) : SQLiteState::openStateDatabase(ctx, environment));
    lastDB = db;
    return db;
  }
};

// Runs fn in a forked child and gives its exit code, or -1 when it has not
// ended within 5 s (it is killed then): a call that would block fails the
// test instead of hanging it.
inline int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return zorv::testing::exitCodeWithin(pid, std::chrono::seconds(5));
}

}  // namespace zorv::manager::testing
