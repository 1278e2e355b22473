/*
 * Exercises the activation manager's construction, journal reading and saving, launch pointer
 * writes and locking against a scratch directory tree, using stub service and state controllers
 * that always succeed. Each fixture test builds a fresh Manager through New with the state and
 * release roots placed under the tree. Several tests copy that Manager and swap a member (mode,
 * write function, release root) to reach failure paths without touching the original. The lock
 * tests depend on call order, because each acquired lock hands back a function that must be called
 * to release it.
 */
#include "runtime/manager/releases/activation.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child_wait.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;

// Service stub whose calls all succeed; FenceAndStop returns default, empty StopEvidence.
struct NoServices final : Services {
  Status Enable(const Context&, const Release&) override { return ok(); }
  Result<StopEvidence> FenceAndStop(const Context&, const Release*, StopProof) override {
    return StopEvidence{};
  }
  Status Ready(const Context&, const Release&) override { return ok(); }
  Status StartFenced(const Context&, const Release&) override { return ok(); }
};

// State stub: Prepare returns a default result, Snapshot an empty snapshot, and the other calls
// succeed.
struct NoState final : StateController {
  PrepareResult Prepare(const Context&, const Release*, const Release&, const manager::Snapshot&) override {
    return {};
  }
  Status Restore(const Context&, const manager::Snapshot&) override { return ok(); }
  Result<manager::Snapshot> Snapshot(const Context&, const Release*) override { return manager::Snapshot{}; }
  Status ValidateChange(const Context&, const Release*, const Release&) override { return ok(); }
};

// Uses lstat, so for a symlink it reports the link's own mode. The mask keeps permission, setuid,
// setgid and sticky bits. On failure it records a non-fatal expectation and returns the bits of
// the zeroed struct, which is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from a configuration that validates and redirects both roots into the test tree, so
    // New creates its directories there.
    Config c = testing::validConfig();
    c.stateRoot = t / "state";
    c.releaseRoot = t / "releases";
    auto built = New(std::make_shared<NoServices>(), std::make_shared<NoState>(), productionNeighbours(), c);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    m = *built;
  }
  // The ofstream truncates or creates the journal file and closes it at the end of the statement.
  void writeJournal(const std::string& text) { std::ofstream(m.journalPath()) << text; }

  TestTree t{"/run"};
  Manager m;
};

// Any one of the three dependencies being null gives the same message, and an invalid
// configuration returns exactly Validate's error text.
TEST_F(ManagerTest, NewRefusesMissingControllersAndPassesLayoutErrors) {
  Config c = m.config;
  EXPECT_EQ(New(nullptr, std::make_shared<NoState>(), productionNeighbours(), c).error().text(),
            "trusted service/state controllers required");
  EXPECT_EQ(New(std::make_shared<NoServices>(), nullptr, productionNeighbours(), c).error().text(),
            "trusted service/state controllers required");
  EXPECT_EQ(New(std::make_shared<NoServices>(), std::make_shared<NoState>(), nullptr, c).error().text(),
            "trusted service/state controllers required");
  c.platform = "plan9";
  auto want = Validate(c);
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(New(std::make_shared<NoServices>(), std::make_shared<NoState>(), productionNeighbours(), c)
                .error()
                .text(),
            want.error().text());
  // These modes come from the directories the fixture's New call created.
  EXPECT_EQ(modeOf(t / "state/data"), 0700u);
  EXPECT_EQ(modeOf(t / "releases"), 0755u);
}

