#include "runtime/manager/software/executable_proofs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::writeFile;
using Opened = ExecutableProofs::Opened;

std::string sha256Of(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// A proof is kept only of a file whose status settled before it was read.
void settle() { std::this_thread::sleep_for(fs::kFileSettled + 50ms); }

// Writes new bytes of the same size over the file in place and sets its
// times back to what they were: only the change time tells.
void rewriteKeepingTimes(const std::string& path, std::string_view bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  writeFile(path, bytes, before.st_mode & 07777);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Puts another file with the same size and times in place of path.
void replaceKeepingTimes(const std::string& path, std::string_view bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string other = path + ".other";
  writeFile(other, bytes, before.st_mode & 07777);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  std::filesystem::rename(other, path);
}

class ExecutableProofsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(exe, before, 0755);
    settle();
  }

  Result<std::string> digest(const std::string& path, Opened opened = Opened::withoutLinks) {
    const int follow = opened == Opened::withoutLinks ? O_NOFOLLOW : 0;
    auto file = fs::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow);
    if (!file) return fail(file.error());
    return proofs.digest(Context::background(), *file, Error::msg("bounded"), opened);
  }

  fs::testing::TestTree tree{"/var/lib"};
  const std::string exe = tree / "zorv-runtime-manager";
  const std::string before = std::string(1 << 20, 'a');
  const std::string after = std::string(1 << 20, 'b');
  ExecutableProofs proofs;
};

TEST_F(ExecutableProofsTest, AProvedFileIsReadAgainOnlyOnceItsIdentityChanged) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string bytes;
    bool readAgain;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, before, false},
      {"rewritten in place with its size and times kept", [&] { rewriteKeepingTimes(exe, after); }, after,
       true},
      {"replaced by another file with its size and times", [&] { replaceKeepingTimes(exe, after); }, after,
       true},
      {"its mode changed", [&] { std::filesystem::permissions(exe, std::filesystem::perms(0700)); }, before,
       true},
  };
  for (const Case& c : cases) {
    writeFile(exe, before, 0755);
    settle();
    proofs.forget();
    ASSERT_EQ(digest(exe).value_or(""), sha256Of(before)) << c.name;
    const std::size_t reads = proofs.reads();
    c.change();
    EXPECT_EQ(digest(exe).value_or(""), sha256Of(c.bytes)) << c.name;
    EXPECT_EQ(proofs.reads(), reads + (c.readAgain ? 1 : 0)) << c.name;
  }
}

TEST_F(ExecutableProofsTest, AFileReachedThroughALinkTakesAProofButLeavesNone) {
  const std::string link = tree / "alias";
  std::filesystem::create_symlink(exe, link);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(digest(link, Opened::throughLink).value_or(""), sha256Of(before));
  EXPECT_EQ(proofs.reads(), 2u);
  EXPECT_EQ(digest(exe).value_or(""), sha256Of(before));
  EXPECT_EQ(digest(link, Opened::throughLink).value_or(""), sha256Of(before));
  EXPECT_EQ(proofs.reads(), 3u);
}

// The look takes its time from the system clock, which a test cannot move:
// the change is made recent right before the look instead (a chmod to the
// same mode moves the change time to now), and only the first look has to
// come within the settling time of it. A try whose first look the machine
// stalled past half of that proves nothing either way and is made again.
TEST_F(ExecutableProofsTest, AFileChangedJustBeforeItWasReadLeavesNoProof) {
  writeFile(exe, after, 0755);
  for (int attempt = 0; attempt < 20; ++attempt) {
    proofs.forget();
    const std::size_t reads = proofs.reads();
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    EXPECT_EQ(digest(exe).value_or(""), sha256Of(after));
    if (std::chrono::steady_clock::now() - changed >= fs::kFileSettled / 2) continue;
    // The same file, unchanged since: only a proof kept by the first look
    // would spare the second its read.
    EXPECT_EQ(digest(exe).value_or(""), sha256Of(after));
    EXPECT_EQ(proofs.reads(), reads + 2);
    return;
  }
  GTEST_SKIP() << "the machine stalled every first look: the file may have settled meanwhile";
}

TEST_F(ExecutableProofsTest, WhatTheOperationWroteIsTakenWithoutARead) {
  auto info = fs::lstat(exe);
  ASSERT_TRUE(info) << info.error().text();
  // The digest recorded, not one the file could give: nothing is read.
  const std::string written(64, 'f');
  proofs.wrote(fs::FileIdentity::of(*info), written);
  EXPECT_EQ(digest(exe).value_or(""), written);
  EXPECT_EQ(proofs.reads(), 0u);

  proofs.forget();
  EXPECT_EQ(digest(exe).value_or(""), sha256Of(before));
  EXPECT_EQ(proofs.reads(), 1u);
}

// The operation's own mode change right after its proof: the proof follows
// it, however soon the file is looked at again; a file whose bytes changed
// in between keeps nothing.
TEST_F(ExecutableProofsTest, AProofFollowsTheOperationsOwnModeChangeOnly) {
  struct Case {
    std::string name;
    std::function<void()> between;  // after the proof, before the mode change
    std::string bytes;
    std::size_t reads;  // after the first
  };
  const std::vector<Case> cases = {
      {"nothing else", [] {}, before, 0},
      {"rewritten first", [&] { writeFile(exe, after, 0700); }, after, 1},
  };
  for (const Case& c : cases) {
    writeFile(exe, before, 0700);
    settle();
    proofs.forget();
    ASSERT_EQ(digest(exe).value_or(""), sha256Of(before)) << c.name;
    const std::size_t reads = proofs.reads();
    auto proved = fs::lstat(exe);
    ASSERT_TRUE(proved) << c.name;
    c.between();
    auto file = fs::open(exe, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_TRUE(file) << c.name;
    auto changing = file->stat();
    ASSERT_TRUE(changing) << c.name;
    ASSERT_TRUE(file->chmod(0755)) << c.name;
    auto changed = file->stat();
    ASSERT_TRUE(changed) << c.name;
    proofs.changedMode(fs::FileIdentity::of(*changing), fs::FileIdentity::of(*changed));
    EXPECT_EQ(digest(exe).value_or(""), sha256Of(c.bytes)) << c.name;
    EXPECT_EQ(proofs.reads(), reads + c.reads) << c.name;
  }
}

// The releases an operation verifies under the lock: a proved executable is
// not read again until it changes, and a changed one is never taken for the
// release it was.
TEST(SoftwareRelease, UnderTheLockAProvedExecutableIsReadOnceAndAChangedOneFails) {
  testing::SoftwareInstallation s;
  const testing::SignedManager m = testing::signedManager("0.47.33", "candidate manager");
  struct Case {
    std::string name;
    std::function<void(const std::string& exe)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, ""},
      {"rewritten with its size and times kept",
       [](const std::string& exe) { rewriteKeepingTimes(exe, "candidate managex"); },
       "Manager executable integrity failed"},
      {"replaced with its size and times kept",
       [](const std::string& exe) { replaceKeepingTimes(exe, "candidate managex"); },
       "Manager executable integrity failed"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(s.paths.codeRoot + "/" + m.record.name);
    const std::string exe = s.install(m);
    settle();
    {
      ProofsWhileLocked proved(s.updater);
      ASSERT_NE(s.updater.proofs, nullptr);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(errorText(s.updater.verifyRelease(m.record)), "") << c.name;
      EXPECT_EQ(s.updater.proofs->reads(), 1u) << c.name;
      c.change(exe);
      EXPECT_EQ(errorText(s.updater.verifyRelease(m.record)), c.error) << c.name;
    }
    EXPECT_EQ(s.updater.proofs, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
