/*
 * Tests of the installer's provisioning steps: root-owned and user-owned directories, write-once
 * files from bytes or from an open file, tool runs and account lookups. Most tests build a
 * TestTree, call one function, then check mode, owner, contents and error text, using lstat so a
 * link is seen as itself. stepsOf records each durable filesystem step under a prefix.
 * runCrashTable stops or fails the call at each recorded step in turn, then runs check, which
 * expects the destination to be absent or whole and a second call to complete it. The tree hook is
 * reset to null right after the call it targets, so later code runs unhooked.
 */
#include "runtime/manager/provisioning/provision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault.hpp"
#include "base/fs/tree.hpp"
#include "base/process/users.hpp"
#include "runtime/manager/provisioning/provision_request.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace fault = fs::fault;
using fs::testing::slurp;
using fs::testing::TestTree;

// A small document of a record type, as the installer writes its JSON.
MySQLProvision sampleDocument() { return {.runtimeUrl = "mysql://a@h/d", .adminUrl = "mysql://b@h/d"}; }

// Truncates any earlier file, then sets mode with chmod so the umask never changes the result.
// Returns path so a call can nest inside a setup, as with the source and the tool scripts.
std::string writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(UserDirectoryTest, CreatesOrAcceptsOnlyPrivateDirectories) {
  TestTree t;
  const std::string kRequired = "private enrolled user directory required: ";
  const std::string fresh = t / "fresh";
  // A missing directory is created with mode 0700 and the given uid and gid, checked below without
  // following links.
  ASSERT_TRUE(userDirectory(fresh, 65534, 65533));
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65533U);
  EXPECT_TRUE(userDirectory(fresh, 65534, 0)) << "the group of an existing directory is not checked";

  // Four refusals are planted: a directory with group bits (0750), a directory left with the test
  // process's owner, a regular file, and a symlink to the accepted directory.
  ASSERT_EQ(::mkdir((t / "group").c_str(), 0750), 0);
  ASSERT_EQ(::chown((t / "group").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir((t / "foreign").c_str(), 0700), 0);
  writeFile(t / "file", "x", 0600);
  ASSERT_EQ(::symlink("fresh", (t / "link").c_str()), 0);
  // The requested uid and gid match the chown of group, so its refusal comes from its 0750 mode
  // alone. Each case gets the same message naming the path.
  for (const char* rel : {"group", "foreign", "file", "link"}) {
    auto s = userDirectory(t / rel, 65534, 65534);
    EXPECT_EQ(s ? "" : s.error().text(), kRequired + (t / rel)) << rel;
  }
  ASSERT_EQ(::lstat((t / "group").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750U) << "an existing directory is not repaired";

  // A missing parent is not made: the mkdir error is returned as is, unlike rootDirectory, which
  // makes ancestors.
  auto s = userDirectory(t / "missing/child", 65534, 65534);
  EXPECT_EQ(s ? "" : s.error().text(), "mkdir " + (t / "missing/child") + ": no such file or directory");
}

// The backend account can write the parent: it swaps the new directory for
// a link to a file of root's between the create and the change of owner.
TEST(UserDirectoryTest, ADirectorySwappedForALinkNeverPassesRootsOwnership) {
  TestTree t;
  const std::string victim = t / "victim";
  writeFile(victim, "root's", 0600);
  ASSERT_EQ(::mkdir((t / "data").c_str(), 0700), 0);
  ASSERT_EQ(::chown((t / "data").c_str(), 65534, 65534), 0);
  const std::string made = t / "data/requests";
  std::string created;
  // Fires once the directory exists and before its owner changes. It replaces that directory with
  // a symlink to the root-owned victim, the race described above.
  fs::setTreeHook([&](fs::TreeStep step, const std::string& path) {
    if (step != fs::TreeStep::directoryCreated) return;
    created = path;
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  });
  Status s = userDirectory(made, 65534, 65534);
  fs::setTreeHook(nullptr);
  // The directory is created under a temporary .zorv-install- name in the parent, not at made
  // itself, and the error names that temporary.
  EXPECT_TRUE(created.starts_with(t / "data/.zorv-install-")) << created;
  EXPECT_EQ(s ? "" : s.error().text(), "directory replaced while it was created: " + created);
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::is_empty(t / "data")) << "the planted link is removed as itself";
  struct stat st {};
  // stat follows the link: the victim keeps uid 0, gid 0 and mode 0600, so no chown or chmod
  // reached it.
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_gid, 0U);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

