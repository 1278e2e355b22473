// A Manager killed around its backend's launch, with real backends: during
// a first activation, a switch and a rollback. The Manager alone dies in a
// forked child (its backends keep running), and the Manager dies with its
// backends (a power loss, or the unit's stop after a crash) as copies of the
// tree taken at each point of one run: the files are all that such a crash
// leaves. After each point a new Manager over the same tree recovers,
// activates again, and no backend runs unrecorded.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/abnormal_recovery_linux.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_intent.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/real_switch_fixture.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;

constexpr int kKilled = 77;

enum class Op { first, change, rollback };

// Where the Manager dies: right before or right after the journal's save of
// a phase, or, with no phase, between the backend's spawn and its record.
struct Point {
  std::string phase;
  bool afterSave = false;
  [[nodiscard]] std::string label() const {
    if (phase.empty()) return "between spawn and record";
    return (afterSave ? "after " : "before ") + phase;
  }
};

class LaunchCrash : public testing::RealBackendSwitch {
 protected:
  void TearDown() override {
    detail::setLaunchedHook({});
    RealBackendSwitch::TearDown();
    killBackends();
  }

  // The release an operation switches to.
  static std::string target(Op op) { return op == Op::change ? "b" : "a"; }

  // A new Manager over the same tree, as a restarted daemon builds it.
  Manager freshManager() {
    auto made = NewProcessServices(config, ProcessOptions{}, processNeighbours);
    EXPECT_TRUE(made) << made.error().text();
    auto built = New(*made, state, neighbours, config);
    EXPECT_TRUE(built) << built.error().text();
    return *built;
  }
  void restart() {
    manager = freshManager();
    backends = std::dynamic_pointer_cast<ProcessServices>(manager.services);
  }

  std::vector<retainedRuntime> runningBackends() {
    auto found = listRetainedRuntimes(Context::background(), "/proc", 0, config.releaseRoot, statEntryOwner);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::vector<retainedRuntime>{};
  }
  // Ends every stand-in of this tree, as a power loss would. A killed
  // process leaves the process table's view (its executable) before it lets
  // go of its files, the owner lock among them: only its end counts.
  void killBackends() {
    for (int i = 0; i < 10; ++i) {
      std::vector<retainedRuntime> left = runningBackends();
      if (left.empty()) return;
      for (const retainedRuntime& r : left) {
        zorv::testing::killIfRunningUnder(static_cast<pid_t>(r.pid), config.releaseRoot);
        if (!zorv::testing::endsWithin(static_cast<pid_t>(r.pid), std::chrono::minutes(1))) {
          ADD_FAILURE() << "a stand-in backend survived SIGKILL";
          return;
        }
      }
    }
    ADD_FAILURE() << "stand-in backends kept appearing";
  }

  // A fresh installation, then the settled state the operation starts from.
  void bringTo(Op op) {
    killBackends();
    for (const std::string& f : {manager.journalPath(), manager.pointerPath(),
                                 config.stateRoot + "/data/backend-process.json", launchIntentPath(config)}) {
      sfs::remove(f);
    }
    restart();
    if (op == Op::first) return;
    ASSERT_TRUE(manager.Activate(call(), releases["a"].name).status);
    if (op == Op::rollback) {
      ASSERT_TRUE(manager.Activate(call(), releases["b"].name).status);
    }
  }

  static JournalResult run(const Manager& over, const Context& ctx, Op op, const std::string& name) {
    return op == Op::rollback ? over.Rollback(ctx) : over.Activate(ctx, name);
  }

  // Calls at(point) where the operation reaches it.
  void watch(Manager& over, const std::vector<Point>& points, const std::function<void(const Point&)>& at) {
    DocumentWriter inner = over.write;
    const std::string journal = over.journalPath();
    over.write = [=](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit) {
      Journal j;
      const bool isJournal = path == journal && json::decodeStrict(encoded, j);
      auto reach = [&](bool afterSave) {
        for (const Point& p : points) {
          if (isJournal && p.phase == j.phase && p.afterSave == afterSave) at(p);
        }
      };
      reach(false);
      Status st = inner(path, encoded, mode, limit);
      reach(true);
      return st;
    };
    for (const Point& p : points) {
      if (p.phase.empty()) detail::setLaunchedHook([at, p](std::int64_t) { at(p); });
    }
  }

