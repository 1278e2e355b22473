/*
 * Builds a Manager over recording doubles that share one CallLog, fixes its clock, and routes its
 * document writes through a counter that can inject failures. It then wraps the Manager in a
 * Daemon whose announcements are appended to `events`.
 */
#pragma once

// Test-only: a daemon over a private state tree under /run, with its
// published statuses recorded.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = validConfig();
    c.identity = {"plant1", "line1"};
    c.stateRoot = tree / "state";
    c.releaseRoot = tree / "releases";
    log = std::make_shared<CallLog>();
    services = std::make_shared<RecordingServices>(log, tree / "world.json");
    state = std::make_shared<RecordingState>(log, tree / "runtime", c);
    neighbours = std::make_shared<RecordingNeighbours>(log);
    // Fails the test at SetUp if the config or the doubles are rejected, with the error's text.
    auto built = New(services, state, neighbours, c);
    ASSERT_TRUE(built) << built.error().text();
    manager::Manager m = std::move(*built);
    // A fixed instant keeps every time the manager stamps the same from run to run.
    m.now = [] { return time::Instant::fromUnix(1800000000); };
    // Each write first bumps the count, so failWrite sees 1 for the first write.
    m.write = [this](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit) {
      ++writes;
      if (failWrite && failWrite(writes)) return zorv::Status(fail("injected write failure"));
      return writeDocumentDurable(path, encoded, mode, limit);
    };
    daemon = std::make_unique<Daemon>(std::move(m), DaemonOptions{.Version = std::string(kManagerVersion)});
    daemon->Options.StateChanged = [this](const BootStatus& s) { events.push_back(s); };
  }
  // Writes straight to the journal path, outside the Manager's write hook, so `writes` does not
  // count it.
  void writeJournal(const std::string& text) { std::ofstream(daemon->Manager.journalPath()) << text; }

  fs::testing::TestTree tree{"/run"};
  std::shared_ptr<CallLog> log;
  std::shared_ptr<RecordingServices> services;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<RecordingNeighbours> neighbours;
  std::unique_ptr<Daemon> daemon;
  std::vector<BootStatus> events;
  // Counts the Manager's document writes; failWrite(n) true fails the n-th.
  int writes = 0;
  std::function<bool(int)> failWrite;
};

}  // namespace zorv::manager::testing
