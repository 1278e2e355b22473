/*
 * Each test lays out a real temporary tree, backdates some entries with makeOld, runs
 * sweepLeftovers with a lambda that collects every reported error, and then compares what is left.
 * The first test compares whole recursive listings taken before and after the sweep, so an entry
 * that is wrongly removed or wrongly kept shows up as a set difference. The others check that
 * compiled workspaces and unfinished transfers go at any age, that the Manager code root is swept
 * only for the installation given as SoftwarePaths, and that one unreadable directory is reported
 * while the rest is still swept.
 */
#include "runtime/manager/daemon/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;

// Two hours before the sweep's clock.
void makeOld(const std::string& path) {
  // Both the access and modification times move back 7200 s, well past the sweep's 3600 s cutoff:
  // with now at 10000, the cutoff is 6400 and the stamp is 2800, which is below it.
  // AT_SYMLINK_NOFOLLOW stamps a link itself, not the file it points to.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 7200;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each path has the root prefix cut off, so "/cache/x" comes out the same in listings taken at
// different times. The iterator does not follow directory links, so nothing under a link's target
// is listed.
std::set<std::string> entries(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root))
    out.insert(e.path().string().substr(root.size()));
  return out;
}

// Under every prefix in every swept directory the test makes a young and an old file, plus a young
// and an old directory with a nested file. Under each prefix it also adds an old link and an old
// FIFO, and each directory gets one old file with no prefix.
TEST(Leftovers, OnlyOldEntriesOfOurKindsGo) {
  fs::testing::TestTree t;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  config.releaseRoot = t / "releases";
  config.runtimeDataRoot = t / "runtime/project";
  config.inbox = t / "inbox";
  config.hostControl = true;
  const std::string hostPrivate = t / "runtime/host-control/private";
  const std::string outside = t / "outside.txt";
  fs::testing::writeFile(outside, "keep", 0600);

  // These rows repeat the sweep's directory table with the cache prefixes spelled out in full.
  // hostPrivate is only swept because hostControl is set above.
  const struct {
    std::string dir;
    std::vector<std::string> prefixes;
  } swept[] = {
      {config.stateRoot + "/cache",
       {".upload-", ".package-", ".validated-backup-", ".restore-", ".manager-project-catalog-v3-",
        ".manager-project-catalog-v2-", ".manager-project-check-"}},
      {config.releaseRoot, {".release-", ".state-"}},
      {config.stateRoot + "/data", {".state-"}},
      {config.stateRoot + "/data/control-receipts", {".state-"}},
      {hostPrivate, {".state-"}},
  };
  // gone holds the absolute paths that the sweep must remove; anything beneath them goes with
  // them.
  std::set<std::string> gone;
  for (const auto& d : swept) {
    sfs::create_directories(d.dir);
    for (const std::string& p : d.prefixes) {
      for (const std::string age : {"young", "old"}) {
        const std::string file = d.dir + "/" + p + age + "-file";
        const std::string dir = d.dir + "/" + p + age + "-dir";
        fs::testing::writeFile(file, "x", 0600);
        sfs::create_directories(dir + "/sub");
        fs::testing::writeFile(dir + "/sub/inner", "x", 0600);
        // Only an install inside the daemon makes an upload copy, and only
        // holders of the single-instance lock write documents in the release
        // root: none can be in use while the sweeping daemon holds that
        // lock, so a young one goes too.
        const bool anyAge = p == ".upload-" || (d.dir == config.releaseRoot && p == ".state-");
        // An old entry is always expected to go. A young one goes only under an any-age prefix:
        // ".upload-young-file" is removed, while ".package-young-file" stays.
        if (age == "old" || anyAge) {
          if (age == "old") {
            makeOld(file);
            makeOld(dir);
          }
          gone.insert(file);
          gone.insert(dir);
        }
      }
      // The link and the FIFO are old and carry our prefix, yet they must survive, because the
      // sweep removes only regular files and directories. The check on outside.txt at the end
      // shows that the link's target was not touched.
      const std::string link = d.dir + "/" + p + "link";
      ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
      makeOld(link);
      const std::string fifo = d.dir + "/" + p + "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      makeOld(fifo);
    }
    // This file has no listed prefix, so it stays however old it is.
    const std::string foreign = d.dir + "/foreign-old";
    fs::testing::writeFile(foreign, "x", 0600);
    makeOld(foreign);
  }
  // Not ours to sweep: a restore's kept trees and the store's incoming files.
  const std::string restoreState = config.runtimeDataRoot + "/.restore-state-x";
  sfs::create_directories(restoreState);
  makeOld(restoreState);
  // The sweep reads only the direct names of each listed directory. "incoming" has no prefix, so
  // its old ".upload-" file is never reached.
  const std::string incoming = config.stateRoot + "/cache/incoming";
  sfs::create_directories(incoming);
  fs::testing::writeFile(incoming + "/.upload-old", "x", 0600);
  makeOld(incoming + "/.upload-old");

  // The snapshot is taken after all setup, so the expected set is exactly this listing minus the
  // removed entries.
  std::set<std::string> before = entries(t.path());
  std::vector<std::string> reported;
  sweepLeftovers(config, time::systemClock().now(), [&](const Error& e) { reported.push_back(e.text()); });
  EXPECT_TRUE(reported.empty()) << reported.front();

  // An entry is dropped when it equals a gone path or lies beneath one. For example, gone
  // ".../.package-old-dir" removes "/.../.package-old-dir", its "/sub" and "/sub/inner".
  std::set<std::string> want;
  for (const std::string& e : before) {
    bool removed = false;
    for (const std::string& g : gone) {
      const std::string rel = g.substr(t.path().size());
      if (e == rel || e.starts_with(rel + "/")) removed = true;
    }
    if (!removed) want.insert(e);
  }
  EXPECT_EQ(entries(t.path()), want);
  EXPECT_EQ(fs::testing::slurp(outside), "keep");
}

