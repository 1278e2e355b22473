// The bound of the backend's output log and the reserve of the Manager's
// own documents, on a small file system of their own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "runtime/manager/supervision/process_output.hpp"
#include "tests/support/small_fs.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
namespace sfs = std::filesystem;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// These bounds are smaller than OutputBound's defaults, so a few MiB of output passes the 2 MiB
// limit. The tail is 64 KiB, and twice the 512 KiB reserve, 1 MiB, is the free space below which
// the file system counts as running short.
constexpr OutputBound kBound{.limit = 2 * kMiB, .keep = 64 * kKiB, .reserve = 512 * kKiB};

// Numbered lines, so that a tail shows where it was cut.
std::string lines(std::uint64_t bytes) {
  std::string out;
  // The loop can overshoot by part of a line, so resize cuts the text to exactly bytes long; the
  // expected tail is then a plain substring of it.
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + "\n";
  out.resize(bytes);
  return out;
}

void writeAll(int fd, const std::string& data) {
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  // st_blocks counts 512-byte units, so this gives the space the file really occupies rather than
  // its length; a failed stat reads as 0.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

class BackendOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    sfs::create_directories(root);
    small = std::make_unique<zorv::testing::SmallFileSystem>(root, 8);
    // The full-disk cases need a small mountable file system, so without one the test is skipped
    // rather than failed.
    if (!small->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small->why();
    sfs::create_directories(root + "/data");
  }
  void TearDown() override {
    backend.reset();
    small.reset();
  }

  // The log as the supervisor hands it to the backend: appending.
  void openBackendSide() {
    // O_APPEND lets the backend's next writes land at the log's new end after the truncate, with
    // no hole before them.
    backend.reset(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(backend.valid());
  }

  fs::testing::TestTree t{"/run"};
  const std::string root = t / "state";
  const std::string log = root + "/data/backend-output.log";
  const std::string kept = log + ".1";
  const std::string reserve = root + "/data/manager-space.reserve";
  std::unique_ptr<zorv::testing::SmallFileSystem> small;
  UniqueFd backend;
};

TEST_F(BackendOutput, TheCutKeepsTheTailAndTheBackendWritesOnIntoTheSameFile) {
  openBackendSide();
  const std::string printed = lines(3 * kMiB);
  writeAll(backend.get(), printed);
  ASSERT_TRUE(boundBackendOutput(root, kBound));

  EXPECT_EQ(slurp(log), "");
  // Only the last keep bytes survive, in the .1 copy, and the log itself is left empty.
  EXPECT_EQ(slurp(kept), printed.substr(printed.size() - kBound.keep));
  EXPECT_EQ(sfs::status(kept).permissions(), sfs::perms::owner_read | sfs::perms::owner_write);
  // The space is given back, and the backend's own descriptor, appending,
  // starts again at the start of the same file: no hole before its next line.
  writeAll(backend.get(), "after the cut\n");
  EXPECT_EQ(slurp(log), "after the cut\n");
  // The cut frees the log's blocks as well as resetting its length: after one short line the log
  // occupies at most 4 KiB.
  EXPECT_LE(allocated(log), 4 * kKiB);
  // The cut left room for twice the reserve, so boundBackendOutput put the reserve back at its
  // full size.
  EXPECT_EQ(sfs::file_size(reserve), kBound.reserve);
  EXPECT_TRUE(sfs::directory_entry(reserve).is_regular_file());
}

TEST_F(BackendOutput, TheLogIsCutPastItsLimitOrWhenTheFileSystemRunsShort) {
  struct Case {
    const char* name;
    std::uint64_t logBytes;
    bool fillOthers;  // leave less than twice the reserve free
    bool cut;
    // The reserve is only put in place with room for it and as much again,
    // which the cut itself may make.
    bool reserve;
  };
  // In the third case the filler leaves 512 KiB free, which is under twice the reserve, so even a
  // 1 MiB log is cut. The freed space, less the 64 KiB tail copy, then leaves room for the
  // reserve. In the fourth case the log is only keep bytes long, so nothing is cut and the reserve
  // finds no room.
  const std::vector<Case> cases = {
      {"within its limit", kMiB, false, false, true},
      {"past its limit", 2 * kMiB + 1, false, true, true},
      {"within its limit on a file system running short", kMiB, true, true, true},
      {"no longer than its tail on a file system running short", kBound.keep, true, false, false},
  };
  for (const Case& c : cases) {
    // Every case starts with no log, copy, reserve or filler, since any of them left over would
    // change the free space.
    sfs::remove(log);
    sfs::remove(kept);
    sfs::remove(reserve);
    sfs::remove(root + "/data/other");
    openBackendSide();
    writeAll(backend.get(), lines(c.logBytes));
    if (c.fillOthers) {
      // fillWithFile takes all the free space; shrinking the file by the reserve's size then frees
      // about that much again.
      zorv::testing::fillWithFile(root + "/data/other");
      // Room for the tail's copy only.
      sfs::resize_file(root + "/data/other", sfs::file_size(root + "/data/other") - kBound.reserve);
    }
    ASSERT_TRUE(boundBackendOutput(root, kBound)) << c.name;
    EXPECT_EQ(sfs::file_size(log), c.cut ? 0 : c.logBytes) << c.name;
    EXPECT_EQ(sfs::exists(kept), c.cut) << c.name;
    EXPECT_EQ(sfs::exists(reserve), c.reserve) << c.name;
  }
}

TEST_F(BackendOutput, NothingIsOpenedThroughALinkInPlaceOfTheLog) {
  const std::string outside = t / "outside";
  fs::testing::writeFile(outside, lines(3 * kMiB));
  // lstat sees a link rather than a regular file, so the size shortcut is skipped, and the open
  // that accepts only regular files fails with an error other than not-found.
  sfs::create_symlink(outside, log);
  EXPECT_FALSE(boundBackendOutput(root, kBound));
  EXPECT_FALSE(cutBackendOutput(root, kBound.keep));
  EXPECT_EQ(sfs::file_size(outside), 3 * kMiB);
  EXPECT_FALSE(sfs::exists(kept));
}

TEST_F(BackendOutput, ADocumentIsWrittenOnAFullFileSystem) {
  const std::string document = root + "/data/journal.json";
  struct Case {
    const char* name;
    std::function<void()> fill;
    bool written;
  };
  const std::vector<Case> cases = {
      {"filled by the backend's output",
       [&] {
         openBackendSide();
         // In this case the log itself fills the file system, so writeKeepingReserve can free room
         // by cutting it.
         zorv::testing::fillThrough(backend.get());
       },
       true},
      {"filled otherwise, with the reserve in place",
       [&] {
         ASSERT_TRUE(boundBackendOutput(root, kBound));
         ASSERT_TRUE(sfs::exists(reserve));
         zorv::testing::fillWithFile(root + "/data/other");
       },
       true},
      {"filled otherwise, without the reserve", [&] { zorv::testing::fillWithFile(root + "/data/other"); },
       false},
  };
  for (const Case& c : cases) {
    backend.reset();
    for (const std::string& p : {log, kept, reserve, document, root + "/data/other"}) sfs::remove(p);
    c.fill();
    ASSERT_LT(small->available(), 4 * kKiB) << c.name;
    // In the last case there is no log to cut and no reserve to give up, so the write fails with
    // ENOSPC and leaves no document.
    Status st = writeKeepingReserve(root, document, "{\"phase\":\"active\"}", 0600, 1024);
    EXPECT_EQ(static_cast<bool>(st), c.written) << c.name << ": " << (st ? "" : st.error().text());
    if (c.written) {
      EXPECT_EQ(slurp(document), "{\"phase\":\"active\"}\n") << c.name;
    } else {
      EXPECT_EQ(st.error().sysErrno(), ENOSPC) << c.name;
      EXPECT_FALSE(sfs::exists(document)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::manager
