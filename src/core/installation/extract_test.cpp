/*
 * Tests of Extract, covering three things. A table of refusals in step order checks the exact
 * error text and that the tree's fingerprint is unchanged. A success run under umask 0 and 077
 * checks every file's content and exact mode. A fault-injection run makes the cleanup after a
 * failed extraction fail too. Archives come from pythonZip, and the table's archives are all made
 * in one python3 run before any case calls Extract.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault.hpp"
#include "core/installation/installation.hpp"
#include "core/installation/installation_test_support.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::installation {
namespace {

using fs::testing::writeFile;
using testing::fingerprint;
using testing::permOf;
using zorv::testing::Bundle;
using zorv::testing::pythonZip;
using zorv::testing::sha256Hex;
using zorv::testing::studioBundle;
using zorv::testing::ZipEntry;

// The three inputs of one Extract call; component and version are always "studio" and "1.2.3"
// here.
struct Call {
  std::string archive;
  std::string pin;
  std::string destination;
};

class ExtractTest : public testing::ReleaseTree {
 public:
  // Shared by every helper; tests that add files to it must also refresh the inventory entry.
  Bundle bundle = studioBundle("1.2.3", "linux-amd64", "#!/bin/sh\necho launcher\n");

  // The archive of the entries at tree/a.zip, pinned.
  Call zipped(const std::vector<ZipEntry>& entries) {
    // The pin is the digest of the exact bytes written, and the paths are always tree/a.zip and
    // tree/new, so each row must remove them before the next.
    std::string bytes = pythonZip(entries);
    return {.archive = writeFile(tree / "a.zip", bytes, 0600),
            .pin = sha256Hex(bytes),
            .destination = tree / "new"};
  }
  // A well-formed archive of the bundle, which the "with" rows then spoil in one respect.
  Call good() { return zipped(bundle.zipEntries()); }
  // The bundle's entries with one more, or with `name` changed.
  std::vector<ZipEntry> plus(ZipEntry e) {
    // Appending one entry leaves the bundle's inventory unchanged, so any refusal comes from the
    // added member.
    auto entries = bundle.zipEntries();
    entries.push_back(std::move(e));
    return entries;
  }
};

struct ExtractCase {
  std::string name;
  std::function<Call(ExtractTest&)> call;
  std::string want;
};

// Each refusal, in step order: nothing is left at the destination, and the
// rest of the tree is as it was.
TEST_F(ExtractTest, RefusesInStepOrder) {
  // Builds a row from the good archive with one change to its call, for refusals that happen
  // before the members are read.
  auto with = [](std::function<void(Call&)> change) {
    return [change](ExtractTest& t) {
      Call c = t.good();
      change(c);
      return c;
    };
  };
  // The archives of the rows below, made in one python3 run before them.
  std::vector<std::vector<ZipEntry>> ahead = {bundle.zipEntries()};
  // Entries are recorded in ahead while the table is built, but zipped only when the row runs,
  // after pythonZipAhead has seen them all.
  auto archiveOf = [&ahead](std::vector<ZipEntry> entries) {
    ahead.push_back(entries);
    return [entries](ExtractTest& t) { return t.zipped(entries); };
  };
  auto member = [&](ZipEntry e) { return archiveOf(plus(std::move(e))); };
  // Pads with empty stored files f<i>, or truncates, to exactly n members; for example, 3 is one
  // under kMinArchiveMembers and 30002 is one over kMaxArchiveMembers.
  auto members = [&](int n) {
    auto entries = bundle.zipEntries();
    for (int i = static_cast<int>(entries.size()); i < n; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .content = "", .deflate = false});
    entries.resize(static_cast<std::size_t>(n));
    return archiveOf(std::move(entries));
  };
  // The bundle's entries changed by edit.
  auto edited = [&](std::function<void(std::vector<ZipEntry>&)> edit) {
    auto entries = bundle.zipEntries();
    edit(entries);
    return archiveOf(std::move(entries));
  };
  // Adds one member with content "x" whose name must be refused by archiveName before anything is
  // created.
  auto unsafe = [&](std::string name) { return member({.name = std::move(name), .content = "x"}); };
  const std::string pinned = "pinned archive and canonical new release required";
  const std::string exists = "installation destination must not exist";
  const std::string ancestors = "regular existing installation ancestors required";
  const std::string bounded = "bounded regular installer archive required";
  const std::string count = "bounded complete installer archive required";
  const std::string bad = "unsafe installer archive member";
  const std::string extracted = "installer archive member could not be extracted: ";
  const std::vector<ExtractCase> cases = {
      {"pin of 63 digits", with([](Call& c) { c.pin.pop_back(); }), pinned},
      {"upper-case pin", with([](Call& c) {
         // Upper-case hex fails the lower-case pin rule, even though the digest value would match.
         c.pin[0] = 'A';
         c.pin[1] = 'B';
       }),
       pinned},
      {"relative destination", with([](Call& c) { c.destination = "new"; }), pinned},
      {"destination with a trailing slash", with([](Call& c) { c.destination = "/a/"; }), pinned},
      {"destination with a dot-dot", with([](Call& c) { c.destination = "/a/../b"; }), pinned},
      {"destination an empty directory, archive a fifo", with([](Call& c) {
         // The existing destination is refused before the archive is opened, so the fifo is never
         // reached and the error is "exists", not "bounded".
         ASSERT_EQ(::mkdir(c.destination.c_str(), 0700), 0);
         ::unlink(c.archive.c_str());
         ASSERT_EQ(::mkfifo(c.archive.c_str(), 0600), 0);
       }),
       exists},
      {"destination a file", with([](Call& c) { writeFile(c.destination, "", 0600); }), exists},
      {"destination a dangling link",
       with([](Call& c) { ASSERT_EQ(::symlink("nowhere", c.destination.c_str()), 0); }), exists},
      {"ancestor a link",
       [](ExtractTest& t) {
         // The link resolves to a real directory; the ancestor check uses lstat, so the link
         // itself is refused.
         Call c = t.good();
         EXPECT_EQ(::mkdir((t.tree / "real").c_str(), 0700), 0);
         EXPECT_EQ(::symlink("real", (t.tree / "link").c_str()), 0);
         c.destination = t.tree / "link/new";
         return c;
       },
       ancestors},
      {"ancestor a file", with([](Call& c) { c.destination = c.archive + "/new"; }), ancestors},
      {"ancestor missing", with([](Call& c) { c.destination += "/missing/new"; }), ancestors},
      {"archive missing", with([](Call& c) { ::unlink(c.archive.c_str()); }),
       "open " + (tree / "a.zip") + ": no such file or directory"},
      {"archive empty", with([](Call& c) { ASSERT_EQ(::truncate(c.archive.c_str(), 0), 0); }), bounded},
      {"archive sparse at 268435457 bytes",
       with([](Call& c) { ASSERT_EQ(::truncate(c.archive.c_str(), 268435457), 0); }), bounded},
      {"archive a directory", with([](Call& c) {
         ::unlink(c.archive.c_str());
         ASSERT_EQ(::mkdir(c.archive.c_str(), 0700), 0);
       }),
       bounded},
      {"archive a fifo", with([](Call& c) {
         ::unlink(c.archive.c_str());
         // The archive is opened without blocking, so a fifo with no writer opens at once and is
         // then refused as not regular.
         ASSERT_EQ(::mkfifo(c.archive.c_str(), 0600), 0);
       }),
       bounded},
      {"one byte changed", with([](Call& c) {
         std::string b = fs::testing::slurp(c.archive);
         // Flipping one bit keeps the size the same, so only the digest comparison can fail.
         b[b.size() / 2] ^= 1;
         writeFile(c.archive, b, 0600);
       }),
       "installer archive integrity failed"},
      {"not a zip",
       [](ExtractTest& t) {
         // The pin matches these bytes, so the refusal comes from the zip reader itself.
         std::string bytes = "not a zip at all";
         return Call{.archive = writeFile(t.tree / "a.zip", bytes, 0600),
                     .pin = sha256Hex(bytes),
                     .destination = t.tree / "new"};
       },
       "zip: not a valid zip file"},
      {"3 members", members(3), count},
      {"30002 members", members(30002), count},
      {"directory entry", unsafe("bin/"), bad},
      {"case twins", unsafe("UI/INDEX.HTML"), bad},
      {"aux.txt", unsafe("aux.txt"), bad},
      {"dir/con", unsafe("dir/con"), bad},
      {"COM1", unsafe("COM1"), bad},
      {"trailing dot", unsafe("x."), bad},
      {"trailing space", unsafe("x "), bad},
      {"colon", unsafe("a:b"), bad},
      {"backslash", unsafe("a\\b"), bad},
      {"dot slash", unsafe("./a"), bad},
      {"dot-dot", unsafe("../a"), bad},
      {"absolute", unsafe("/a"), bad},
      {"double slash", unsafe("a//b"), bad},
      {"zip -y link",
       [](ExtractTest& t) {
         std::vector<zorv::testing::ZipToolFile> files = {
             {"release-inventory.json", t.bundle.inventory(), ""}};
         for (const auto& [name, content] : t.bundle.files) files.push_back({name, content, ""});
         // A symbolic-link entry has type bits that are neither zero nor regular, so the member
         // check refuses it.
         files.push_back({.name = "l", .linkTarget = "ui/index.html"});
         std::string bytes = zorv::testing::zipTool(files);
         return Call{.archive = writeFile(t.tree / "a.zip", bytes, 0600),
                     .pin = sha256Hex(bytes),
                     .destination = t.tree / "new"};
       },
       bad},
      {"unix directory without a slash", member({.name = "d", .attributes = 040755u << 16}), bad},
      {"unix fifo", member({.name = "p", .attributes = 010644u << 16}), bad},
      {"declared 268435457 bytes",
       member({.name = "big", .content = "x", .deflate = false, .declaredSize = 268435457}), bad},
      {"declared sizes crossing 1 GiB", edited([](std::vector<ZipEntry>& entries) {
         // Each declared size equals kMaxMemberBytes and passes alone, but four make exactly 1
         // GiB, and the bundle's own members push the sum past kMaxInstalledBytes.
         for (int i = 0; i < 4; ++i)
           entries.push_back({.name = "big" + std::to_string(i),
                              .content = "x",
                              .deflate = false,
                              .declaredSize = 268435456});
       }),
       "installer archive exceeds installed size bound"},
      {"no inventory",
       edited([](std::vector<ZipEntry>& entries) { entries.front().name = "inventory.json"; }),
       "installer inventory missing"},
      {"upper-case inventory name fails in Verify",
       edited([](std::vector<ZipEntry>& entries) { entries.front().name = "RELEASE-INVENTORY.JSON"; }),
       "bounded regular release inventory required"},
      {"damaged checksum",
       member({.name = "z", .content = "content", .deflate = false, .damageContent = true}), extracted + "z"},
      {"content longer than declared",
       member({.name = "z", .content = "content", .deflate = false, .declaredSize = 3}), extracted + "z"},
      {"content shorter than declared",
       member({.name = "z", .content = "content", .deflate = false, .declaredSize = 9}), extracted + "z"},
      {"encrypted member", member({.name = "z", .content = "content", .deflate = false, .encrypted = true}),
       "zip: unsupported compression algorithm"},
      {"a then a/b", edited([](std::vector<ZipEntry>& entries) {
         // Names are unique, so the member check passes; when "a/b" is extracted, "a" already
         // exists as a file and mkdir's own error is reported.
         entries.push_back({.name = "a", .content = "x"});
         entries.push_back({.name = "a/b", .content = "y"});
       }),
       "mkdirat a: file exists"},
  };
  zorv::testing::pythonZipAhead(ahead);
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup runs before the fingerprint, so the fingerprint comparison judges only what Extract
    // itself leaves behind.
    Call call = c.call(*this);
    std::string before = fingerprint(tree.path());
    Status st = Extract(call.archive, call.pin, call.destination, "studio", "1.2.3");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(fingerprint(tree.path()), before);
    std::error_code ec;
    // Clears the fixed names between rows; the error_code overload ignores names that are absent.
    for (const char* leftover : {"new", "a.zip", "real", "link"})
      std::filesystem::remove_all(tree / leftover, ec);
  }
}

TEST_F(ExtractTest, ExtractsExactModesUnderAnyUmask) {
  bundle.files["ui/assets/app.js"] = "app";
  // Unlike COM1 or aux.txt, these names are not reserved device names and must extract.
  bundle.files["CONx.txt"] = "not a device";
  bundle.files["com10"] = "not a device either";
  auto entries = bundle.zipEntries();
  // A FAT creator and a Unix member without attributes are plain files.
  entries.push_back({.name = "fat.txt", .content = "fat", .creator = 0, .attributes = 0x20});
  entries.push_back({.name = "bare.txt", .content = "bare", .attributes = 0});
  bundle.files["fat.txt"] = "fat";
  bundle.files["bare.txt"] = "bare";
  // Regenerated after fat.txt and bare.txt were added to bundle.files, so the inventory lists them
  // and Verify accepts the release.
  entries.front().content = bundle.inventory();
  // Modes must come out exactly 0700 and 0600 under either umask, which only an explicit chmod
  // after creation guarantees.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Call call = zipped(entries);
    mode_t old = ::umask(mask);
    Status st = Extract(call.archive, call.pin, call.destination, "studio", "1.2.3");
    ::umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    for (const auto& [name, content] : bundle.files) {
      EXPECT_EQ(fs::testing::slurp(call.destination + "/" + name), content) << name;
      EXPECT_EQ(permOf(call.destination + "/" + name), bundle.executables.contains(name) ? 0700u : 0600u)
          << name;
    }
    // The empty suffix is the destination directory itself, which must be 0700 like the
    // directories made for members.
    for (const char* d : {"", "/ui", "/ui/assets"}) EXPECT_EQ(permOf(call.destination + d), 0700u) << d;
    std::filesystem::remove_all(call.destination);
  }
}

// A removal that fails after a failed extraction is reported after the
// cause, and what it could not remove stays.
TEST_F(ExtractTest, JoinsAFailedRemovalToTheCause) {
  // The damaged member fails after earlier files were written, so Extract must remove a non-empty
  // tree.
  Call call = zipped(plus({.name = "z", .content = "content", .deflate = false, .damageContent = true}));
  auto run = [&] { return Extract(call.archive, call.pin, call.destination, "studio", "1.2.3"); };
  // A first run records each file-system step under the destination, which locates the removal's
  // first unlink.
  auto steps = fs::testing::stepsOf({.prefix = call.destination}, [&] { (void)run(); });
  ASSERT_TRUE(steps.has_value()) << steps.error().text();
  std::uint64_t unlink = 0;
  // Step numbers for arm are 1-based, hence i + 1; the loop stops at the first unlink found.
  for (std::size_t i = 0; i < steps->size() && unlink == 0; ++i)
    if ((*steps)[i].step == fs::fault::Step::unlink) unlink = i + 1;
  ASSERT_NE(unlink, 0u);
  // Only that unlink fails, so the error holds the extraction cause, then the removal's, joined by
  // a newline.
  fs::fault::arm({.at = unlink, .action = fs::fault::Action::fail, .prefix = call.destination});
  Status st = run();
  // Disarmed before the assertions, so a failure there cannot leave the fault active for later
  // tests.
  fs::fault::disarm();
  ASSERT_FALSE(st.has_value());
  const std::string cause = "installer archive member could not be extracted: z";
  EXPECT_TRUE(st.error().text().starts_with(cause + "\nremove ")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with("input/output error")) << st.error().text();
}

}  // namespace
}  // namespace zorv::installation
