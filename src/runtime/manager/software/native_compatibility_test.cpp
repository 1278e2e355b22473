#include "runtime/manager/software/native_compatibility.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/manager/interim.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

TEST(NativeCompatibility, AnAbsentJournalIsNoneAndAnyOtherNeverPasses) {
  fs::testing::TestTree t;
  Config config = testing::withRootsUnder(testing::validConfig(), t.path());
  std::filesystem::create_directories(config.stateRoot + "/data");
  EXPECT_EQ(readNativeCompatibility(config).value(), std::nullopt);

  const std::string journal = config.stateRoot + "/data/native-compatibility.json";
  std::filesystem::create_symlink("nowhere", journal);
  EXPECT_EQ(readNativeCompatibility(config).error().text(), notExposedYet().text());
  std::filesystem::remove(journal);

  fs::testing::writeFile(journal, R"({"formatVersion":1})", 0600);
  EXPECT_EQ(readNativeCompatibility(config).error().text(), notExposedYet().text());

  // A lookup that fails for another reason than absence is no absence.
  config.stateRoot = journal;
  EXPECT_EQ(readNativeCompatibility(config).error().text(), notExposedYet().text());
}

}  // namespace
}  // namespace zorv::manager
