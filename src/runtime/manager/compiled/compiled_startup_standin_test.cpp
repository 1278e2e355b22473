// Backend starts of compiled releases through the real supervisor: the
// presentation the Manager selects is the one the started stand-in finds
// in its environment, and a selection that cannot be served starts nothing.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_startup.hpp"
#include "tests/support/standin_swap_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::CompiledRelease;
using testing::verdict;

constexpr std::uint64_t kLast = 18446744073709551615ULL;

class CompiledStartupStandInTest : public testing::StandInSwapFixture {
 protected:
  Status start(const Release& r) { return startBackend(r); }
  Status stop(const Release& r) { return stopBackend(r); }
  void point(const PresentationPointer& p) { ASSERT_TRUE(writePresentationPointer(m, p)); }
  [[nodiscard]] std::string pointerText() const {
    return fs::testing::slurp(presentationPointerPath(config));
  }
  [[nodiscard]] std::string recordText() const {
    const std::string path = config.stateRoot + "/data/backend-process.json";
    return std::filesystem::exists(path) ? fs::testing::slurp(path) : "";
  }
  // The environment's last three entries, as the started stand-in saw them.
  std::vector<std::string> presentationEntries() {
    const std::vector<std::string> env = standInReport().environment;
    return env.size() < 3 ? env : std::vector<std::string>(env.end() - 3, env.end());
  }
  std::vector<std::string> entries(const CompiledRelease& selected, std::uint64_t generation) const {
    return {"ZORV_PRESENTATION_DIRECTORY=" + config.releaseRoot + "/" + selected.release.name,
            "ZORV_PRESENTATION_MANIFEST_SHA256=" +
                selected.release.manifest.hashes.at("compiled-presentation.json"),
            "ZORV_PRESENTATION_GENERATION=" + std::to_string(generation)};
  }
};

TEST_F(CompiledStartupStandInTest, TheStartedBackendServesTheSelection) {
  const Release ra = a.release.release();
  // The first start of all, then a restart: one generation on each time.
  ASSERT_EQ(verdict(start(ra)), "ok");
  EXPECT_EQ(presentationEntries(), entries(a, 1));
  EXPECT_EQ(standInServes().base, baseOf(a, 1));
  EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 1));
  ASSERT_EQ(verdict(stop(ra)), "ok");
  ASSERT_EQ(verdict(start(ra)), "ok");
  EXPECT_EQ(presentationEntries(), entries(a, 2));
  EXPECT_EQ(standInServes().base, baseOf(a, 2));
  ASSERT_EQ(verdict(stop(ra)), "ok");

  // A presentation swapped into A stays selected, from B's directory.
  point(pointer(b, a, 6));
  ASSERT_EQ(verdict(start(ra)), "ok");
  EXPECT_EQ(presentationEntries(), entries(b, 7));
  EXPECT_EQ(standInServes().base, baseOf(b, 7));
  EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 7));
  ASSERT_EQ(verdict(stop(ra)), "ok");

  // B's own first start follows A's pointer.
  ASSERT_EQ(verdict(start(b.release.release())), "ok");
  EXPECT_EQ(standInServes().base, baseOf(b, 8));
  EXPECT_EQ(*pointerOnDisk(), pointer(b, b, 8));
}

TEST_F(CompiledStartupStandInTest, AnUnservableSelectionWritesNothingAndStartsNothing) {
  const std::string differs = "compiled startup selection differs from the backend control contract";
  struct Case {
    std::string label;
    PresentationPointer selected;
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exhausted, own presentation", pointer(a, a, kLast), nullptr,
       "presentation generation exhausted; no activation performed"},
      {"exhausted, another backend's pointer", pointer(b, b, kLast), nullptr,
       "presentation generation exhausted; no activation performed"},
      {"swapped in, another build", pointer(b, a, 3), [](Manifest& mf) { mf.buildId = std::string(64, 'e'); },
       differs},
      {"swapped in, another project", pointer(b, a, 3), [](Manifest& mf) { mf.projectId = "plant-8"; },
       differs},
      {"swapped in, another profile", pointer(b, a, 3), [](Manifest& mf) { mf.profileId = "line.b"; },
       differs},
      {"swapped in, another target", pointer(b, a, 3), [](Manifest& mf) { mf.target = "web-linux-arm64"; },
       differs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    point(c.selected);
    const std::string before = pointerText();
    Release started = a.release.release();
    if (c.edit) c.edit(started.manifest);
    EXPECT_EQ(verdict(start(started)), c.want);
    EXPECT_EQ(pointerText(), before);
    EXPECT_EQ(recordText(), "");
    EXPECT_FALSE(std::filesystem::exists(config.runtimeDataRoot + "/fake-report.json"));
    EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*backends));
  }
}

TEST_F(CompiledStartupStandInTest, AStartThatFailsLaterKeepsTheNewPointer) {
  point(pointer(a, a, 3));
  // The backend's output log cannot be opened: the launch fails after the
  // selection was written.
  std::filesystem::create_directories(config.stateRoot + "/data/backend-output.log");
  const std::string refused = verdict(start(a.release.release()));
  EXPECT_NE(refused.find("backend-output.log"), std::string::npos) << refused;
  EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*backends));
  EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
  // The next start moves on from it.
  std::filesystem::remove(config.stateRoot + "/data/backend-output.log");
  ASSERT_EQ(verdict(start(a.release.release())), "ok");
  EXPECT_EQ(standInServes().base, baseOf(a, 5));
}

}  // namespace
}  // namespace zorv::manager
