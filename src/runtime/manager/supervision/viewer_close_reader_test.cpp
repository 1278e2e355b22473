/*
 * Tests readViewerClose through both of its forms against one release root in a temporary tree
 * under /run, reading as the desktop user. A table covers file contents and modes, a second test
 * makes a production root group-writable, and a third reads back what requestViewerClose writes.
 * Each result is turned into "bytes:" plus the returned bytes, or into the error text, so one
 * string comparison checks success and failure alike.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"
#include "tests/support/desktop_user.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using zorv::testing::DesktopUser;

// The reader gives this single text for every well-formed but wrong request.
constexpr const char* kInvalid = "invalid trusted viewer close request";
// The bounded read gives this text for both a zero-length file and one over the limit.
constexpr const char* kBounded = "regular bounded file required: viewer-close.json";

std::string closeDocument(std::string_view project, std::string_view profile, std::string_view id,
                          std::string_view at, int formatVersion = 1) {
  // The document is formatted by hand so each case can set any field to a bad value.
  return fmt::format(
      "{{\n  \"formatVersion\": {},\n  \"projectId\": \"{}\",\n  \"profileId\": \"{}\",\n"
      "  \"requestId\": \"{}\",\n  \"requestedAt\": \"{}\"\n}}\n",
      formatVersion, project, profile, id, at);
}

std::string valid(std::string_view id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427") {
  // The default id is lower-case, and the time has fractional seconds, which the reader must
  // accept.
  return closeDocument("plant-7", "line.a", id, "2025-12-14T10:00:00.12345Z");
}

// Both forms of the reader over one release root: the Viewer's, with its
// enrollment, and the retention pass's, with the four values.
class ViewerCloseReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree and the root are made 0755 so that the directory modes alone decide the production
    // trust outcome.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    root = t / "releases";
    std::filesystem::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  }

  void expectBoth(const std::string& mode, const std::string& want, const std::string& name) {
    ViewerEnrollment v;
    v.mode = mode;
    v.projectId = "plant-7";
    v.profileId = "line.a";
    v.releaseRoot = root;
    auto viaEnrollment = readViewerClose(v);
    auto viaValues = readViewerClose(mode, "plant-7", "line.a", root);
    // Both forms must give the same text for every case.
    for (const auto* got : {&viaEnrollment, &viaValues}) {
      EXPECT_EQ(*got ? "bytes:" + **got : got->error().text(), want) << name;
    }
  }

  fs::testing::TestTree t{"/run"};
  std::string root;
};

TEST_F(ViewerCloseReader, AcceptsOnlyATrustedRequestOfThisDevice) {
  struct Case {
    const char* name;
    std::string content;  // none: no file
    std::string want;
    mode_t mode = 0644;
  };
  const std::string braced = valid("{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}");
  const std::vector<Case> cases = {
      {"no file", "", "bytes:"},
      {"valid", valid(), "bytes:" + valid()},
      {"braced upper-case id", braced, "bytes:" + braced},
      {"another project",
       closeDocument("plant-8", "line.a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "2025-12-14T10:00:00Z"),
       kInvalid},
      {"another profile",
       closeDocument("plant-7", "line.b", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "2025-12-14T10:00:00Z"),
       kInvalid},
      {"format version 2",
       closeDocument("plant-7", "line.a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "2025-12-14T10:00:00Z", 2),
       kInvalid},
      {"zero time",
       closeDocument("plant-7", "line.a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "0001-01-01T00:00:00Z"),
       kInvalid},
      {"id not a UUID", closeDocument("plant-7", "line.a", "close-1", "2025-12-14T10:00:00Z"), kInvalid},
      {"unknown member", R"({"formatVersion":1,"x":2})", kInvalid},
      {"empty", "\x01", kBounded},
      {"16,385 bytes", std::string(16385, ' '), kBounded},
      {"development 0664", valid(), "trusted development viewer enrollment required", 0664},
  };
  // Each case runs on a fresh file: the old one is removed, and the reads run as the desktop user,
  // whose effective uid the development trust rule compares with the file's owner.
  for (const auto& c : cases) {
    const std::string file = root + "/viewer-close.json";
    std::filesystem::remove(file);
    // A zero-length file must fail the bounded read rather than pass for "no request". 16,385
    // spaces is one byte over kViewerCloseLimit, and mode 0664 fails the development rule's
    // group-write check.
    if (!c.content.empty()) writeFile(file, c.content == "\x01" ? "" : c.content, c.mode);
    DesktopUser desktop;
    expectBoth("development", c.want, c.name);
  }
}

TEST_F(ViewerCloseReader, ProductionRefusesAnUnprotectedReleaseRoot) {
  writeFile(root + "/viewer-close.json", valid());
  expectBoth("production", "bytes:" + valid(), "protected");
  // A group-writable root, 0775, must now fail the production whole-path check, even though the
  // file is unchanged.
  ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
  expectBoth("production", "production manager config/code/state path is not root protected",
             "group-writable");
}

TEST_F(ViewerCloseReader, ReadsWhatTheWriterWrites) {
  Config config = testing::validConfig();
  config.releaseRoot = root;
  // The reader must accept exactly the bytes the writer produced, byte for byte.
  ASSERT_TRUE(requestViewerClose("1b4e28ba-2fa1-11d2-883f-0016d3cca427", config));
  expectBoth("development", "bytes:" + fs::testing::slurp(root + "/viewer-close.json"), "written");
}

}  // namespace
}  // namespace zorv::manager
