#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/installation/installation.hpp"
#include "core/installation/installation_internal.hpp"
#include "core/installation/installation_test_support.hpp"
#include "tests/support/archive_tools.hpp"

namespace zorv::installation {
namespace {

using fs::testing::writeFile;
using testing::fingerprint;
using zorv::testing::Bundle;
using zorv::testing::connectorBundle;
using zorv::testing::render;
using zorv::testing::sha256Hex;
using zorv::testing::studioBundle;

const std::string kOtherHex(64, 'b');

std::string inventoryWith(
    const std::string& files,
    const std::string& head = R"("formatVersion":1,"component":"studio","version":"1.2.3")") {
  return "{" + head + R"(,"files":{)" + files + "}}";
}

std::string entry(const std::string& key, const std::string& sha = std::string(64, 'a'),
                  long long bytes = 1) {
  return "\"" + key + R"(":{"sha256":")" + sha + R"(","bytes":)" + std::to_string(bytes) + "}";
}

struct VerifyCase {
  std::string name;
  // Changes the bundle before it is laid out.
  std::function<void(Bundle&)> edit = nullptr;
  // Changes the laid-out release at root.
  std::function<void(const std::string& root)> after = nullptr;
  std::string want;
  std::string component = "studio";
  // The root passed, relative to the laid-out release; "=" passes it as is.
  std::function<std::string(const std::string& root)> rootOf = nullptr;
  // Called between the look at an entry and its open.
  std::function<void(const std::string& root, const std::string& name)> swap = nullptr;
  std::string version = "1.2.3";
};

class VerifyTable : public testing::ReleaseTree {
 protected:
  void TearDown() override { internal::setLookedHook(nullptr); }
};

// Replaces the named entry by a copy of itself: the same bytes under
// another inode.
void replaceByCopy(const std::string& root, const std::string& name, const std::string& want) {
  if (name != want) return;
  std::string p = root + "/" + name;
  writeFile(p + ".swap", fs::testing::slurp(p), 0600);
  ASSERT_EQ(::rename((p + ".swap").c_str(), p.c_str()), 0);
}

TEST_F(VerifyTable, RefusesInStepOrderAndChangesNothing) {
  const std::string inv = "/release-inventory.json";
  const std::vector<VerifyCase> cases = {
      {.name = "component manager", .want = "unknown installed component", .component = "manager"},
      {.name = "relative root",
       .want = "canonical installed release required",
       .rootOf = [](const std::string& r) { return r.substr(1); }},
      {.name = "unclean root",
       .want = "canonical installed release required",
       .rootOf = [](const std::string& r) { return r + "/"; }},
      {.name = "root missing",
       .want = "installed release cannot contain links",
       .rootOf = [](const std::string& r) { return r + "-missing"; }},
      {.name = "root behind a link",
       .after = [](const std::string& r) { ASSERT_EQ(::symlink(r.c_str(), (r + "-link").c_str()), 0); },
       .want = "installed release cannot contain links",
       .rootOf = [](const std::string& r) { return r + "-link"; }},
      {.name = "inventory missing",
       .after = [&](const std::string& r) { ASSERT_EQ(::unlink((r + inv).c_str()), 0); },
       .want = "bounded regular release inventory required"},
      {.name = "inventory a link",
       .after =
           [&](const std::string& r) {
             ASSERT_EQ(::rename((r + inv).c_str(), (r + "-inv").c_str()), 0);
             ASSERT_EQ(::symlink((r + "-inv").c_str(), (r + inv).c_str()), 0);
           },
       .want = "bounded regular release inventory required"},
      {.name = "inventory a directory",
       .after =
           [&](const std::string& r) {
             ASSERT_EQ(::unlink((r + inv).c_str()), 0);
             ASSERT_EQ(::mkdir((r + inv).c_str(), 0700), 0);
           },
       .want = "bounded regular release inventory required"},
      {.name = "inventory of 8388609 bytes",
       .after = [&](const std::string& r) { ASSERT_EQ(::truncate((r + inv).c_str(), 8388609), 0); },
       .want = "bounded regular release inventory required"},
      {.name = "inventory swapped after the look",
       .want = "release inventory changed while opening",
       .swap = [](const std::string& r,
                  const std::string& n) { replaceByCopy(r, n, "release-inventory.json"); }},
      {.name = "trailing text",
       .after = [&](const std::string& r) { writeFile(r + inv, fs::testing::slurp(r + inv) + " x", 0600); },
       .want = "invalid installed release inventory"},
      {.name = "formatVersion 2",
       .after =
           [&](const std::string& r) {
             std::string t = fs::testing::slurp(r + inv);
             writeFile(r + inv, t.replace(t.find(":1,"), 3, ":2,"), 0600);
           },
       .want = "invalid installed release inventory"},
      {.name = "another component", .want = "invalid installed release inventory", .component = "connector"},
      {.name = "two entries",
       .edit = [](Bundle& b) { b.files.erase("ui/index.html"); },
       .want = "invalid installed release inventory"},
      {.name = "30001 entries",
       .after =
           [&](const std::string& r) {
             std::string files;
             for (int i = 0; i < 30001; ++i)
               files += fmt::format("{}{}", i ? "," : "", entry(fmt::format("f{}", i)));
             writeFile(r + inv, inventoryWith(files), 0600);
           },
       .want = "invalid installed release inventory"},
      {.name = "another expected version", .want = "invalid installed release inventory", .version = "1.2.4"},
      {.name = "four-part version",
       .after =
           [&](const std::string& r) {
             writeFile(r + inv,
                       inventoryWith(entry("a") + "," + entry("b") + "," + entry("c"),
                                     R"("formatVersion":1,"component":"studio","version":"1.2.3.4")"),
                       0600);
           },
       .want = "invalid installed release inventory",
       .version = ""},
      {.name = "unknown key",
       .after =
           [&](const std::string& r) {
             writeFile(r + inv, inventoryWith(entry("a") + "," + entry("b") + "," + entry("c")) + "", 0600);
             std::string t = fs::testing::slurp(r + inv);
             writeFile(r + inv, t.insert(1, R"("x":1,)"), 0600);
           },
       .want = "invalid installed release inventory"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = tree / fmt::format("r{}", &c - cases.data());
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    Bundle b = studioBundle("1.2.3", "linux-amd64", "#!/bin/sh\n");
    if (c.edit) c.edit(b);
    b.layOut(root);
    if (c.after) c.after(root);
    if (c.swap) internal::setLookedHook([&](const std::string& n) { c.swap(root, n); });
    std::string before = fingerprint(tree.path());
    std::optional<std::string_view> version;
    if (!c.version.empty()) version = c.version;
    auto got = Verify(c.rootOf ? c.rootOf(root) : root, c.component, version);
    internal::setLookedHook(nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(fingerprint(tree.path()), before);
  }
}

// The entries' own rules and the walk, on a release laid out whole.
TEST_F(VerifyTable, EntriesAndWalk) {
  auto rewrite = [](const std::string& extra) {
    return [extra](const std::string& r) {
      std::string p = r + "/release-inventory.json";
      std::string t = fs::testing::slurp(p);
      writeFile(p, t.insert(t.size() - 2, "," + extra), 0600);
    };
  };
  // An inventory of n entries of 256 MiB each, and nothing else.
  auto only = [](int n) {
    return [n](const std::string& r) {
      std::string files;
      for (int i = 0; i < n; ++i)
        files += fmt::format("{}{}", i ? "," : "", entry(fmt::format("f{}", i), kOtherHex, 268435456));
      writeFile(r + "/release-inventory.json", inventoryWith(files), 0600);
    };
  };
  const std::vector<VerifyCase> cases = {
      {.name = "absolute key", .after = rewrite(entry("/a")), .want = "unsafe installed release member"},
      {.name = "empty key", .after = rewrite(entry("")), .want = "unsafe installed release member"},
      {.name = "trailing slash", .after = rewrite(entry("a/")), .want = "unsafe installed release member"},
      {.name = "leading out", .after = rewrite(entry("../a")), .want = "unsafe installed release member"},
      {.name = "backslash", .after = rewrite(entry("a\\\\b")), .want = "unsafe installed release member"},
      {.name = "lists itself",
       .after = rewrite(entry("release-inventory.json")),
       .want = "unsafe installed release member"},
      {.name = "case twin",
       .after = rewrite(entry("UI/index.html")),
       .want = "unsafe installed release member"},
      {.name = "upper-case digest",
       .after = rewrite(entry("a", std::string(64, 'A'))),
       .want = "unsafe installed release member"},
      {.name = "bytes -1",
       .after = rewrite(entry("a", kOtherHex, -1)),
       .want = "unsafe installed release member"},
      {.name = "bytes 268435457",
       .after = rewrite(entry("a", kOtherHex, 268435457)),
       .want = "unsafe installed release member"},
      {.name = "five entries of 256 MiB",
       .after = only(5),
       .want = "installed release exceeds its size bound"},
      {.name = "four entries of 256 MiB reach the walk",
       .after = only(4),
       .want = "unexpected installed release directory"},
      {.name = "file link",
       .after = [](const std::string& r) { ASSERT_EQ(::symlink("zorv-studio", (r + "/l").c_str()), 0); },
       .want = "installed release cannot contain links"},
      {.name = "directory link",
       .after = [](const std::string& r) { ASSERT_EQ(::symlink("ui", (r + "/d").c_str()), 0); },
       .want = "installed release cannot contain links"},
      // Depth first: what lies in ui comes before the files that follow ui.
      {.name = "fifo, then a later sibling's changed byte",
       .after =
           [](const std::string& r) {
             ASSERT_EQ(::mkfifo((r + "/ui/p").c_str(), 0600), 0);
             writeFile(r + "/zorv-studio", "changed", 0700);
           },
       .want = "regular installed release files required"},
      {.name = "extra empty directory",
       .after = [](const std::string& r) { ASSERT_EQ(::mkdir((r + "/ui/x").c_str(), 0700), 0); },
       .want = "unexpected installed release directory"},
      {.name = "extra file",
       .after = [](const std::string& r) { writeFile(r + "/extra", "x", 0600); },
       .want = "installed release member missing or changed"},
      {.name = "listed file absent",
       .after = [](const std::string& r) { ASSERT_EQ(::unlink((r + "/ui/index.html").c_str()), 0); },
       .want = "installed release is incomplete"},
      {.name = "changed byte",
       .after =
           [](const std::string& r) {
             std::string t = fs::testing::slurp(r + "/zorv-studio");
             t[0] ^= 1;
             writeFile(r + "/zorv-studio", t, 0700);
           },
       .want = "installed release member integrity failed"},
      {.name = "member swapped after the look",
       .want = "installed release member changed while opening",
       .swap = [](const std::string& r, const std::string& n) { replaceByCopy(r, n, "ui/index.html"); }},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = tree / fmt::format("r{}", &c - cases.data());
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    studioBundle("1.2.3", "linux-amd64", "#!/bin/sh\n").layOut(root);
    if (c.after) c.after(root);
    if (c.swap) internal::setLookedHook([&](const std::string& n) { c.swap(root, n); });
    std::string before = fingerprint(tree.path());
    auto got = Verify(root, c.component, c.version);
    internal::setLookedHook(nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(fingerprint(tree.path()), before);
  }
}

TEST_F(VerifyTable, GivesTheInventory) {
  Bundle b = studioBundle("1.2.3", "linux-amd64", "#!/bin/sh\n");
  b.layOut(tree.path());
  auto got = Verify(tree.path(), "studio");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->version, "1.2.3");
  ASSERT_EQ(got->files.size(), 3u);
  EXPECT_EQ(got->files.at("ui/index.html").sha256, sha256Hex(b.files.at("ui/index.html")));
}

}  // namespace
}  // namespace zorv::installation