// Sets the process umask for one scope and restores the earlier mask on destruction. Copying is
// deleted so the restore runs once.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// Empty text on success, so one EXPECT_EQ checks both the outcome and the message.
std::string errorOf(const Status& s) { return s ? "" : s.error().text(); }

// Permission and special bits of path itself. A failed lstat fails the test and yields the bits of
// a zeroed stat, 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Full paths of entries in dir named with the .zorv-install- temporary prefix. Tests expect none
// once a call has returned.
std::vector<std::string> installLeftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zorv-install-")) names.push_back(e.path());
  }
  return names;
}

TEST(RootDirectoryTest, MakesAndChecksEveryMissingAncestor) {
  TestTree t("/var/lib");
  // The same calls run under a closed (0077) and an open (0000) umask. Created ancestors must come
  // out 0755 and the leaf the requested mode either way.
  for (mode_t mask : {0077, 0000}) {
    Umask umask(mask);
    const std::string top = t / ("umask-" + std::to_string(mask));
    ASSERT_TRUE(rootDirectory(top + "/a/b", 0700));
    EXPECT_EQ(modeOf(top), 0755U);
    EXPECT_EQ(modeOf(top + "/a"), 0755U);
    EXPECT_EQ(modeOf(top + "/a/b"), 0700U);
    EXPECT_TRUE(rootDirectory(top + "/a/b", 0755)) << "an existing directory is accepted as it is";
    EXPECT_EQ(modeOf(top + "/a/b"), 0700U);
  }

  // chmod after mkdir sets 0775 past the umask, making shared group-writable. Its refusal text
  // comes from checkTrustedPath, so it is taken from there rather than spelled out.
  ASSERT_EQ(::mkdir((t / "shared").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((t / "shared").c_str(), 0775), 0);
  writeFile(t / "file", "x", 0644);
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (t / "link").c_str()), 0);
  const std::string untrusted = errorOf(checkTrustedPath(t / "shared", true));
  ASSERT_NE(untrusted, "");
  const std::string canonical = "canonical installer directory required";
  struct Case {
    std::string path;
    std::string want;
  };
  // Non-canonical spellings are refused as such: relative, trailing slash, dot-dot and doubled
  // slash. A path below shared fails on shared. A file or a link met on the way is named itself,
  // e.g. link/below names link.
  const std::vector<Case> cases = {
      {"", canonical},
      {"var/lib", canonical},
      {t / "x/", canonical},
      {t / "x/../y", canonical},
      {t / "x//y", canonical},
      {t / "shared", untrusted},
      {t / "shared/below", untrusted},
      {t / "file", "directory required: " + (t / "file")},
      {t / "link/below", "directory required: " + (t / "link")},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(rootDirectory(c.path, 0755)), c.want) << c.path;
  // Refusals create and change nothing: shared keeps 0775, and no below appears in shared or,
  // through the link, in real.
  EXPECT_EQ(modeOf(t / "shared"), 0775U) << "an existing directory is not repaired";
  EXPECT_FALSE(std::filesystem::exists(t / "shared/below"));
  EXPECT_FALSE(std::filesystem::exists(t / "real/below"));
}

