#include "runtime/manager/software/software_recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

TEST(SoftwareStartup, OnlyAnAbsentJournalStartsNormally) {
  fs::testing::TestTree t;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  const std::string data = config.stateRoot + "/data";
  const std::string journal = data + "/software-state.json";
  std::filesystem::create_directories(data);
  const PrivateSettings settings;
  int built = 0;
  auto build = [&](const Config&, const PrivateSettings&) -> Result<std::shared_ptr<SoftwareUpdater>> {
    ++built;
    return fail("no updater here");
  };

  auto absent = PlatformSoftwareStartup(config, settings, build);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(*absent);

  EXPECT_EQ(built, 0);
  // A present journal is judged by the updater, which must be built.
  const std::string unbuilt = "no updater here";
  // A dangling link is a journal someone meant to be there.
  ASSERT_EQ(::symlink((t / "missing").c_str(), journal.c_str()), 0);
  EXPECT_EQ(softwareStateExists(config).value_or(false), true);
  auto dangling = PlatformSoftwareStartup(config, settings, build);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), unbuilt);
  ASSERT_EQ(::unlink(journal.c_str()), 0);

  fs::testing::writeFile(journal, "{}", 0600);
  auto present = PlatformSoftwareStartup(config, settings, build);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().text(), unbuilt);

  // A lookup that fails for another reason is that failure.
  config.stateRoot = journal;
  auto broken = softwareStateExists(config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "lstat " + journal + "/data/software-state.json: not a directory");
}

}  // namespace
}  // namespace zorv::manager