TEST(Leftovers, CompiledWorkspacesAndUnfinishedTransfersGoAtAnyAge) {
  fs::testing::TestTree t;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  config.releaseRoot = t / "releases";
  const std::string transfers = config.stateRoot + "/data/presentation-transfers";
  const std::string outside = t / "outside";
  sfs::create_directories(outside + "/inner");
  // id has state.json, so it is a finished transfer and only its ".state-" temporary goes.
  // unfinished lacks state.json, so the whole directory goes.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string unfinished = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

  // A promotion workspace sealed as a release is, young as it is.
  const std::string workspace = config.releaseRoot + "/.compiled-0123456789abcdef";
  sfs::create_directories(workspace + "/payload/bin");
  fs::testing::writeFile(workspace + "/payload/bin/zorv-runtime", "x", 0555);
  fs::testing::writeFile(workspace + "/manifest.json", "{}", 0444);
  // The workspace is made read-only down to its payload, and the test still expects it to be
  // removed.
  for (const std::string& d : {workspace + "/payload/bin", workspace + "/payload", workspace}) {
    ASSERT_EQ(::chmod(d.c_str(), 0555), 0);
  }
  const std::string staging = config.releaseRoot + "/.compiled-payload-0123456789abcdef";
  sfs::create_directories(staging + "/stage");
  // ".compiled-garbage-v1" matches the ".compiled-" prefix but is its keep name, so it stays.
  const std::string garbage = config.releaseRoot + "/.compiled-garbage-v1";
  sfs::create_directories(garbage + "/old-release");
  // This link matches an any-age prefix but is not a regular file or directory, so it stays.
  const std::string link = config.releaseRoot + "/.compiled-link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

  sfs::create_directories(transfers + "/" + unfinished);
  fs::testing::writeFile(transfers + "/" + unfinished + "/manifest.json", "{}", 0600);
  sfs::create_directories(transfers + "/" + id);
  fs::testing::writeFile(transfers + "/" + id + "/state.json", "{}", 0600);
  fs::testing::writeFile(transfers + "/" + id + "/manifest.json", "{}", 0600);
  fs::testing::writeFile(transfers + "/" + id + "/.state-123", "{", 0600);
  // Not a transfer name of ours, and a link in place of a transfer.
  sfs::create_directories(transfers + "/not-a-transfer");
  // This name is a link, so the lstat directory check skips it before the name is tested.
  ASSERT_EQ(::symlink(outside.c_str(), (transfers + "/" + std::string(36, 'a')).c_str()), 0);

  std::vector<std::string> reported;
  sweepLeftovers(config, time::systemClock().now(), [&](const Error& e) { reported.push_back(e.text()); });
  EXPECT_TRUE(reported.empty()) << reported.front();
  // Only the kept garbage directory, its content and the link remain in the release root.
  EXPECT_EQ(entries(config.releaseRoot),
            (std::set<std::string>{"/.compiled-garbage-v1", "/.compiled-garbage-v1/old-release",
                                   "/.compiled-link"}));
  EXPECT_EQ(entries(transfers),
            (std::set<std::string>{"/" + id, "/" + id + "/state.json", "/" + id + "/manifest.json",
                                   "/not-a-transfer", "/" + std::string(36, 'a')}));
  EXPECT_TRUE(sfs::exists(outside + "/inner"));
}