TEST(ProvisionFileTest, WritesOnceAndAcceptsOnlyTheSameBytes) {
  TestTree t("/var/lib");
  // Under both umasks the file gets exactly 0644 and its created top ancestor 0755. A second call
  // with equal bytes succeeds.
  for (mode_t mask : {0077, 0000}) {
    Umask umask(mask);
    const std::string path = t / ("umask-" + std::to_string(mask) + "/etc/unit");
    ASSERT_TRUE(provisionFile(path, "unit text\n", 0644));
    EXPECT_EQ(modeOf(path), 0644U);
    EXPECT_EQ(modeOf(t / ("umask-" + std::to_string(mask))), 0755U);
    EXPECT_EQ(slurp(path), "unit text\n");
    ASSERT_TRUE(provisionFile(path, "unit text\n", 0644)) << "the same bytes again";
  }

  const std::string dir = t / "etc";
  const std::string unexpected = "unexpected protected installer file: ";
  const std::string differs = "existing installer file differs; no overwrite: ";
  // prepare plants what already sits at the path. want is the error prefix, with the path
  // appended, or empty for success. kept is the content that must remain.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string want;
    std::string kept;
  };
  // The empty want of the set-user-id case shows that an extra 04000 bit beside an equal 0644 and
  // equal bytes is accepted. A link is refused even when its target holds the same bytes.
  const std::vector<Case> cases = {
      {"mode 0640 instead of 0644", [](const std::string& p) { writeFile(p, "text", 0640); }, unexpected,
       "text"},
      {"set-user-id beside the nine bits", [](const std::string& p) { writeFile(p, "text", 04644); }, "",
       "text"},
      {"one byte changed", [](const std::string& p) { writeFile(p, "texT", 0644); }, differs, "texT"},
      {"longer", [](const std::string& p) { writeFile(p, "text and more", 0644); }, differs, "text and more"},
      {"shorter", [](const std::string& p) { writeFile(p, "tex", 0644); }, differs, "tex"},
      {"owned by another account",
       [](const std::string& p) {
         writeFile(p, "text", 0644);
         ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0);
       },
       unexpected, "text"},
      {"a link to the same bytes",
       [&](const std::string& p) {
         writeFile(dir + "/target", "text", 0644);
         ASSERT_EQ(::symlink((dir + "/target").c_str(), p.c_str()), 0);
       },
       unexpected, "text"},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0644), 0); }, unexpected, ""},
  };
  std::filesystem::create_directories(dir);
  // Each case starts from a removed path. After the call, succeeded or refused, no temporary may
  // remain in dir.
  for (const auto& c : cases) {
    const std::string path = dir + "/file";
    std::filesystem::remove_all(path);
    c.prepare(path);
    EXPECT_EQ(errorOf(provisionFile(path, "text", 0644)), c.want.empty() ? "" : c.want + path) << c.name;
    EXPECT_EQ(slurp(path), c.kept) << c.name;
    EXPECT_EQ(installLeftovers(dir), std::vector<std::string>{}) << c.name;
  }
  // A regular file as a parent component fails with directory required, naming that file.
  writeFile(t / "plain", "", 0644);
  EXPECT_EQ(errorOf(provisionFile(t / "plain/x", "text", 0644)), "directory required: " + (t / "plain"));
}

TEST(ProvisionFileTest, FlushesTheFileBeforeItsNameAppears) {
  TestTree t("/var/lib");
  ASSERT_TRUE(rootDirectory(t / "etc", 0755));
  const std::string path = t / "etc/private.json";
  // etc already exists, so exactly four steps are recorded: write the temporary, flush it, rename
  // it to path, then flush the directory. The name appears only after its bytes are flushed.
  auto steps = fs::testing::stepsOf({.prefix = t.path()},
                                    [&] { ASSERT_TRUE(provisionJSON(path, sampleDocument(), 0600)); });
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(steps->size(), 4U);
  const std::string temp = (*steps)[0].path;
  EXPECT_TRUE(temp.starts_with(t / "etc/.zorv-install-")) << temp;
  EXPECT_EQ((*steps)[0].step, fault::Step::write);
  EXPECT_EQ((*steps)[1].step, fault::Step::flush);
  EXPECT_EQ((*steps)[1].path, temp);
  EXPECT_EQ((*steps)[2].step, fault::Step::rename);
  EXPECT_EQ((*steps)[2].other, path);
  EXPECT_EQ((*steps)[3].step, fault::Step::dirFlush);
  EXPECT_EQ((*steps)[3].path, t / "etc");
  // The file holds json::encode with true as its second argument, plus a trailing line feed, in
  // mode 0600.
  EXPECT_EQ(slurp(path), json::encode(sampleDocument(), true) + "\n");
  EXPECT_EQ(modeOf(path), 0600U);
}