TEST_F(ManagerTest, ReadJournal) {
  // A missing journal reads as success with a default Journal, and reading must not create the
  // file.
  auto missing = m.readJournal();
  ASSERT_TRUE(missing.status.has_value());
  EXPECT_EQ(
      json::encode(missing.journal),
      R"({"formatVersion":1,"operationId":"","operation":"","phase":"inactive","updatedAt":"",)"
      R"("stateMayHaveChanged":false,"servicesStopped":false,"startAttempted":false,"enableAttempted":false})");
  EXPECT_FALSE(std::filesystem::exists(m.journalPath()));

  const std::string base = R"({"formatVersion":1,"phase":"active")";
  const std::string bounded = "regular bounded file required: journal.json";
  const std::string current =
      R"(,"current":{"name":"build-1-0123456789abcdef","manifestSha256":")" + std::string(64, 'a') + R"("})";
  struct Case {
    std::string label;
    std::function<void()> setUp;
    std::string want;
    bool decoded;              // the decoded journal comes back beside the error
    std::string current = {};  // the name of the journal's current release; empty: none
  };
  // When decoded is false, the error comes before or during decoding and the journal comes back
  // default. When it is true, decoding finished and the journal is kept beside a validation or
  // trailing-content error. The oversize case totals base.size() + 1 + (1048577 - base.size() - 1)
  // = 1048577 bytes, one byte over 1 MiB.
  const Case cases[] = {
      {"empty", [&] { writeJournal(""); }, bounded, false},
      {"over 1 MiB", [&] { writeJournal(base + "}" + std::string(1048577 - base.size() - 1, ' ')); }, bounded,
       false},
      {"symlink",
       [&] {
         // The link target is a valid journal, so only the symlink itself can cause the refusal.
         std::ofstream(t / "elsewhere.json") << base << "}";
         std::filesystem::create_symlink(t / "elsewhere.json", m.journalPath());
       },
       bounded, false},
      {"duplicate", [&] { writeJournal(base + R"(,"phase":"active"})"); }, "duplicate JSON property", false},
      {"unknown", [&] { writeJournal(base + R"(,"paused":true})"); }, "json: unknown field \"paused\"",
       false},
      {"format 2", [&] { writeJournal(R"({"formatVersion":2,"phase":"active")" + current + "}"); },
       "activation journal invalid", true, "build-1-0123456789abcdef"},
      {"empty phase", [&] { writeJournal(R"({"formatVersion":1,"phase":""})"); },
       "activation journal invalid", true},
      {"transfer abc", [&] { writeJournal(base + R"(,"compiledTransferId":"abc"})"); },
       "activation journal invalid", true},
      {"trailing", [&] { writeJournal(base + current + "} {}"); }, "trailing JSON content", true,
       "build-1-0123456789abcdef"},
      {"unknown member of current", [&] { writeJournal(base + R"(,"current":{"name":"a","extra":1}})"); },
       "json: unknown field \"extra\"", false},
      {"active with current", [&] { writeJournal(base + current + "}"); }, "", true,
       "build-1-0123456789abcdef"},
      {"braced upper",
       [&] { writeJournal(base + R"(,"compiledTransferId":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"})"); }, "",
       true},
      {"paused, null members",
       [&] { writeJournal(R"({"formatVersion":1,"phase":"paused","current":null})"); }, "", true},
  };
  for (const auto& c : cases) {
    // remove returns false without throwing when the file is absent, so each setUp starts with no
    // journal.
    std::filesystem::remove(m.journalPath());
    c.setUp();
    auto got = m.readJournal();
    // An empty want marks a case that must read successfully.
    if (c.want.empty()) {
      EXPECT_TRUE(got.status.has_value()) << c.label << ": " << got.status.error().text();
    } else {
      ASSERT_FALSE(got.status.has_value()) << c.label;
      EXPECT_EQ(got.status.error().text(), c.want) << c.label;
    }
    // Comparing encodings with a default Journal shows whether any decoded content was kept.
    EXPECT_EQ(json::encode(got.journal) == json::encode(Journal{}), !c.decoded) << c.label;
    EXPECT_EQ(got.journal.current ? got.journal.current->name : "", c.current) << c.label;
    if (got.journal.current) {
      // Every case that keeps a current release uses the 64 'a' digest, including the format 2 and
      // trailing cases that also fail.
      EXPECT_EQ(got.journal.current->manifestSha256, std::string(64, 'a')) << c.label;
    }
  }

  // In production an untrusted data directory is refused first.
  Manager prod = m;
  // Group-writable data (0770) must be refused in production mode before any journal is read, so
  // the journal stays default.
  prod.config.mode = "production";
  ASSERT_EQ(::chmod((t / "state/data").c_str(), 0770), 0);
  auto refused = prod.readJournal();
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().text(), "production manager config/code/state path is not root protected");
  EXPECT_EQ(json::encode(refused.journal), json::encode(Journal{}));
}

