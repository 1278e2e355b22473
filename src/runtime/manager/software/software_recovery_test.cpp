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

  auto absent = PlatformSoftwareStartup(config, settings);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(*absent);

  const std::string interim =
      "activation/service operations are not exposed until trusted controllers are integrated";
  // A dangling link is a journal someone meant to be there.
  ASSERT_EQ(::symlink((t / "missing").c_str(), journal.c_str()), 0);
  EXPECT_EQ(softwareStateExists(config).value_or(false), true);
  auto dangling = PlatformSoftwareStartup(config, settings);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), interim);
  ASSERT_EQ(::unlink(journal.c_str()), 0);

  fs::testing::writeFile(journal, "{}", 0600);
  auto present = PlatformSoftwareStartup(config, settings);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().text(), interim);

  // A lookup that fails for another reason is that failure.
  config.stateRoot = journal;
  auto broken = softwareStateExists(config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "lstat " + journal + "/data/software-state.json: not a directory");
}

}  // namespace
}  // namespace zorv::manager