// After a stop or a failure at any durable step the destination is absent
// or whole, and the next call completes it.
TEST(ProvisionFileTest, AStopAtAnyStepLeavesTheFileAbsentOrWhole) {
  TestTree t("/var/lib");
  const std::string path = t / "opt/releases/r/zorv-runtime-manager";
  // 256 KiB of x, so any partial file shows as a difference from the whole.
  const std::string bytes(256 * 1024, 'x');
  // exit ends the process at a step; fail makes that step return an error. Both must leave the
  // same guarantees.
  for (fault::Action action : {fault::Action::exit, fault::Action::fail}) {
    fs::testing::CrashTable table;
    table.action = action;
    table.prefix = t.path();
    // opt is removed before each run, so all three ancestors are made again and their steps are
    // counted every time.
    table.prepare = [&] { std::filesystem::remove_all(t / "opt"); };
    table.operation = [&] { return provisionFile(path, bytes, 0755); };
    // recover does nothing: the next provisionFile in check must finish the job on its own.
    table.recover = [](const fs::testing::CrashRun&) { return ok(); };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      if (std::filesystem::exists(path)) {
        EXPECT_EQ(slurp(path), bytes);
        EXPECT_EQ(modeOf(path), 0755U);
      }
      // Leftover temporaries are checked only in fail runs.
      if (action == fault::Action::fail && std::filesystem::exists(t / "opt/releases/r")) {
        EXPECT_EQ(installLeftovers(t / "opt/releases/r"), std::vector<std::string>{});
      }
      EXPECT_EQ(errorOf(provisionFile(path, bytes, 0755)), "");
      EXPECT_EQ(slurp(path), bytes);
    };
    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
    // Seven is three directory creations (opt, releases, r) plus the four file steps.
    EXPECT_GE(steps->size(), 7U) << "three directories, the write, its flush, the rename, the flush";
  }
}

// Bytes that differ from piece to piece, so a piece written twice, skipped
// or out of order shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (i*131 + i/4099) mod 251. Byte 1 is 131. Byte 4099 is 81 instead of the 80 that
  // i*131 alone gives, so the pattern shifts every 4099 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
  return bytes;
}

TEST(ProvisionFileFromTest, CopiesAFileOfSeveralPiecesAndComparesAnExistingOneWhole) {
  TestTree t("/var/lib");
  // (5<<19)+3 is 2621443 bytes: two and a half mebibytes plus three, well under the 8 MiB limit
  // passed below.
  const std::string bytes = patterned((5u << 19) + 3);
  const std::string source = writeFile(t / "source", bytes, 0600);
  // The source belongs to another account, yet the copy must come out owned by uid 0 and gid 0
  // with mode 0755.
  ASSERT_EQ(::chown(source.c_str(), 65534, 65534), 0);
  const fs::File in = *fs::open(source, O_RDONLY | O_CLOEXEC);
  const Error refused = Error::msg("refused");
  const std::string path = t / "opt/code/zorv-runtime-manager";
  ASSERT_EQ(errorOf(provisionFileFrom(path, in, 8u << 20, 0755, refused)), "");
  EXPECT_EQ(slurp(path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_gid, 0U);
  // The same descriptor is passed again, and the existing copy must compare equal.
  EXPECT_EQ(errorOf(provisionFileFrom(path, in, 8u << 20, 0755, refused)), "") << "the same bytes again";

  const std::string differs = "existing installer file differs; no overwrite: " + path;
  std::string lastChanged = bytes;
  lastChanged.back() ^= 1;
  // Three near misses: the last byte flipped, one byte extra, one byte short. Each is refused and
  // left in place, so the comparison covers the whole file, its end included.
  for (const std::string& held : {lastChanged, bytes + "x", bytes.substr(0, bytes.size() - 1)}) {
    writeFile(path, held, 0755);
    EXPECT_EQ(errorOf(provisionFileFrom(path, in, 8u << 20, 0755, refused)), differs) << held.size();
    EXPECT_EQ(slurp(path), held);
  }
}

// A source out of bounds, also one that grows beyond them while its first
// pieces are written, places nothing.
TEST(ProvisionFileFromTest, ASourceOutOfBoundsIsRefusedAndNothingIsPlaced) {
  TestTree t("/var/lib");
  // 2 MiB plus 10 bytes, i.e. 2097162.
  const std::uint64_t limit = (2u << 20) + 10;
  const std::string dir = t / "opt/code";
  ASSERT_TRUE(rootDirectory(dir, 0755));
  const std::string path = dir + "/zorv-runtime-manager";
  struct Case {
    std::string name;
    std::string content;
    bool growsDuringTheCopy = false;
  };
  // An empty source is refused like an oversized one, with the caller's error as given.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte over", std::string(limit + 1, 'x')},
      {"at the limit, then one byte more", std::string(limit, 'x'), true},
  };
  for (const Case& c : cases) {
    const std::string source = writeFile(t / "source", c.content, 0755);
    const fs::File in = *fs::open(source, O_RDONLY | O_CLOEXEC);
    Status copied = ok();
    auto steps = fs::testing::stepsOf(
        {.prefix = dir,
         .afterStep =
             [&](std::uint64_t n) {
               // After the first recorded step the source gains one byte, so a file exactly at the
               // limit when the copy starts ends one byte over.
               if (c.growsDuringTheCopy && n == 1) std::ofstream(source, std::ios::app) << 'x';
             }},
        [&] { copied = provisionFileFrom(path, in, limit, 0755, Error::msg("refused")); });
    ASSERT_TRUE(steps) << steps.error().text();
    // Every case returns the caller's error itself and leaves neither the path nor a temporary.
    EXPECT_EQ(errorOf(copied), "refused") << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    EXPECT_EQ(installLeftovers(dir), std::vector<std::string>{}) << c.name;
  }
  // A directory descriptor is refused with the same error.
  const fs::File directory = *fs::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(errorOf(provisionFileFrom(path, directory, limit, 0755, Error::msg("refused"))), "refused");
}

