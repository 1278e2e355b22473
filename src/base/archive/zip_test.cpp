/*
 * Tests ZipArchive on archives built by testing::pythonZip and testing::zipTool. list writes the
 * bytes to a file, opens it through a descriptor, and walks every member, keeping its metadata,
 * its full content and the first error text. The cases check how modes follow the creator system,
 * and that members come in directory order with raw and repeated names. They also check that a
 * link member reads as a symlink whose content is its target, that each refusal is one of our own
 * texts, and that the caller's descriptor is left open.
 */
#include "base/archive/zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::archive {
namespace {

using zorv::testing::ZipEntry;

struct Listed {
  std::vector<ZipMember> members;
  std::vector<std::string> contents;
  std::string error;  // the first error: of the open, a listing or a read
};

// Lists every member and reads each to its end, from a file holding `bytes`.
Listed list(const std::string& bytes) {
  Listed out;
  fs::testing::TestTree tree;
  std::string path = fs::testing::writeFile(tree / "a.zip", bytes, 0600);
  auto f = fs::open(path, O_RDONLY);
  EXPECT_TRUE(f);
  // The path stands as the archive's name in any system error.
  auto za = ZipArchive::open(f->fd(), path);
  if (!za) {
    out.error = za.error().text();
    return out;
  }
  // size() is asked again on each pass. A member that fails to list, open or read stops the walk,
  // so later members are absent from the result.
  for (std::uint64_t i = 0; i < za->size(); ++i) {
    auto m = za->member(i);
    if (!m) {
      out.error = m.error().text();
      return out;
    }
    out.members.push_back(*m);
    auto r = za->openMember(i);
    if (!r) {
      out.error = r.error().text();
      return out;
    }
    // The 1 MiB limit is above the largest member in these tests, 100000 bytes. A checksum error
    // shows up here, when the read reaches the member's end.
    auto all = io::readAll(**r, 1 << 20);
    if (!all) {
      out.error = all.error().text();
      return out;
    }
    out.contents.emplace_back(all->begin(), all->end());
  }
  return out;
}

TEST(ZipArchive, ModesFollowTheCreatorSystem) {
  struct Case {
    std::string what;
    ZipEntry entry;
    mode_t mode;
  };
  // In "NTFS read-only", 0x01 clears 0222 from 0666, leaving 0444. In "unix with DOS bits only",
  // 0x10 >> 16 is 0. In "FAT with high bits", the low byte has neither bit set, so the mode is the
  // plain file 0666.
  const std::vector<Case> cases = {
      {"unix file", {.name = "bin/x", .creator = 3, .attributes = 0100755u << 16}, 0100755},
      {"unix link", {.name = "l", .content = "x", .creator = 3, .attributes = 0120777u << 16}, 0120777},
      {"unix directory bits", {.name = "d", .creator = 3, .attributes = 040700u << 16}, 040700},
      {"macOS file", {.name = "m", .creator = 19, .attributes = 0100600u << 16}, 0100600},
      // The DOS byte means nothing to a Unix creator.
      {"unix with DOS bits only", {.name = "plain", .creator = 3, .attributes = 0x10}, 0},
      {"FAT file", {.name = "f", .creator = 0, .attributes = 0x20}, 0666},
      {"FAT directory bit", {.name = "fd", .creator = 0, .attributes = 0x10}, 040777},
      {"NTFS read-only", {.name = "n", .creator = 11, .attributes = 0x01}, 0444},
      {"VFAT directory bit", {.name = "v", .creator = 14, .attributes = 0x10}, 040777},
      // Only the DOS byte counts for these creators: a Unix mode above it is
      // not read.
      {"FAT with high bits", {.name = "fh", .creator = 0, .attributes = 0120777u << 16}, 0666},
      {"other creator", {.name = "o", .creator = 10, .attributes = 0100755u << 16}, 0},
      {"trailing slash", {.name = "s/", .creator = 3, .attributes = 0100644u << 16}, 040644},
  };
  for (const Case& c : cases) {
    Listed l = list(testing::pythonZip({c.entry}));
    ASSERT_EQ(l.error, "") << c.what;
    ASSERT_EQ(l.members.size(), 1u) << c.what;
    // The mode is streamed in octal on failure, so the type and permission bits can be read at a
    // glance.
    EXPECT_EQ(l.members[0].mode, c.mode) << c.what << ": " << std::oct << l.members[0].mode;
    EXPECT_EQ(l.members[0].name, c.entry.name) << c.what;
  }
}

TEST(ZipArchive, MembersInDirectoryOrderWithRawNamesAndContent) {
  const std::string big(100000, 'z');
  // The first member is stored and the rest are deflated. The repeated "b" must show up twice, and
  // the bytes 0xff 0xfe, which are not valid UTF-8, must come back unchanged.
  Listed l = list(testing::pythonZip({{.name = "b", .content = "stored", .deflate = false},
                                      {.name = "a/\xff\xfe", .content = big},
                                      {.name = "b", .content = "again"},
                                      {.name = "empty", .content = ""}}));
  ASSERT_EQ(l.error, "");
  ASSERT_EQ(l.members.size(), 4u);
  const std::vector<std::string> names = {"b", "a/\xff\xfe", "b", "empty"};
  const std::vector<std::string> contents = {"stored", big, "again", ""};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(l.members[i].name, names[i]) << i;
    EXPECT_EQ(l.members[i].size, contents[i].size()) << i;
    EXPECT_EQ(l.contents[i], contents[i]) << i;
  }
}