TEST_F(ManagerTest, SaveStampsUtcAndKeepsThePhaseOnFailure) {
  // The clock carries a +3600 s offset, but the stamp must still be written in UTC with a Z
  // suffix.
  time::FakeClock clock(time::Instant::fromUnix(1797235200).withOffset(3600));
  m.now = [&] { return clock.now(); };
  Journal j;
  // save sets the phase and updatedAt on j itself, then writes a two-space-indented file with mode
  // 0600.
  ASSERT_TRUE(m.save(j, "stopping").has_value());
  EXPECT_EQ(j.updatedAt, "2026-12-14T08:00:00Z");
  EXPECT_EQ(modeOf(m.journalPath()), 0600u);
  auto read = m.readJournal();
  ASSERT_TRUE(read.status.has_value());
  EXPECT_EQ(json::encode(read.journal), json::encode(j));
  EXPECT_TRUE(slurp(m.journalPath()).starts_with("{\n  \"formatVersion\": 1,\n  \"operationId\": \"\",\n"));

  // 120000000 ns is 0.12 s, and the stamp keeps only the significant fraction digits, giving
  // ".12".
  clock.set(time::Instant::fromUnix(1797235200, 120000000));
  Manager failing = m;
  // Replacing write makes only the disk step fail; the earlier in-memory updates still run.
  failing.write = [](std::string_view, std::string_view, mode_t, std::size_t) -> Status {
    return fail("disk gone");
  };
  EXPECT_EQ(failing.save(j, "stopped").error().text(), "disk gone");
  EXPECT_EQ(j.phase, "stopped");
  EXPECT_EQ(j.updatedAt, "2026-12-14T08:00:00.12Z");
  // The file keeps the last successful phase even though j now says stopped.
  EXPECT_EQ(m.readJournal().journal.phase, "stopping");
}

TEST_F(ManagerTest, PointWritesAndRemovesTheLaunchPointer) {
  Release r;
  r.name = "build-1-0123456789abcdef";
  r.manifest.buildId = "build-1";
  r.manifestSha256 = std::string(64, 'c');
  // A release writes the pointer JSON with mode 0644; a null release removes it.
  ASSERT_TRUE(m.point(&r, "op-1").has_value());
  EXPECT_EQ(slurp(m.pointerPath()),
            "{\n  \"formatVersion\": 1,\n  \"releaseName\": \"build-1-0123456789abcdef\",\n  \"buildId\": "
            "\"build-1\",\n  \"manifestSha256\": \"" +
                r.manifestSha256 + "\",\n  \"operationId\": \"op-1\"\n}\n");
  EXPECT_EQ(modeOf(m.pointerPath()), 0644u);
  ASSERT_TRUE(m.point(nullptr, "").has_value());
  EXPECT_FALSE(std::filesystem::exists(m.pointerPath()));
  // Already missing: still synced and successful.
  EXPECT_TRUE(m.point(nullptr, "").has_value());
  Manager broken = m;
  // With a release root that does not exist, removal fails with a not-found error instead of
  // succeeding.
  broken.config.releaseRoot = t / "gone";
  EXPECT_TRUE(broken.point(nullptr, "").error().isNotFound());
}