TEST(UserDirectoryTest, AStopAtAnyStepLeavesTheDirectoryAbsentOrOwned) {
  TestTree t("/var/lib");
  const std::string parent = t / "project";
  const std::string path = parent + "/home";
  for (fault::Action action : {fault::Action::exit, fault::Action::fail}) {
    fs::testing::CrashTable table;
    table.action = action;
    table.prefix = t.path();
    // parent is made again with 0755 before each run, so only the user directory's own steps are
    // counted.
    table.prepare = [&] {
      std::filesystem::remove_all(parent);
      ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    };
    table.operation = [&] { return userDirectory(path, 65534, 65533); };
    table.recover = [](const fs::testing::CrashRun&) { return ok(); };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      struct stat st {};
      // If the directory exists after a stop, it already has its final uid, gid and mode 0700.
      if (::lstat(path.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, 65534U);
        EXPECT_EQ(st.st_gid, 65533U);
        EXPECT_EQ(st.st_mode & 07777, 0700U);
      }
      if (action == fault::Action::fail) {
        EXPECT_EQ(installLeftovers(parent), std::vector<std::string>{});
      }
      // A second call must succeed whether the directory is absent or already complete.
      EXPECT_EQ(errorOf(userDirectory(path, 65534, 65533)), "");
    };
    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_GE(steps->size(), 3U);
  }
}

// A recording tool: its arguments, environment and input as JSON.
constexpr const char* kRecorder = R"PY(#!/usr/bin/python3
import json, os, sys
record = {"args": sys.argv[1:], "env": dict(os.environ), "input": sys.stdin.read()}
open(os.path.join(os.path.dirname(sys.argv[0]), "record.json"), "w").write(json.dumps(record, sort_keys=True))
)PY";

TEST(ProvisionCommandTest, RunsTheToolWithExactlyItsArgumentsAndEnvironment) {
  TestTree t("/var/lib");
  const std::string tool = writeFile(t / "useradd", kRecorder, 0755);
  // A variable set in the test's environment must not reach the tool: the recorded env holds only
  // LANG and PATH.
  setenv("ZORV_PROVISION_TEST_LEAK", "1", 1);
  // One argument with a space and an empty one must arrive unsplit and not dropped.
  Status s = provisionCommand(Context::background(), tool, {"--system", "two words", ""});
  unsetenv("ZORV_PROVISION_TEST_LEAK");
  ASSERT_TRUE(s) << s.error().text();
  // The script writes record.json beside itself in the tree. The recorded input is empty, so the
  // tool reads nothing on stdin.
  EXPECT_EQ(slurp(t / "record.json"), R"({"args": ["--system", "two words", ""], "env": {"LANG": "C.UTF-8", )"
                                      R"("PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, "input": ""})");
}