TEST(Leftovers, AnInterruptedManagerStageIsSweptWhenOld) {
  testing::SoftwareInstallation s;
  const std::string cache = s.paths.stateRoot + "/cache/software";
  sfs::create_directories(cache);
  // The code-root name with no ".new-" prefix is never a candidate, whatever its age.
  std::vector<std::string> old = {cache + "/.download-a.zip", cache + "/.manager-self-test-a",
                                  s.paths.codeRoot + "/.new-a"};
  std::vector<std::string> young = {cache + "/.download-b.zip", cache + "/.manager-self-test-b",
                                    s.paths.codeRoot + "/.new-b",
                                    s.paths.codeRoot + "/1.0.0-0123456789abcdef"};
  for (const auto* list : {&old, &young}) {
    for (const std::string& p : *list) {
      if (p.ends_with(".zip")) {
        fs::testing::writeFile(p, "zip", 0600);
      } else {
        sfs::create_directories(p + "/inner");
      }
      if (list == &old) makeOld(p);
    }
  }
  std::vector<std::string> reported;
  auto report = [&](const Error& e) { reported.push_back(e.text()); };
  // Another installation's release root is not this Manager's to sweep.
  SoftwarePaths elsewhere = s.paths;
  // With these paths the code-root row is not swept, as the next line shows, while the software
  // cache row still comes from the config and is swept.
  elsewhere.stateRoot += "-other";
  sweepLeftovers(s.config, time::systemClock().now(), report, elsewhere);
  EXPECT_TRUE(sfs::exists(s.paths.codeRoot + "/.new-a"));
  EXPECT_FALSE(sfs::exists(cache + "/.download-a.zip"));

  sweepLeftovers(s.config, time::systemClock().now(), report, s.paths);
  EXPECT_TRUE(reported.empty()) << reported.front();
  for (const std::string& p : old) EXPECT_FALSE(sfs::exists(p)) << p;
  for (const std::string& p : young) EXPECT_TRUE(sfs::exists(p)) << p;
}

// The cache directory is a regular file here, so opening it fails with ENOTDIR. The cache row is
// not nested, so that failure is reported. The nested software cache beneath it fails the same way
// but stays silent, and "data" is simply missing (ENOENT). That leaves exactly one report.
TEST(Leftovers, AFailureIsReportedAndTheSweepGoesOn) {
  fs::testing::TestTree t;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  config.releaseRoot = t / "releases";
  sfs::create_directories(config.stateRoot);
  // The cache cannot be read as a directory.
  fs::testing::writeFile(config.stateRoot + "/cache", "", 0600);
  sfs::create_directories(config.releaseRoot);
  const std::string old = config.releaseRoot + "/.release-old";
  sfs::create_directories(old);
  makeOld(old);

  std::vector<std::string> reported;
  sweepLeftovers(config, time::systemClock().now(), [&](const Error& e) { reported.push_back(e.text()); });
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0], "open " + config.stateRoot + "/cache: not a directory");
  // The release root is still swept after the failure.
  EXPECT_FALSE(sfs::exists(old));
}

}  // namespace
}  // namespace zorv::manager
