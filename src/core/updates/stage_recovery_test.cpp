/*
 * Tests how staging treats a release directory already in Releases, and how it behaves when a
 * durable filesystem step ends the process or fails. The first test stages once, tampers with the
 * retained directory in one way per case, and expects staging again to refuse with a fixed error,
 * change neither tree and not run the self-test a second time. The other two drive the stage
 * through CrashTable, which cuts short the nth step under the tree in turn. They check what is
 * left behind, how many self-tests ran, and that every flush comes before or after the rename into
 * the final name as required.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/updates/stage.hpp"
#include "core/updates/stage_fixture.hpp"

namespace zorv::updates {
namespace {

using testing::Built;
using testing::errorOf;
using testing::managerSource;
using testing::modeOf;
using testing::Recorded;
using testing::reportJson;
using testing::Staging;
using zorv::testing::StandInManager;
using zorv::testing::StandInWrite;
using zorv::testing::ZipEntry;
namespace stdfs = std::filesystem;

// Release metadata is checked first, then the directory's integrity, and last the signed binary
// identity: only a consistent swap of executable and binary.json gets as far as kDiffers.
TEST_F(Staging, ARetainedDirectoryIsProvenBeforeItIsReturned) {
  const std::string kMetadata = "existing staged release metadata differs";
  const std::string kIntegrity = "existing staged release integrity failed";
  const std::string kDiffers = "retained Manager executable differs from signed binary identity";
  struct Case {
    std::string what;
    std::function<void(const std::string& final, const Built& b)> tamper;
    std::string error;
  };
  // Builds binary.json in the exact layout staging writes, so the swapped case differs from a real
  // one only in its digest.
  auto identity = [](const std::string& sha) {
    return "{\n  \"sha256\": \"" + sha + "\",\n  \"version\": \"1.2.3\"\n}\n";
  };
  const std::vector<Case> cases = {
      {"release.json with a byte more",
       [](const std::string& f, const Built& b) {
         fs::testing::writeFile(f + "/release.json", b.release.envelope + " ");
       },
       kMetadata},
      {"release.json of another release",
       [](const std::string& f, const Built&) { fs::testing::writeFile(f + "/release.json", "{}"); },
       kMetadata},
      {"no release.json", [](const std::string& f, const Built&) { stdfs::remove(f + "/release.json"); },
       kMetadata},
      {"no binary.json", [](const std::string& f, const Built&) { stdfs::remove(f + "/binary.json"); },
       kIntegrity},
      {"binary.json damaged",
       [](const std::string& f, const Built&) { fs::testing::writeFile(f + "/binary.json", "{\"sha256\":"); },
       kIntegrity},
      {"binary.json with an extra key",
       [](const std::string& f, const Built& b) {
         // The digest here is correct, so the extra key alone causes the refusal.
         fs::testing::writeFile(f + "/binary.json",
                                "{\"sha256\":\"" +
                                    encoding::hexEncode(crypto::sha256(std::string_view(b.executable))) +
                                    "\",\"x\":1}");
       },
       kIntegrity},
      {"executable changed",
       [](const std::string& f, const Built&) {
         fs::testing::writeFile(f + "/zorv-runtime-manager", "changed");
       },
       kIntegrity},
      {"executable through a link",
       [](const std::string& f, const Built&) {
         // The real file stays in the directory under another name, so only the link at the
         // executable's name is at fault.
         stdfs::rename(f + "/zorv-runtime-manager", f + "/real");
         stdfs::create_symlink("real", f + "/zorv-runtime-manager");
       },
       kIntegrity},
      {"directory through a link",
       [](const std::string& f, const Built&) {
         stdfs::rename(f, f + ".real");
         // A relative link inside Releases, so resolving it leads to the complete directory and
         // only the link itself can be refused.
         stdfs::create_symlink(stdfs::path(f + ".real").filename(), f);
       },
       kIntegrity},
      {"executable replaced, its identity rewritten",
       [&](const std::string& f, const Built&) {
         // The new script and the digest in binary.json agree, so the integrity check passes and
         // the identity comparison with the release is what refuses it.
         fs::testing::writeFile(f + "/zorv-runtime-manager", "#!/bin/sh\nexit 0\n", 0700);
         fs::testing::writeFile(
             f + "/binary.json",
             identity(encoding::hexEncode(crypto::sha256(std::string_view("#!/bin/sh\nexit 0\n")))), 0600);
       },
       kDiffers},
  };
  // Each case builds and stages from scratch, so the first stage runs the self-test exactly once.
  for (const Case& c : cases) {
    Built b = build(goodManager());
    auto first = stage(b);
    ASSERT_TRUE(first) << first.error().text();
    c.tamper(first->directory, b);
    // Taken after the tampering, so equality afterwards shows the refusal touched nothing, not
    // even the damaged directory.
    auto before = both();
    EXPECT_EQ(errorOf(stage(b)), c.error) << c.what;
    EXPECT_EQ(both(), before) << c.what;
    EXPECT_EQ(runs(), 1u) << c.what;
    // Emptying Releases and runs.log makes the next case's first stage start anew and its run
    // count start at zero.
    ASSERT_TRUE(stdfs::remove_all(paths.Releases) > 0);
    ASSERT_TRUE(stdfs::create_directory(paths.Releases));
    stdfs::remove(tree / "runs.log");
  }
}

// The process ends right after each durable step of staging in turn; staging
// again then either starts anew beside the leftovers or, past the rename,
// accepts the complete directory without a self-test.
TEST_F(Staging, ACrashAtAnyDurableStepIsRecoveredByStagingAgain) {
  // The nested member adds subdirectories, whose flushes the checks below also require.
  Built b = build(goodManager(), {{.name = "lib/data/x", .content = "x"}});
  const std::string final = finalOf(b);
  std::size_t runsBefore = 0;
  fs::testing::CrashTable table;
  // exit ends the process at the chosen step; the prefix confines those steps to paths under this
  // tree.
  table.action = fs::fault::Action::exit;
  table.prefix = tree.path();
  table.prepare = [&] {
    for (const std::string& d : {paths.Cache, paths.Releases}) {
      stdfs::remove_all(d);
      stdfs::create_directory(d);
    }
    stdfs::remove(tree / "runs.log");
  };
  table.operation = [&]() -> Status {
    ZORV_TRY(stage(b));
    return ok();
  };
  // runsBefore holds the crashed run's self-test count, so check can tell whether recovery ran one
  // more.
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    runsBefore = runs();
    ZORV_TRY(stage(b));
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    // A crash after the rename to the final name leaves a complete directory that recovery accepts
    // without a self-test; a crash before it makes recovery stage anew and run the self-test once.
    bool renamed = std::any_of(run.steps.begin(), run.steps.end(), [&](const fs::testing::SeenStep& s) {
      return s.step == fs::fault::Step::rename && s.other == final;
    });
    EXPECT_EQ(runs(), runsBefore + (renamed ? 0 : 1)) << run.n;
    EXPECT_EQ(fs::testing::slurp(final + "/release.json"), b.release.envelope) << run.n;
    EXPECT_EQ(fs::testing::slurp(final + "/zorv-runtime-manager"), b.executable) << run.n;
    // Leftovers of the crash are never taken for the release.
    for (const auto& e : stdfs::directory_iterator(paths.Releases)) {
      std::string name = e.path().filename();
      EXPECT_TRUE(e.path() == final || name.starts_with(".new-")) << name;
    }
  };
  // The steps returned are searched below for the rename into the final name and the flushes
  // around it.
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();

  // Every file and directory of the tree is flushed before the rename, the
  // code root after it.
  auto renameAt = std::find_if(steps->begin(), steps->end(), [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::rename && s.other == final;
  });
  ASSERT_NE(renameAt, steps->end());
  // The source of that rename is the staging directory, under whose name every flush before the
  // rename happened.
  const std::string staging = renameAt->path;
  // A file counts as flushed if it was flushed under its staging path, or if it was put there by a
  // rename.
  auto flushedBefore = [&](const std::string& rel, bool dir) {
    std::string path = rel.empty() ? staging : staging + "/" + rel;
    return std::any_of(
               steps->begin(), renameAt,
               [&](const fs::testing::SeenStep& s) {
                 return (dir ? s.step == fs::fault::Step::dirFlush : s.step == fs::fault::Step::flush) &&
                        s.path == path;
               }) ||
           (!dir && std::any_of(steps->begin(), renameAt, [&](const fs::testing::SeenStep& s) {
             return s.step == fs::fault::Step::rename && s.other == path;
           }));
  };
  EXPECT_TRUE(flushedBefore("", true));
  for (const auto& e : stdfs::recursive_directory_iterator(final)) {
    // Maps each entry of the final directory back to its path under the staging name.
    std::string rel = e.path().string().substr(final.size() + 1);
    EXPECT_TRUE(flushedBefore(rel, e.is_directory())) << rel;
  }
  // Flushing Releases after the rename is what makes the new name itself durable.
  EXPECT_TRUE(std::any_of(renameAt, steps->end(), [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::dirFlush && s.path == paths.Releases;
  }));
}

// fail makes the nth step return an error instead of ending the process, and staging goes on from
// there.
TEST_F(Staging, AFailedDurableStepLeavesNothingBehind) {
  Built b = build(goodManager(), {{.name = "lib/x", .content = "x"}});
  const std::string final = finalOf(b);
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::fail;
  table.prefix = tree.path();
  table.prepare = [&] {
    for (const std::string& d : {paths.Cache, paths.Releases}) {
      stdfs::remove_all(d);
      stdfs::create_directory(d);
    }
  };
  table.operation = [&]() -> Status {
    ZORV_TRY(stage(b));
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    // Runs whose step number lies past the last step of staging have nothing to check.
    if (!run.reached) return;
    // run.n counts from 1, so this is the step that was made to fail.
    const fs::testing::SeenStep& failed = run.steps[run.n - 1];
    if (!run.error) {
      // Only the removal of a temporary after success may fail unheard: it
      // leaves a leftover in Cache, never taken for a release.
      EXPECT_EQ(failed.step, fs::fault::Step::unlink) << run.n;
      EXPECT_TRUE(failed.path.starts_with(paths.Cache + "/.")) << run.n << ": " << failed.path;
      EXPECT_TRUE(stdfs::exists(final + "/binary.json")) << run.n;
      return;
    }
    EXPECT_TRUE(run.error->ends_with("input/output error")) << run.n << ": " << *run.error;
    if (failed.step == fs::fault::Step::rename && failed.other == final) {
      EXPECT_EQ(*run.error, "rename " + failed.path + " " + final + ": input/output error");
    }
    // Only a failed flush of Releases comes after the rename, so only then may the final directory
    // remain.
    bool renamed = failed.step == fs::fault::Step::dirFlush && failed.path == paths.Releases;
    // Every error path removes the copy and the workspace from Cache.
    EXPECT_EQ(listing(paths.Cache), std::vector<std::string>{}) << run.n;
    auto releases = listing(paths.Releases);
    if (renamed) {
      EXPECT_TRUE(stdfs::exists(final + "/binary.json")) << run.n;
    } else {
      EXPECT_EQ(releases, std::vector<std::string>{}) << run.n << ": " << *run.error;
    }
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
}

}  // namespace
}  // namespace zorv::updates