TEST(ProvisionCommandTest, AFailureCarriesTheRunErrorAndTheOutputsTail) {
  TestTree t("/var/lib");
  // A mebibyte on both streams, the last lines telling why.
  const std::string tool = writeFile(t / "visudo",
                                     "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' x\n"
                                     "head -c 1048576 /dev/zero | tr '\\0' y >&2\n"
                                     "echo 'parse error in policy' >&2\nexit 3\n",
                                     0755);
  Status s = provisionCommand(Context::background(), tool, {"-c"});
  ASSERT_FALSE(s);
  // The message carries the last kProvisionOutputTail bytes of output: the 22 bytes of the error
  // line and the y bytes before it. All earlier output, the x bytes included, is cut off.
  const std::string tail = std::string(kProvisionOutputTail - 22, 'y') + "parse error in policy\n";
  EXPECT_EQ(s.error().text(), "visudo failed: exit status 3: " + tail);
  // The cause holds the run error alone, without the tail.
  ASSERT_TRUE(s.error().cause().has_value());
  EXPECT_EQ(s.error().cause()->text(), "exit status 3");

  // The caller ends the run once the tool has printed, however slow the
  // host: a sleeper killed before it printed would leave no tail to carry.
  const std::string printed = t / "printed";
  const std::string sleeper = writeFile(
      t / "systemd-tmpfiles", "#!/bin/sh\necho started\n: > " + printed + "\nexec sleep 30\n", 0755);
  // The caller ends this context once printed exists. held and at then show that the end came and
  // that the call returned within five seconds of it.
  auto [ended, end] = Context::background().withCancel();
  zorv::testing::CancelWhen caller(end, [&] { return std::filesystem::exists(printed); });
  Status killed = provisionCommand(ended, sleeper, {"--create"});
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(caller.held());
  EXPECT_LT(returned - caller.at(), std::chrono::seconds(5));
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().text().starts_with("systemd-tmpfiles failed: ")) << killed.error().text();
  EXPECT_TRUE(killed.error().text().ends_with(": started\n")) << killed.error().text();
  bool canceled = false;
  // Walks the whole cause chain, since the cancellation may sit below the run error.
  for (std::optional<Error> e = killed.error(); e; e = e->cause()) {
    canceled = canceled || e->text() == "context canceled";
  }
  EXPECT_TRUE(canceled) << "the context's end is in the chain: " << killed.error().text();
}

TEST(ProvisionAccountTest, TellsAnUnknownAccountFromAFailedLookup) {
  TestTree t("/var/lib");
  writeFile(t / "passwd",
            "root:x:0:0:root:/root:/bin/bash\n"
            "ops:x:1000:1001:Operator:/home/ops:/bin/bash\n",
            0644);
  // Users reads accounts from the given passwd file. The ops entry yields its home, uid and gid.
  const process::Users users{.passwdFile = t / "passwd"};
  auto ops = provisionAccount(users, "ops");
  ASSERT_TRUE(ops) << ops.error().text();
  EXPECT_EQ(*ops, (SystemAccount{.name = "ops", .home = "/home/ops", .uid = 1000, .gid = 1001}));
  auto unknown = provisionAccount(users, "zorv-runtime");
  ASSERT_FALSE(unknown);
  // An absent name gives ErrUnknownAccount. An unreadable passwd file gives a not-found error that
  // is not ErrUnknownAccount, so callers can tell the two apart.
  EXPECT_TRUE(is(unknown.error(), process::ErrUnknownAccount()));
  auto broken = provisionAccount(process::Users{.passwdFile = t / "missing"}, "ops");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(is(broken.error(), process::ErrUnknownAccount()));
  EXPECT_TRUE(broken.error().isNotFound()) << broken.error().text();
}

}  // namespace
}  // namespace zorv::manager
