#include "core/updates/stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io/reader.hpp"
#include "core/managerwire/self_test.hpp"
#include "core/updates/updates_test_support.hpp"
#include "core/updates/verifier_internal.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/stand_in_manager.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::updates {
namespace {

using testing::envelopeOf;
using testing::managerRelease;
using testing::managerSource;
using zorv::testing::StandInManager;
using zorv::testing::StandInWrite;
using zorv::testing::ZipEntry;
namespace stdfs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string reportJson(const std::string& version = "1.2.3") {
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
  std::optional<Context::TimePoint> deadline;
  std::chrono::steady_clock::time_point at;
  process::Command command;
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
  }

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
          return process::run(ctx, cmd, opts);
        });
    m.Progress = [this](const Progress& p) { progress.push_back(p); };
    return m;
  }

  Built build(const StandInManager& stand, std::vector<ZipEntry> extra = {},
              std::function<void(Release&)> mutate = {}) {
    Built b;
    b.executable = zorv::testing::standInManagerScript(stand);
    b.archive = zorv::testing::pythonZip(membersWith(b.executable, std::move(extra)));
    Release r = managerRelease(b.archive, b.executable);
    if (mutate) mutate(r);
    auto verified = verifier().Verify(envelopeOf(r));
    EXPECT_TRUE(verified) << verified.error().text();
    if (verified) b.release = *verified;
    return b;
  }

  Result<StagedRelease> stage(const Built& b, const Context& ctx = Context::background()) {
    io::BytesReader in(b.archive);
    return verifier().StageReader(ctx, in, b.release);
  }

  std::string finalOf(const Built& b) const {
    auto d = crypto::sha256(std::string_view(b.archive));
    return paths.Releases + "/" + b.release.info.version + "-" +
           encoding::hexEncode(std::span<const std::uint8_t>(d.data(), 8));
  }

  // Every entry beneath dir with its type and mode, in order.
  static std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string p = it->path().string();
      char buf[16];
      std::snprintf(buf, sizeof buf, " %o", static_cast<unsigned>(modeOf(p)));
      out.push_back(p.substr(dir.size()) +
                    (it->is_symlink()     ? " link"
                     : it->is_directory() ? " dir"
                                          : "") +
                    buf);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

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

  fs::testing::TestTree tree{"/var/lib"};
  platform::Paths paths;
  std::vector<Recorded> recorded;
  std::vector<Progress> progress;
  std::function<void()> duringRun;
};

TEST_F(Staging, AManagerReleaseStagesWithExactModesUnderAnyUmask) {
  StandInManager stand = goodManager();
  stand.recordDir = tree / "records";
  Built b = build(stand, {{.name = "lib/data/readme.txt", .content = "hello"}});
  mode_t old = ::umask(0);
  auto staged = stage(b);
  ::umask(old);
  ASSERT_TRUE(staged) << staged.error().text();

  const std::string final = finalOf(b);
  EXPECT_EQ(staged->directory, final);
  EXPECT_EQ(staged->executable, final + "/zorv-runtime-manager");
  EXPECT_EQ(staged->release, b.release);
  EXPECT_EQ(fs::testing::slurp(final + "/release.json"), b.release.envelope);
  EXPECT_EQ(fs::testing::slurp(final + "/binary.json"),
            "{\n  \"sha256\": \"" + encoding::hexEncode(crypto::sha256(std::string_view(b.executable))) +
                "\",\n  \"version\": \"1.2.3\"\n}\n");
  const std::vector<std::string> want = {
      " dir 700",
      "/binary.json 600",
      "/lib dir 700",
      "/lib/data dir 700",
      "/lib/data/readme.txt 700",
      "/release.json 600",
      "/zorv-runtime-manager 700",
  };
  EXPECT_EQ(listing(final).size(), want.size() - 1);
  std::vector<std::string> got = listing(final);
  got.insert(got.begin(), " dir " + fmt::format("{:o}", modeOf(final)));
  EXPECT_EQ(got, want);
  // Nothing of the staging is left: no copy, no workspace, no staging name.
  EXPECT_EQ(listing(paths.Cache), std::vector<std::string>{});
  EXPECT_EQ(listing(paths.Releases).size(), want.size());

  // While the self-test ran: the copy, the staging directory and the
  // workspace, each private.
  ASSERT_EQ(recorded.size(), 1u);
  const Recorded& r = recorded[0];
  ASSERT_EQ(r.cacheDuringRun.size(), 2u);
  EXPECT_TRUE(r.cacheDuringRun[0].starts_with("/.download-") && r.cacheDuringRun[0].ends_with(".zip 600"))
      << r.cacheDuringRun[0];
  EXPECT_TRUE(r.cacheDuringRun[1].starts_with("/.manager-self-test-") &&
              r.cacheDuringRun[1].ends_with(" dir 700"))
      << r.cacheDuringRun[1];
  EXPECT_TRUE(r.releasesDuringRun[0].starts_with("/.new-") && r.releasesDuringRun[0].ends_with(" dir 700"))
      << r.releasesDuringRun[0];

  // The run: its deadline is the 20 s limit, its arguments, directory,
  // descriptors and environment exactly these.
  ASSERT_TRUE(r.deadline.has_value());
  EXPECT_LE(*r.deadline - r.at, kSelfTestLimit);
  EXPECT_GT(*r.deadline - r.at, kSelfTestLimit - std::chrono::seconds(5));
  const std::string workspace = r.command.dir;
  EXPECT_EQ(workspace, paths.Cache + r.cacheDuringRun[1].substr(0, r.cacheDuringRun[1].find(' ')));
  EXPECT_EQ(fs::testing::slurp(tree / "records/args"), "self-test\n--data-root\n" + workspace + "\n");
  EXPECT_EQ(fs::testing::slurp(tree / "records/cwd"), workspace + "\n");
  EXPECT_EQ(fs::testing::slurp(tree / "records/fds"), "0 1 2\n");
  EXPECT_EQ(fs::testing::slurp(tree / "records/env"),
            "PATH=/usr/bin:/bin\nLANG=C.UTF-8\nHOME=" + workspace + "\nTMPDIR=" + workspace + "\n");

  // Progress: from 0 of the size, never back, never past it, then verifying.
  ASSERT_GE(progress.size(), 3u);
  const auto size = static_cast<std::int64_t>(b.archive.size());
  EXPECT_EQ(progress.front(), (Progress{.phase = "downloading", .completed = 0, .total = size}));
  EXPECT_EQ(progress.back(), (Progress{.phase = "verifying", .completed = 0, .total = 0}));
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].phase, "downloading");
    EXPECT_GE(progress[i].completed, progress[i - 1].completed);
    EXPECT_LE(progress[i].completed, size);
  }
  EXPECT_EQ(progress[progress.size() - 2].completed, size);
}

}  // namespace
}  // namespace zorv::updates
