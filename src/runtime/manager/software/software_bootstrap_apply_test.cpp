/*
 * Tests bootstrapFileMatches and bootstrapApplyFiles on four destinations in a test tree. ApplySet
 * can lay out every before or every after state, test that all or each entry holds a state, list
 * names left beside the destinations, and snapshot the whole tree. The tests cover matching rules
 * one change at a time, refusal with nothing changed, repeat and partial runs, and crash tables
 * that cut an apply or a restore at each durable step and then require full recovery in both
 * directions.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;

json::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const json::Bytes& b) { return {b.begin(), b.end()}; }

// Two files and two links, one of each absent before, in a root-owned tree.
struct ApplySet {
  // One entry of each kind: a file absent before, a file replaced, a link switched, and a link
  // absent before.
  ApplySet() {
    for (const char* d : {"etc", "bin"}) sfs::create_directories(t / d);
    entries = {
        {.path = t / "etc/new.json", .after = bytes("new\n"), .mode = 0600},
        {.path = t / "etc/unit.service",
         .before = bytes("old unit\n"),
         .after = bytes("new unit\n"),
         .exists = true,
         .mode = 0644},
        {.path = t / "bin/control",
         .before = bytes("/opt/m/initial/exe"),
         .after = bytes("/opt/m/candidate/exe"),
         .link = true,
         .exists = true},
        {.path = t / "bin/command", .after = bytes("/opt/m/candidate/exe"), .link = true},
    };
  }

  // Empties both directories, then writes every after state, or only the before states of entries
  // that existed.
  void lay(bool after) const {
    for (const char* d : {"etc", "bin"}) {
      sfs::remove_all(t / d);
      sfs::create_directories(t / d);
    }
    for (const softwareBootstrapFile& e : entries) {
      if (!after && !e.exists) continue;
      const std::string content = text(after ? e.after : e.before);
      if (e.link) {
        sfs::create_symlink(content, e.path);
      } else {
        writeFile(e.path, content, e.mode);
      }
    }
  }

  [[nodiscard]] Status allIn(bool after) const {
    for (const softwareBootstrapFile& e : entries) {
      // In the after state every entry is present; in the before state presence follows exists.
      ZORV_TRY(bootstrapFileMatches(text(after ? e.after : e.before), after || e.exists, true, e));
    }
    return ok();
  }

  // The rule a crash must keep: each entry matches its before state, with its presence, or its
  // after state.
  [[nodiscard]] Status eachInOneState() const {
    for (const softwareBootstrapFile& e : entries) {
      if (!bootstrapFileMatches(text(e.before), e.exists, true, e) &&
          !bootstrapFileMatches(text(e.after), true, true, e)) {
        return fail("neither state: " + e.path);
      }
    }
    return ok();
  }

  // Everything in the two directories but the destinations themselves.
  [[nodiscard]] std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const char* d : {"etc", "bin"}) {
      for (const auto& entry : sfs::directory_iterator(t / d)) {
        const std::string path = entry.path().string();
        if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.path == path; })) {
          out.push_back(entry.path().filename().string());
        }
      }
    }
    return out;
  }

  // Type, mode, owner and content of every name in the tree.
  [[nodiscard]] std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : sfs::recursive_directory_iterator(t.path())) {
      // lstat reports a link itself, and including the uid makes an ownership change show in the
      // snapshot.
      struct stat st {};
      const std::string path = entry.path().string();
      ::lstat(path.c_str(), &st);
      std::string content = S_ISLNK(st.st_mode)   ? sfs::read_symlink(path).string()
                            : S_ISREG(st.st_mode) ? slurp(path)
                                                  : "";
      out[path] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + content;
    }
    return out;
  }

  // Every match call here passes production true, which requires root-owned destinations.
  fs::testing::TestTree t{"/var/lib"};
  std::vector<softwareBootstrapFile> entries;
};

TEST(SoftwareBootstrapApply, ADestinationMatchesOnlyWithItsExactPresenceOwnerModeAndContent) {
  ApplySet a;
  a.lay(true);
  const softwareBootstrapFile& file = a.entries[1];
  const softwareBootstrapFile& link = a.entries[2];
  struct Case {
    std::string name;
    std::function<void()> change;
    const softwareBootstrapFile* entry;
    bool present;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file as expected", [] {}, &file, true, ""},
      {"link as expected", [] {}, &link, true, ""},
      {"present where absent is expected", [] {}, &file, false,
       "bootstrap destination presence differs: " + file.path},
      {"absent where present is expected", [&] { sfs::remove(file.path); }, &file, true,
       "bootstrap destination presence differs: " + file.path},
      {"a relative link text",
       [&] {
         sfs::remove(link.path);
         // Link text is compared exactly, so a relative text counts as different content.
         sfs::create_symlink("../../opt/m/candidate/exe", link.path);
       },
       &link, true, "bootstrap destination contents differ: " + link.path},
      {"a file not owned by root", [&] { ::lchown(file.path.c_str(), 1001, 1001); }, &file, true,
       "bootstrap destination is not root owned: " + file.path},
      {"a link not owned by root", [&] { ::lchown(link.path.c_str(), 1001, 1001); }, &link, true,
       "bootstrap destination is not root owned: " + link.path},
      {"another mode", [&] { ::chmod(file.path.c_str(), 0640); }, &file, true,
       "bootstrap destination mode differs: " + file.path},
      {"one byte changed", [&] { writeFile(file.path, "new unix\n", 0644); }, &file, true,
       "bootstrap destination contents differ: " + file.path},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh after state, so one case's change does not carry into the
    // next.
    a.lay(true);
    c.change();
    EXPECT_EQ(errorText(bootstrapFileMatches(text(c.entry->after), c.present, true, *c.entry)), c.error)
        << c.name;
  }
}

TEST(SoftwareBootstrapApply, AnEntryInNeitherStateStopsTheApplicationBeforeAnythingChanges) {
  ApplySet a;
  a.lay(false);
  // Entry 1 now holds neither its before nor its after content.
  writeFile(a.entries[1].path, "edited by hand\n", 0644);
  const auto before = a.snapshot();
  for (bool restore : {false, true}) {
    Status st = bootstrapApplyFiles(a.entries, restore, true);
    // The first message is the before mismatch and the second the after mismatch, joined by a
    // newline.
    EXPECT_EQ(errorText(st), "bootstrap destination contents differ: " + a.entries[1].path + "\n" +
                                 "bootstrap destination contents differ: " + a.entries[1].path);
    // An unchanged snapshot shows pass one refused before any destination was touched, for both
    // directions.
    EXPECT_EQ(a.snapshot(), before);
  }
}

TEST(SoftwareBootstrapApply, ASecondApplyTakesNoDurableStepAndARestoreRemovesWhatWasAbsent) {
  ApplySet a;
  a.lay(false);
  ASSERT_TRUE(bootstrapApplyFiles(a.entries, false, true));
  ASSERT_TRUE(a.allIn(true));
  // stepsOf records the durable steps taken under the prefix; none means every entry was skipped.
  auto steps = fs::testing::stepsOf({.prefix = a.t.path()},
                                    [&] { ASSERT_TRUE(bootstrapApplyFiles(a.entries, false, true)); });
  ASSERT_TRUE(steps);
  EXPECT_TRUE(steps->empty());

  // A partial application: the new file and the control alias switched.
  a.lay(false);
  ASSERT_TRUE(bootstrapReplace(text(a.entries[0].after), true, a.entries[0]));
  ASSERT_TRUE(bootstrapReplace(text(a.entries[2].after), true, a.entries[2]));
  // From a mix of states, restore removes the new file, keeps the command link absent and leaves
  // no temporary.
  ASSERT_TRUE(bootstrapApplyFiles(a.entries, true, true));
  EXPECT_TRUE(a.allIn(false));
  EXPECT_FALSE(sfs::exists(a.entries[0].path));
  EXPECT_FALSE(sfs::is_symlink(a.entries[3].path));
  EXPECT_TRUE(a.strays().empty());
}

void crashTable(bool restore) {
  ApplySet a;
  fs::testing::CrashTable table;
  table.prefix = a.t.path();
  // An apply starts from the before states and a restore from the after states.
  table.prepare = [&] { a.lay(restore); };
  table.operation = [&] { return bootstrapApplyFiles(a.entries, restore, true); };
  // From any crash point, each entry must hold one state, and then a full restore and a full apply
  // must both finish.
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    ZORV_TRY(a.eachInOneState());
    ZORV_TRY(bootstrapApplyFiles(a.entries, true, true));
    ZORV_TRY(a.allIn(false));
    ZORV_TRY(bootstrapApplyFiles(a.entries, false, true));
    return a.allIn(true);
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    // A crash may leave a temporary, but only a name with the bootstrap prefix.
    for (const std::string& name : a.strays())
      EXPECT_TRUE(name.starts_with(".zorv-bootstrap-")) << name << " " << run.n;
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // A non-empty step list shows the operation took durable steps that the table could cut.
  EXPECT_FALSE(steps->empty());
}

TEST(SoftwareBootstrapApply, ACrashAtAnyStepOfAnApplicationLeavesEachDestinationInOneState) {
  crashTable(false);
}

TEST(SoftwareBootstrapApply, ACrashAtAnyStepOfARestorationLeavesEachDestinationInOneState) {
  crashTable(true);
}

}  // namespace
}  // namespace zorv::manager