TEST(ZipArchive, ZipToolLinksAndFiles) {
  Listed l = list(
      testing::zipTool({{.name = "run", .content = "#!/bin/sh\n"}, {.name = "ln", .linkTarget = "run"}}));
  ASSERT_EQ(l.error, "");
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_TRUE(S_ISREG(l.members[0].mode)) << std::oct << l.members[0].mode;
  EXPECT_TRUE(l.members[1].isSymlink()) << std::oct << l.members[1].mode;
  // A symlink member's content is its target, as zip stores it.
  EXPECT_EQ(l.contents[1], "run");
}

TEST(ZipArchive, RefusalsAreOurOwnTexts) {
  struct Case {
    std::string what;
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "zip: not a valid zip file"},
      {"text", "hello, this is not an archive", "zip: not a valid zip file"},
      {"cut short", testing::pythonZip({{.name = "a", .content = "abc"}}).substr(0, 40),
       "zip: not a valid zip file"},
      {"damaged content", testing::pythonZip({{.name = "a", .content = "abcdef", .damageContent = true}}),
       "zip: checksum error"},
      {"unknown method", testing::pythonZip({{.name = "a", .content = "abc", .deflate = false, .method = 6}}),
       "zip: unsupported compression algorithm"},
      {"encrypted",
       testing::pythonZip({{.name = "a", .content = "abc", .deflate = false, .encrypted = true}}),
       "zip: unsupported compression algorithm"},
  };
  // Every failure, at open, listing or read, must carry one of the three sentinel texts.
  for (const Case& c : cases) EXPECT_EQ(list(c.archive).error, c.error) << c.what;
}

TEST(ZipArchive, TheCallersDescriptorStaysItsOwn) {
  fs::testing::TestTree tree;
  std::string path =
      fs::testing::writeFile(tree / "a.zip", testing::pythonZip({{.name = "a", .content = "abc"}}), 0600);
  for (bool valid : {true, false}) {
    // The second pass overwrites the same file with nine bytes that are not an archive, so open
    // refuses it.
    if (!valid) fs::testing::writeFile(path, "not a zip", 0600);
    auto f = fs::open(path, O_RDONLY);
    ASSERT_TRUE(f);
    // The offset is wherever the caller left it, here at the end.
    ASSERT_TRUE(f->seek(0, SEEK_END));
    {
      auto za = ZipArchive::open(f->fd(), path);
      // The inner scope destroys the archive, which closes only the duplicate.
      EXPECT_EQ(za.has_value(), valid);
    }
    // Still open and readable after the archive is gone, or after a refusal.
    EXPECT_GE(::fcntl(f->fd(), F_GETFD), 0);
    ASSERT_TRUE(f->seek(0, SEEK_SET));
    // Four bytes from the start prove the descriptor is still readable, whichever of the two files
    // it holds.
    auto all = f->readAtMost(4);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);
  }
}

}  // namespace
}  // namespace zorv::archive