  // The Manager alone dies at the point; its backends live on.
  void killManagerAt(Op op, const Point& point) {
    bringTo(op);
    const std::string name = releases[target(op)].name;
    pid_t pid = ::fork();
    if (pid == 0) {
      Manager killed = freshManager();
      watch(killed, {point}, [](const Point&) { ::_exit(kKilled); });
      JournalResult r = run(killed, Context::background(), op, name);
      ::_exit(r.status ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(zorv::testing::exitCodeWithin(pid, std::chrono::seconds(60)), kKilled);
    // A restarted Manager finds the backend that lived on running: one that
    // had only just been spawned still takes its owner lock as it starts,
    // and the recovery's look at the owner lock would keep it from starting.
    std::vector<retainedRuntime> left = runningBackends();
    ASSERT_EQ(left.size(), 1U);
    fakes::waitForReport(config.runtimeDataRoot, [&](const fakes::FakeReport& r) {
      return r.listening && r.pid == left[0].pid;
    });
    recoverAndActivate(op);
  }

  // One run of the operation, with a copy of the tree at every point.
  void killEverythingAt(Op op, const std::vector<Point>& points) {
    bringTo(op);
    std::vector<std::string> labels;
    watch(manager, points, [&](const Point& p) {
      const std::string copy = t / ("copies/" + std::to_string(labels.size()));
      for (const std::string& dir : saved()) copyInto(dir, copy + dir);
      labels.push_back(p.label());
    });
    ASSERT_TRUE(run(manager, call(), op, releases[target(op)].name).status);
    detail::setLaunchedHook({});
    ASSERT_EQ(labels.size(), points.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      SCOPED_TRACE(labels[i]);
      killBackends();
      const std::string copy = t / ("copies/" + std::to_string(i));
      for (const std::string& dir : saved()) {
        std::error_code ec;
        sfs::remove_all(dir, ec);
        copyInto(copy + dir, dir);
      }
      recoverAndActivate(op);
    }
  }

  // A file or a whole directory, when there is one.
  static void copyInto(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!sfs::exists(from, ec)) return;
    sfs::create_directories(sfs::path(to).parent_path(), ec);
    sfs::copy(from, to, sfs::copy_options::recursive, ec);
    EXPECT_FALSE(ec) << from << ": " << ec.message();
  }

  // Everything a crash leaves that a switch writes: the Manager's and the
  // backend's data, the launch pointer's root and the state double's world.
  std::vector<std::string> saved() {
    return {config.stateRoot, config.runtimeDataRoot, config.releaseRoot + "/current.json", t / "world"};
  }

  void recoverAndActivate(Op op) {
    restart();
    JournalResult recovered = manager.Recover(call());
    ASSERT_TRUE(recovered.status) << recovered.status.error().text();
    EXPECT_EQ(recovered.journal.phase, op == Op::first ? "inactive" : "active");
    expectOnlyRecordedBackend();
    JournalResult again = manager.Activate(call(), releases[target(op)].name);
    ASSERT_TRUE(again.status) << again.status.error().text();
    expectSettledOn(target(op));
    expectOnlyRecordedBackend();
  }

  // Every running backend is the one the record names as running.
  void expectOnlyRecordedBackend() {
    std::vector<retainedRuntime> running = runningBackends();
    EXPECT_FALSE(sfs::exists(launchIntentPath(config)));
    const std::string recordPath = config.stateRoot + "/data/backend-process.json";
    if (running.empty()) return;
    ASSERT_EQ(running.size(), 1U);
    ProcessRecord record;
    ASSERT_TRUE(json::decodeStrict(fs::testing::slurp(recordPath), record));
    EXPECT_EQ(record.processId, running[0].pid);
    EXPECT_FALSE(record.exitVerified);
  }
};

// Every point of the switch at which a backend process exists: elsewhere
// the Manager alone and the Manager with its backends leave the same.
const std::vector<Point> kManagerAlone = {
    {"stopping", true}, {"", false}, {"committing", true}, {"active", false}};

// Every point after the switch's first save.
const std::vector<Point> kEverything = {
    {"stopped", false},    {"backed_up", false}, {"preparing_state", false},
    {"activating", false}, {"starting", false},  {"", false},
    {"committing", false}, {"enabling", false},  {"active", false}};

TEST_F(LaunchCrash, TheManagerAloneKilledDuringAFirstActivation) {
  for (const Point& p : kManagerAlone) {
    if (p.phase == "stopping") continue;
    SCOPED_TRACE(p.label());
    killManagerAt(Op::first, p);
  }
}

TEST_F(LaunchCrash, TheManagerAloneKilledDuringASwitch) {
  for (const Point& p : kManagerAlone) {
    SCOPED_TRACE(p.label());
    killManagerAt(Op::change, p);
  }
}

TEST_F(LaunchCrash, TheManagerAloneKilledDuringARollback) {
  for (const Point& p : kManagerAlone) {
    SCOPED_TRACE(p.label());
    killManagerAt(Op::rollback, p);
  }
}

TEST_F(LaunchCrash, TheManagerKilledWithItsBackendsDuringAFirstActivation) {
  killEverythingAt(Op::first, kEverything);
}

TEST_F(LaunchCrash, TheManagerKilledWithItsBackendsDuringASwitch) {
  killEverythingAt(Op::change, kEverything);
}

TEST_F(LaunchCrash, TheManagerKilledWithItsBackendsDuringARollback) {
  killEverythingAt(Op::rollback, kEverything);
}

}  // namespace
}  // namespace zorv::manager
