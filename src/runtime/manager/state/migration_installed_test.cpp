/*
 * Tests migrationFiles, environmentSha256 and verifyInitialMigrationState. The walk tests build a
 * data tree under runtimeDataRoot/data and use setMigrationWalkHook to see each entry's relative
 * path as the walk reaches it, or to cancel or swap a directory during the walk. The verifier test
 * installs one migration by a real backup and restore, copies it for each case, and makes one
 * change to the tree, the config or the journal. It then checks the single error each change
 * produces.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/state_restore.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/installed_migration.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::TestTree;
using fs::testing::writeFile;

// These texts must match migration_installed.cpp's messages exactly, since errors are compared as
// text.
constexpr const char* kLink = "link in migration state";
constexpr const char* kNotRegular = "state entry must be regular, never link/device/socket";
constexpr const char* kExceeds = "initial migration state exceeds limit";
constexpr const char* kUnexpected = "unexpected file in initial migration state";
// The digest the walk is expected to report for the default three-byte content that file() writes.
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A development enrollment whose data tree <runtimeDataRoot>/data is built
// by each test; public, for the cases' lambdas.
class MigrationWalk : public ::testing::Test {
 public:
  // stateRoot and runtimeDataRoot are separate trees, and only runtimeDataRoot/data is walked.
  MigrationWalk() {
    config_ = testing::validConfig();
    config_.stateRoot = tree_ / "state";
    config_.runtimeDataRoot = tree_ / "data-root";
    sfs::create_directories(data());
  }
  // The hook is process-wide static state, so it is cleared after each test to keep it from firing
  // in later walks.
  void TearDown() override { detail::setMigrationWalkHook(nullptr); }

  [[nodiscard]] std::string data(const std::string& rel = "") const {
    return config_.runtimeDataRoot + "/data" + (rel.empty() ? "" : "/" + rel);
  }
  // Creates missing parent directories, so a nested relative path makes its directories too.
  void file(const std::string& rel, const std::string& content = "abc") {
    sfs::create_directories(sfs::path(data(rel)).parent_path());
    writeFile(data(rel), content, 0600);
  }
  Result<migrationInventory> walk(const Context& ctx = Context::background()) {
    return migrationFiles(ctx, config_);
  }

  TestTree tree_;
  Config config_;
};

// The hook fires for every entry, directories and transient names included, in lexical order. The
// inventory keeps only regular files. app.lock, archive.sqlite-wal, runtime-owner.lock and
// stop-request.json are left out only at the top, so a/app.lock is still listed.
TEST_F(MigrationWalk, LexicalOrderLeavesOutOnlyTheTopTransientFiles) {
  for (const char* rel : {"b.txt", "a/x.json", "a/app.lock", "app.lock", "archive.sqlite-wal",
                          "runtime-owner.lock", "c/d/e.txt", "stop-request.json"}) {
    file(rel);
  }
  std::vector<std::string> seen;
  detail::setMigrationWalkHook([&](std::string_view rel) { seen.emplace_back(rel); });
  auto files = walk();
  ASSERT_TRUE(files) << files.error().text();
  // Directories appear in seen because the hook runs before the walk enters them. The top-level
  // transient names appear because the hook runs before they are skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/app.lock", "a/x.json", "app.lock", "archive.sqlite-wal",
                                            "b.txt", "c", "c/d", "c/d/e.txt", "runtime-owner.lock",
                                            "stop-request.json"}));
  const stateFile abc{.bytes = 3, .sha256 = kAbcSha};
  EXPECT_EQ(*files,
            (migrationInventory{{"a/app.lock", abc}, {"a/x.json", abc}, {"b.txt", abc}, {"c/d/e.txt", abc}}));
}

// Each case gets a fresh tree holding b.txt and adds one offending entry. Links anywhere,
// including the data directory itself, give the link message, and a character device gives the
// not-regular one.
TEST_F(MigrationWalk, Refusals) {
  const struct {
    const char* name;
    std::function<void(MigrationWalk&)> arrange;
    const char* want;
  } cases[] = {
      {"a link to a file inside", [](MigrationWalk& t) { sfs::create_symlink("b.txt", t.data("l")); }, kLink},
      {"a deeper link to a directory inside",
       [](MigrationWalk& t) {
         sfs::create_directories(t.data("a"));
         sfs::create_directory_symlink("..", t.data("a/up"));
       },
       kLink},
      {"data itself a link",
       [](MigrationWalk& t) {
         sfs::rename(t.data(), t.config_.runtimeDataRoot + "/real");
         sfs::create_directory_symlink("real", t.data());
       },
       kLink},
      {"an unexpected name deeper down", [](MigrationWalk& t) { t.file("a/runtime-inventory.json"); },
       kUnexpected},
      {"a name that is no identifier", [](MigrationWalk& t) { t.file("a b.txt"); }, kUnexpected},
      {"a device",
       [](MigrationWalk& t) { ASSERT_EQ(::mknod(t.data("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
       kNotRegular},
  };
  for (const auto& c : cases) {
    TestTree fresh;
    config_.runtimeDataRoot = fresh / "data-root";
    sfs::create_directories(data());
    file("b.txt");
    c.arrange(*this);
    EXPECT_EQ(errorText(walk()), c.want) << c.name;
  }
}

// The FIFO is refused as not regular, and the walk returns instead of waiting. Entries are opened
// with O_NONBLOCK, so opening one does not wait for a writer.
TEST_F(MigrationWalk, APipeIsRefusedWithoutBlocking) {
  file("a.txt");
  ASSERT_EQ(::mkfifo(data("b.pipe").c_str(), 0600), 0);
  // A walk that waited on the pipe would never return: the child is ended
  // after its bound.
  EXPECT_EQ(testing::inChild([&] { return errorText(walk()) == kNotRegular ? 0 : 1; }), 0);
}

// The walk refuses once count reaches 4096 before a file is added. So 4096 files pass, and the
// next one, g, fails.
TEST_F(MigrationWalk, FileCountAndTotalSize) {
  for (int i = 0; i < 4096; ++i) writeFile(data(fmt::format("f{}", i)), "", 0600);
  auto full = walk();
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size(), 4096u);
  writeFile(data("g"), "", 0600);
  EXPECT_EQ(errorText(walk()), kExceeds) << "the 4,097th file";

  // Sparse files: the sizes alone refuse them, before their gigabytes of
  // zeros are read.
  for (const auto& [sizes, want] : std::vector<std::pair<std::vector<std::uintmax_t>, std::string>>{
           {{10, 2'139'095'031}, kExceeds},
           {{2'139'095'041}, kExceeds},
       }) {
    TestTree fresh;
    config_.runtimeDataRoot = fresh / "data-root";
    sfs::create_directories(data());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      writeFile(data(fmt::format("s{}", i)), "", 0600);
      // resize_file makes the files sparse, so the refusal must come from the sizes the handle
      // reports, not from reading.
      sfs::resize_file(data(fmt::format("s{}", i)), sizes[i]);
    }
    EXPECT_EQ(errorText(walk()), want);
  }
}

// The hook cancels while the first entry is being handled. The walk stops with a cancellation
// error before it reaches b.txt, so only a.txt is seen.
TEST_F(MigrationWalk, CancellationEndsTheWalkBeforeTheNextEntry) {
  file("a.txt");
  file("b.txt");
  auto [ctx, cancel] = Context::background().withCancel();
  std::vector<std::string> seen;
  detail::setMigrationWalkHook([&, &cancel = cancel](std::string_view rel) {
    seen.emplace_back(rel);
    cancel();
  });
  auto files = walk(ctx);
  ASSERT_FALSE(files);
  EXPECT_TRUE(is(files.error(), ErrCanceled())) << files.error().text();
  EXPECT_EQ(seen, std::vector<std::string>{"a.txt"});
}

// A directory the walk listed is swapped for a link to a root-owned
// directory holding a file of the same name: the walk goes on through its
// handles, so it fails there and never reads the target.
TEST_F(MigrationWalk, ADirectorySwappedForALinkIsNeverEntered) {
  file("sub/f.txt", "mine");
  TestTree elsewhere("/run");
  writeFile(elsewhere / "f.txt", "root's own", 0600);
  // The swap runs in the hook, after "sub" was listed as a directory but before it is opened.
  // Opening with O_NOFOLLOW beneath the parent's handle then hits the link and fails with the link
  // message.
  detail::setMigrationWalkHook([&](std::string_view rel) {
    if (rel != "sub") return;
    sfs::rename(data("sub"), data("sub-gone"));
    sfs::create_directory_symlink(elsewhere.path(), data("sub"));
  });
  EXPECT_EQ(errorText(walk()), kLink);
}

TEST(MigrationEnvironment, DigestMatchesAnIndependentEncoding) {
  const BackendEnvironment env = {{"ZORV_GO_AUTH_SECRET", "a<&>b"}, {"ANOTHER", "caf\xc3\xa9"}};
  std::string oracle = zorv::testing::runPython(
      "import hashlib, json\n"
      "e = {'ZORV_GO_AUTH_SECRET': 'a<&>b', 'ANOTHER': 'caf\\u00e9'}\n"
      "t = json.dumps(e, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "t = t.replace('<', '\\\\u003c').replace('>', '\\\\u003e').replace('&', '\\\\u0026')\n"
      "print(hashlib.sha256(t.encode()).hexdigest(), end='')\n",
      "");
  EXPECT_EQ(environmentSha256(env), oracle);
}

// Each refusal of the two verifiers, shown by one change to a migration
// that was installed by a real backup and restore.
TEST(InstalledMigrationState, EachRefusalByOneChange) {
  using testing::InstalledMigration;
  const char* kFilesDiffer = "installed migration files differ from verified prepared state";
  const char* kPki = "installed OPC UA identity/trust differs from verified migration";
  // Gives the restore journal a different snapshot id, so it no longer names the migration's
  // snapshot.
  auto laterRestore = [](InstalledMigration& m) {
    auto restore = loadStateRestore(m.config);
    ASSERT_TRUE(restore && *restore);
    (*restore)->snapshot.id = "11111111-2222-4333-8444-555555555555";
    writeFile(m.config.stateRoot + "/data/state-restore.json", json::encode(**restore, true), 0600);
  };
  const struct {
    const char* name;
    // Cleared for the cases marked false, so the OPC UA check and its early walk are skipped.
    bool legacyPki;
    std::function<void(InstalledMigration&, migrationJournal&)> change;
    std::string want;
  } cases[] = {
      {"as installed", true, [](InstalledMigration&, migrationJournal&) {}, ""},
      {"as installed, without legacyPki", false, [](InstalledMigration&, migrationJournal&) {}, ""},
      {"a row added", true,
       [](InstalledMigration& m, migrationJournal&) {
         // Adding one row changes the table digests that are compared with the journal's tables.
         ASSERT_EQ(std::system(("sqlite3 '" + m.data("archive.sqlite") +
                                "' \"INSERT INTO auth_groups(name) VALUES ('g')\"")
                                   .c_str()),
                   0);
       },
       "installed SQLite differs from initial migration receipt"},
      {"an environment value", true,
       [](InstalledMigration& m, migrationJournal&) {
         writeFile(backendEnvironmentPath(m.config), R"({"ZORV_GO_AUTH_SECRET":"other"})", 0600);
       },
       "installed migration environment differs from enrollment"},
      {"host control enrolled since", true,
       [](InstalledMigration& m, migrationJournal&) { m.config.hostControl = true; },
       "installed migration environment differs from enrollment"},
      {"a one-file opcua-pki/ subset", true,
       [](InstalledMigration& m, migrationJournal& j) {
         // Removed from both the tree and the journal, so the two still match. The refusal comes
         // because fewer than two OPC UA files remain.
         sfs::remove(m.data("opcua-pki/own/key.pem"));
         j.preparedFiles.erase("opcua-pki/own/key.pem");
       },
       kPki},
      {"an OPC UA file changed", true,
       [](InstalledMigration& m, migrationJournal&) {
         writeFile(m.data("opcua-pki/own/key.pem"), "KEY", 0600);
       },
       kPki},
      {"an OPC UA file changed, without legacyPki", false,
       [](InstalledMigration& m, migrationJournal&) {
         // Without legacyPki the changed key is caught only by the final whole-tree comparison,
         // with the generic files message.
         writeFile(m.data("opcua-pki/own/key.pem"), "KEY", 0600);
       },
       kFilesDiffer},
      {"a data file changed", true,
       [](InstalledMigration& m, migrationJournal&) { writeFile(m.data("projects/main.json"), "[]", 0600); },
       kFilesDiffer},
      {"a data file added", true,
       [](InstalledMigration& m, migrationJournal&) { writeFile(m.data("projects/extra.json"), "{}", 0600); },
       kFilesDiffer},
      {"a data file removed", true,
       [](InstalledMigration& m, migrationJournal&) { sfs::remove(m.data("projects/main.json")); },
       kFilesDiffer},
      {"a link, without legacyPki", false,
       [](InstalledMigration& m, migrationJournal&) {
         // Without legacyPki, the final walk's link error is replaced by the files-differ message.
         // With legacyPki the earlier walk returns kLink as-is.
         sfs::create_symlink("main.json", m.data("projects/l"));
       },
       kFilesDiffer},
      {"a link, with legacyPki", true,
       [](InstalledMigration& m, migrationJournal&) {
         sfs::create_symlink("main.json", m.data("projects/l"));
       },
       kLink},
      {"a pipe, without legacyPki", false,
       [](InstalledMigration& m, migrationJournal&) {
         // A pipe follows the same rule: kNotRegular is reported as-is only when legacyPki makes
         // the walk run inside the database part.
         ASSERT_EQ(::mkfifo(m.data("projects/p").c_str(), 0600), 0);
       },
       kFilesDiffer},
      {"a pipe, with legacyPki", true,
       [](InstalledMigration& m, migrationJournal&) {
         ASSERT_EQ(::mkfifo(m.data("projects/p").c_str(), 0600), 0);
       },
       kNotRegular},
      {"no saved copy", true, [](InstalledMigration&, migrationJournal& j) { j.copy.reset(); },
       "verified saved recovery copy required before installing initial migrated state"},
      {"no restore journal", true,
       [](InstalledMigration& m, migrationJournal&) {
         sfs::remove(m.config.stateRoot + "/data/state-restore.json");
       },
       "initial migration state installation is incomplete"},
      {"a later restore, migration complete", true,
       [&](InstalledMigration& m, migrationJournal&) { laterRestore(m); }, ""},
      {"a later restore, migration installing", true,
       [&](InstalledMigration& m, migrationJournal& j) {
         laterRestore(m);
         j.phase = "installing";
       },
       "initial migration state installation is incomplete"},
      {"the restore journal short of complete", true,
       [](InstalledMigration& m, migrationJournal&) {
         auto restore = loadStateRestore(m.config);
         ASSERT_TRUE(restore && *restore);
         (*restore)->phase = "new-moved";
         writeFile(m.config.stateRoot + "/data/state-restore.json", json::encode(**restore, true), 0600);
       },
       "initial migration state installation is incomplete"},
  };
  InstalledMigration original;
  original.install();
  for (const auto& c : cases) {
    InstalledMigration m(original, "/tmp");
    // The journal is loaded into j, and the case changes that copy. The verifier checks j, not the
    // file on disk.
    migrationJournal j = m.loaded();
    // Clearing legacyPki takes effect before the case's change runs.
    if (!c.legacyPki) j.legacyPki.reset();
    c.change(m, j);
    EXPECT_EQ(errorText(verifyInitialMigrationState(Context::background(), j, m.config)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
