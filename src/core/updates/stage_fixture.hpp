#pragma once

// Test-only: a staging fixture over a private tree under /var/lib (exec
// allowed, no link on the way), stand-in Manager executables in signed
// archives, and a recording form of the self-test run.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/symlinks.hpp"
#include "base/io/reader.hpp"
#include "core/managerwire/self_test.hpp"
#include "core/updates/updates_test_support.hpp"
#include "core/updates/verifier_internal.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/stand_in_manager.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::updates::testing {

using zorv::testing::StandInManager;
using zorv::testing::StandInWrite;
using zorv::testing::ZipEntry;
namespace stdfs = std::filesystem;

// Uses lstat, so a link reports its own mode rather than its target's. Only permission and special
// bits are kept, and a path that cannot be stat'ed reads as 0.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::string reportJson(const std::string& version = "1.2.3") {
  managerwire::ManagerSelfTestReport r{.application = "Zorv Runtime Manager",
                                       .features = {"software-update-v1", "software-boot-recovery-v1"},
                                       .managerProtocol = 1,
                                       .plcContacted = false,
                                       .projectFeatures = {"x"},
                                       .servicesStarted = false,
                                       .stateSchema = 1,
                                       .version = version};
  return json::encode(r);
}

// A release on disk: its archive, the stand-in executable in it, and the
// release as Verify returned it.
struct Built {
  std::string archive;
  std::string executable;
  Release release;
};

// What the recording run form saw.
struct Recorded {
  // Optional because the context may carry no deadline; together with at it gives the time the run
  // had left when it began.
  std::optional<Context::TimePoint> deadline;
  std::chrono::steady_clock::time_point at;
  process::Command command;
  // Taken before the process starts, so these show the temporaries staging holds while the
  // self-test runs.
  std::vector<std::string> cacheDuringRun;
  std::vector<std::string> releasesDuringRun;
};

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    for (const char* d : {"cache", "releases", "records"}) ASSERT_EQ(::mkdir((tree / d).c_str(), 0755), 0);
    paths.Cache = tree / "cache";
    paths.Releases = tree / "releases";
    // Staging runs the executable it extracted, and a retained directory
    // reached through a link is refused: the tree must allow both.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.path().c_str(), &vfs), 0);
    // Staging executes the file it extracted under this tree, so a noexec mount would fail every
    // successful case.
    ASSERT_EQ(vfs.f_flag & ST_NOEXEC, 0u)
        << tree.path() << " is on a noexec mount: staging cannot run its self-test";
    auto resolved = fs::resolveLinks(tree.path());
    ASSERT_TRUE(resolved && *resolved == tree.path()) << tree.path() << " is reached through a link";
  }

  // Logs each run to runs.log, whose line count runs() reports.
  StandInManager goodManager() const {
    StandInManager m;
    m.writes = {{.fd = 1, .text = reportJson()}};
    m.logPath = tree / "runs.log";
    return m;
  }

  std::vector<ZipEntry> membersWith(const std::string& script, std::vector<ZipEntry> extra = {}) const {
    std::vector<ZipEntry> members = {
        {.name = std::string(kManagerExecutable), .content = script, .attributes = 0100755u << 16}};
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
  }

  // Each call makes a new Manager, but recorded and progress live on the fixture and keep
  // accumulating across every Manager a test makes.
  Manager verifier(Source source = managerSource()) {
    Manager m = New(nullptr, std::move(source), paths);
    Manager::Internal::setRun(
        m, [this](const Context& ctx, const process::Command& cmd, const process::RunOptions& opts) {
          Recorded r{.deadline = ctx.deadline(),
                     .at = std::chrono::steady_clock::now(),
                     .command = cmd,
                     .cacheDuringRun = listing(paths.Cache),
                     .releasesDuringRun = listing(paths.Releases)};
          recorded.push_back(std::move(r));
          if (duringRun) duringRun();
          // The real run gets the same context, so the stage's own deadline or cancellation still
          // bounds the process.
          return process::run(ctx, cmd, opts);
        });
    m.Progress = [this](const Progress& p) { progress.push_back(p); };
    return m;
  }

  Built build(const StandInManager& stand, std::vector<ZipEntry> extra = {},
              std::function<void(Release&)> mutate = {}, Source source = managerSource()) {
    Built b;
    b.executable = zorv::testing::standInManagerScript(stand);
    b.archive = zorv::testing::pythonZip(membersWith(b.executable, std::move(extra)));
    return sign(b, std::move(mutate), std::move(source));
  }

  // Signs a release of the archive and executable b holds, changed by mutate.
  Built sign(Built b, std::function<void(Release&)> mutate = {}, Source source = managerSource()) {
    Release r = managerRelease(b.archive, b.executable);
    if (mutate) mutate(r);
    // On a refused release the test fails here and b.release keeps its default value.
    auto verified = verifier(std::move(source)).Verify(envelopeOf(r));
    EXPECT_TRUE(verified) << verified.error().text();
    if (verified) b.release = *verified;
    return b;
  }

  Result<StagedRelease> stage(const Built& b, const Context& ctx = Context::background()) {
    return stageBytes(b.archive, b.release, ctx);
  }

  Result<StagedRelease> stageBytes(const std::string& archive, const Release& release,
                                   const Context& ctx = Context::background(),
                                   Source source = managerSource()) {
    io::BytesReader in(archive);
    return verifier(std::move(source)).StageReader(ctx, in, release);
  }

  // The final name is the version, a dash and the first 8 bytes of the archive's SHA-256 as 16 hex
  // digits, e.g. "1.2.3-" followed by 16 hex characters.
  std::string finalOf(const Built& b) const {
    auto d = crypto::sha256(std::string_view(b.archive));
    return paths.Releases + "/" + b.release.info.version + "-" +
           encoding::hexEncode(std::span<const std::uint8_t>(d.data(), 8));
  }

  // Every entry beneath dir with its type and mode, in order.
  static std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form yields an empty list for a missing directory instead of throwing.
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string p = it->path().string();
      char buf[16];
      std::snprintf(buf, sizeof buf, " %o", static_cast<unsigned>(modeOf(p)));
      // Paths are relative to dir, so entries look like "/lib dir 700"; the mode comes from lstat
      // and is written in octal.
      out.push_back(p.substr(dir.size()) +
                    (it->is_symlink()     ? " link"
                     : it->is_directory() ? " dir"
                                          : "") +
                    buf);
    }
    // Sorting makes the list independent of directory iteration order, so snapshots compare as
    // equal.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Cache entries first, then Releases entries; both are relative paths, so tests compare the
  // result only against another both().
  std::vector<std::string> both() const {
    auto a = listing(paths.Cache);
    auto b = listing(paths.Releases);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::size_t runs() const {
    std::string log = fs::testing::slurp(tree / "runs.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Placed under /var/lib, where SetUp requires exec to be allowed and the path to be reached
  // without a link.
  fs::testing::TestTree tree{"/var/lib"};
  platform::Paths paths;
  std::vector<Recorded> recorded;
  std::vector<Progress> progress;
  // Runs inside the run hook after the snapshots are taken and before the process starts.
  std::function<void()> duringRun;
};

// An empty string means success, which lets the case tables use "" as the expected outcome of a
// stage that works.
inline std::string errorOf(const Result<StagedRelease>& r) { return r ? std::string() : r.error().text(); }

}  // namespace zorv::updates::testing
