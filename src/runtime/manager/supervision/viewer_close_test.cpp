/*
 * Tests requestViewerClose, which writes a close request for the Viewer into the release root as
 * viewer-close.json. The fixture builds a release root with mode 0755 under a test tree. It also
 * gives the writer a clock that the test moves itself, so every time stamp is known in advance.
 * One test checks the exact bytes and file mode of the document, and checks that repeating the
 * same id still changes the file. The other test checks that each refused request leaves the
 * earlier document unchanged byte for byte, and that nothing is written where no document existed.
 */
#include "runtime/manager/supervision/viewer_close.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;

const std::string kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Turns a Status into "ok" or its error text, so one EXPECT_EQ can compare a success and a refusal
// in the same way.
std::string textOf(const Status& s) { return s ? "ok" : s.error().text(); }

class ViewerCloseWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    config = testing::validConfig();
    config.releaseRoot = t / "releases";
    std::filesystem::create_directories(config.releaseRoot);
    ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0755), 0);
  }

  fs::testing::TestTree t{"/run"};
  Config config;
  time::Instant clock = time::Instant::fromUnix(1765706400, 123450000);
  // Reads `clock` at each call, so moving `clock` in a test changes the next stamp without
  // rebuilding `now`.
  std::function<time::Instant()> now = [this] { return clock; };
};

TEST_F(ViewerCloseWriter, WritesOneReadableDocumentPerRequest) {
  ASSERT_TRUE(requestViewerClose(kId, config, now));
  const std::string path = config.releaseRoot + "/viewer-close.json";
  const std::string first = slurp(path);
  // The fixture's 123450000 ns prints as .12345 because trailing zero digits of the fraction are
  // dropped.
  EXPECT_EQ(first,
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"projectId\": \"plant-7\",\n"
            "  \"profileId\": \"line.a\",\n"
            "  \"requestId\": \"" +
                kId +
                "\",\n"
                "  \"requestedAt\": \"2025-12-14T10:00:00.12345Z\"\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  // The same id again is a new request: the Viewer compares bytes.
  clock = clock + std::chrono::nanoseconds(1);
  ASSERT_TRUE(requestViewerClose(kId, config, now));
  const std::string second = slurp(path);
  // The one-nanosecond step changes requestedAt, and that change alone makes the second document
  // differ from the first.
  EXPECT_NE(second, first);
  // Another id, in another of the accepted forms.
  ASSERT_TRUE(requestViewerClose("{" + kId + "}", config, now));
  EXPECT_NE(slurp(path).find("\"{" + kId + "}\""), std::string::npos);
}

TEST_F(ViewerCloseWriter, RefusalsLeaveThePreviousRequest) {
  const std::string path = config.releaseRoot + "/viewer-close.json";
  ASSERT_TRUE(requestViewerClose(kId, config, now));
  const std::string before = slurp(path);
  struct Case {
    std::string name;
    std::string id;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {"id x", "x", {}, "viewer close identity required"},
      {"empty id", "", {}, "viewer close identity required"},
      {"production, release root writable by others", kId,
       [&](Config& c) {
         c.mode = "production";
         // Mode 0777 lets others write the release root, which production mode refuses; the loop
         // puts 0755 back after each case so later cases and the final check see the fixture's
         // tree.
         ASSERT_EQ(::chmod(c.releaseRoot.c_str(), 0777), 0);
       },
       "production manager config/code/state path is not root protected"},
      {"document beyond the reader's bound", kId,
       [](Config& c) { c.identity.projectId = std::string(16384, 'p'); },
       "viewer-close.json exceeds its read limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config edited = config;
    // Each case edits a copy, so the fixture's config stays valid for the next case.
    if (c.edit) c.edit(edited);
    EXPECT_EQ(textOf(requestViewerClose(c.id, edited, now)), c.want);
    ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0755), 0);
    EXPECT_EQ(slurp(path), before);
  }
  // Nothing is written for a refused id where there was nothing.
  std::filesystem::remove(path);
  // A refused id with no earlier document must still create nothing.
  EXPECT_FALSE(requestViewerClose("x", config, now));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zorv::manager