TEST_F(ManagerTest, LockedRefusesASecondHolder) {
  // A successful lock yields a release function; a second attempt in the same process is refused
  // with the runtime_operation_active code and an EAGAIN-style cause.
  auto first = m.locked();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = m.locked();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "Un'altra operazione Runtime e in corso");
  ASSERT_TRUE(second.error().operationError().has_value());
  EXPECT_EQ(second.error().operationError()->code, "runtime_operation_active");
  ASSERT_TRUE(second.error().cause().has_value());
  EXPECT_EQ(second.error().cause()->text(), "resource temporarily unavailable");

  pid_t child = ::fork();
  // The child exits 3 when refused, which shows the lock also excludes other processes while the
  // parent holds it.
  if (child == 0) ::_exit(m.locked().has_value() ? 0 : 3);
  EXPECT_EQ(zorv::testing::exitCodeWithin(child, std::chrono::seconds(5)), 3);

  (*first)();
  // Calling the first release function frees the lock for a new holder.
  auto again = m.locked();
  ASSERT_TRUE(again.has_value());
  (*again)();
  // The lock file is created with mode 0600.
  EXPECT_EQ(modeOf(m.lockPath()), 0600u);
}

// Inside one process a command waits for a read-only query, which is
// brief; a query never waits for a command, and a second command is refused
// as another process would be.
TEST_F(ManagerTest, ACommandWaitsForAQueryOfThisProcessAndNotTheReverse) {
  // A generous bound for threads that are expected to finish; the 20 ms waits only show that a
  // thread is still blocked.
  constexpr auto kLimit = std::chrono::seconds(30);
  // Commands and queries report a held lock the same way.
  const auto expectHeld = [](const Result<ReleaseFunc>& got) {
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(got.error().operationError().has_value());
    EXPECT_EQ(got.error().operationError()->code, "runtime_operation_active");
    ASSERT_TRUE(got.error().cause().has_value());
    EXPECT_EQ(got.error().cause()->text(), "resource temporarily unavailable");
  };

  // A query waits for another query.
  auto first = m.lockedForQuery();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = std::async(std::launch::async, [&] { return m.lockedForQuery(); });
  // The second query is still blocked after 20 ms because the first query holds the lock.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  (*first)();
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  auto query = second.get();
  ASSERT_TRUE(query.has_value()) << query.error().text();

  // A command waits for it; a query that comes meanwhile is refused.
  auto command = std::async(std::launch::async, [&] { return m.locked(); });
  // A query that arrives while a command is waiting is refused at once, not queued behind it.
  expectHeld(m.lockedForQuery());
  EXPECT_EQ(command.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  (*query)();
  // Releasing the query lets the waiting command acquire the lock.
  ASSERT_EQ(command.wait_for(kLimit), std::future_status::ready);
  auto held = command.get();
  ASSERT_TRUE(held.has_value()) << held.error().text();

  // While the command holds it, queries and commands are refused at once,
  // also after a late second release of the query.
  (*query)();
  // The second release of the query does not free the command's lock, so both kinds of request are
  // still refused.
  expectHeld(m.lockedForQuery());
  expectHeld(m.locked());
  (*held)();
  // Once the command releases, queries succeed again.
  auto again = m.lockedForQuery();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  (*again)();
}

// confirmedStop needs all four flags and an evidence name equal to the release's name. With no
// release, the name must be empty. An error result is never confirmed.
TEST(ConfirmedStop, NeedsAllProofsForTheNamedRelease) {
  Release r;
  r.name = "a";
  StopEvidence all{.release = "a",
                   .commandsReleased = true,
                   .sessionsClosed = true,
                   .externalOwnersExited = true,
                   .backendStopped = true};
  EXPECT_TRUE(confirmedStop(all, &r));
  EXPECT_FALSE(confirmedStop(all, nullptr));
  StopEvidence none = all;
  none.release = "";
  EXPECT_TRUE(confirmedStop(none, nullptr));
  StopEvidence partial = all;
  partial.sessionsClosed = false;
  EXPECT_FALSE(confirmedStop(partial, &r));
  EXPECT_FALSE(confirmedStop(Result<StopEvidence>(fail("backend exited before drain verification")), &r));
}

}  // namespace
}  // namespace zorv::manager
