// The code root's clean-up once an update or a rollback settled.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_update_fixture.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// The entries of the code root.
std::set<std::string> entries(const std::string& codeRoot) {
  std::set<std::string> out;
  for (const auto& e : sfs::directory_iterator(codeRoot)) out.insert(e.path().filename());
  return out;
}

TEST_F(UpdateLab, FiveUpdatesInARowKeepOnlyTheCurrentAndTheRollbackRelease) {
  const std::vector<std::string> ids = {
      "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f1", "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f2",
      "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f3", "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f4",
      "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5"};
  SoftwareRelease current = s.bootstrap.record;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Upload& next = uploadOf("1." + std::to_string(i) + ".0");
    SCOPED_TRACE(next.release.record.version);
    managerwire::ManagerSoftwareUpdate in = offer(next);
    in.expectedBinarySha256 = current.sha256;
    host->inspections = {healthOf(current)};
    SoftwareAnswer answer = s.updater.Update(Context::background(), ids[i], in);
    ASSERT_TRUE(answer.status) << errorText(answer.status);
    EXPECT_EQ(entries(s.paths.codeRoot), (std::set<std::string>{current.name, next.release.record.name}));
    current = next.release.record;
  }
}

TEST_F(UpdateLab, APruneKeepsEveryReleaseSomethingNames) {
  const SoftwareState state{.formatVersion = 1, .current = s.bootstrap.record};
  const std::string release = "0.9.0-0123456789abcdef";
  const std::string dir = s.paths.codeRoot + "/" + release;
  const std::string exe = dir + "/zorv-runtime-manager";
  const SignedManager other = signedManager("0.47.31", "another release");
  auto installer = [&](std::string phase) {
    provisionReceipt r{.formatVersion = 1,
                       .version = "0.9.0",
                       .binarySha256 = "0123456789abcdef" + std::string(48, '0'),
                       .phase = std::move(phase)};
    fs::testing::writeFile(s.paths.provisionReceipt, json::encode(r, true) + "\n", 0600);
  };
  std::optional<process::Child> running;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool kept;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"the bootstrap receipt",
       [&] {
         softwareBootstrapReceipt r{.formatVersion = 1,
                                    .projectId = s.config.identity.projectId,
                                    .profileId = s.config.identity.profileId,
                                    .digest = std::string(64, 'a'),
                                    .phase = "complete",
                                    .before = {.name = release, .version = "0.9.0", .sha256 = ""},
                                    .candidate = other.record};
         fs::testing::writeFile(bootstrapReceiptPath(s.paths.stateRoot), json::encode(r, true) + "\n", 0600);
       },
       true},
      {"an alias", [&] { sfs::create_symlink(exe, s.paths.commandAlias); }, true},
      {"a running process",
       [&] {
         sfs::copy_file("/usr/bin/sleep", exe, sfs::copy_options::overwrite_existing);
         auto started = process::start({.program = exe, .args = {"30"}, .env = {}, .dir = "/"});
         ASSERT_TRUE(started) << started.error().text();
         running.emplace(std::move(*started));
       },
       true},
      {"an unfinished installation", [&] { installer("account-created"); }, true},
      {"a complete installation", [&] { installer("complete"); }, false},
      {"an unreadable installation receipt",
       [&] { fs::testing::writeFile(s.paths.provisionReceipt, "{", 0600); }, true,
       "unreadable receipt naming Manager releases: " + s.paths.provisionReceipt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f :
         {bootstrapReceiptPath(s.paths.stateRoot), s.paths.provisionReceipt, s.paths.commandAlias}) {
      sfs::remove(f);
    }
    sfs::create_directories(dir);
    fs::testing::writeFile(exe, "release", 0755);
    // Neither a staging workspace nor anything that is no directory is
    // a release.
    sfs::create_directories(s.paths.codeRoot + "/.new-0123");
    fs::testing::writeFile(s.paths.codeRoot + "/0.8.0-file", "x", 0600);
    c.arrange();
    EXPECT_EQ(errorText(pruneSoftwareReleases(s.updater, state)), c.error);
    std::set<std::string> expected = {s.bootstrap.record.name, ".new-0123", "0.8.0-file"};
    if (c.kept) expected.insert(release);
    EXPECT_EQ(entries(s.paths.codeRoot), expected);
    if (running) {
      ASSERT_TRUE(running->signal(SIGKILL));
      auto [ctx, cancel] = Context::background().withTimeout(10s);
      ASSERT_TRUE(running->wait(ctx));
      running.reset();
    }
  }
}

TEST_F(UpdateLab, APruneStoppedAtAnyStepIsFinishedByTheNext) {
  const SoftwareState state{.formatVersion = 1, .current = s.bootstrap.record};
  const std::vector<std::string> unnamed = {"0.9.0-0000000000000001", "0.9.1-0000000000000002"};
  const fs::testing::CrashTable table{
      .action = fs::fault::Action::exit,
      .prefix = s.paths.codeRoot,
      .prepare =
          [&] {
            for (const std::string& name : unnamed) {
              sfs::create_directories(s.paths.codeRoot + "/" + name + "/lib");
              fs::testing::writeFile(s.paths.codeRoot + "/" + name + "/zorv-runtime-manager", name, 0755);
              fs::testing::writeFile(s.paths.codeRoot + "/" + name + "/lib/part", name, 0600);
            }
          },
      .operation = [&] { return pruneSoftwareReleases(s.updater, state); },
      .recover = [&](const fs::testing::CrashRun&) { return pruneSoftwareReleases(s.updater, state); },
      .check =
          [&](const fs::testing::CrashRun& run) {
            SCOPED_TRACE("row " + std::to_string(run.n));
            EXPECT_EQ(entries(s.paths.codeRoot), std::set<std::string>{s.bootstrap.record.name});
          },
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // Each release is renamed aside before anything of it is removed.
  std::vector<std::string> renamed;
  for (const fs::testing::SeenStep& step : *steps) {
    if (step.step == fs::fault::Step::rename) renamed.push_back(sfs::path(step.path).filename());
    if (step.step == fs::fault::Step::unlink) {
      EXPECT_TRUE(sfs::path(step.path)
                      .lexically_relative(s.paths.codeRoot)
                      .string()
                      .starts_with(updates::kSetAsidePrefix))
          << step.path;
    }
  }
  EXPECT_EQ(renamed, unnamed);
}

}  // namespace
}  // namespace zorv::manager::testing
