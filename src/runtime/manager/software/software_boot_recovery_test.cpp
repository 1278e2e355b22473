// The boot commands over the Linux host and its stand-in systemctl.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_recovery_linux.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;

struct BootLab {
  BootLab() {
    a = h.fakeRelease("0.47.33", "release a");
    b = h.fakeRelease("0.47.34", "release b");
    h.installFake(a);
    h.pointAliases(h.installFake(b));
    h.writeUnit();
  }
  void pend(std::string phase) const {
    SoftwareState state{.formatVersion = 1, .current = a.record};
    state.pending = SoftwareOperation{.requestId = "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5",
                                      .digest = std::string(64, 'd'),
                                      .phase = std::move(phase),
                                      .before = a.record,
                                      .candidate = b.record,
                                      .health = {.projectId = h.config.identity.projectId,
                                                 .profileId = h.config.identity.profileId,
                                                 .version = a.record.version,
                                                 .sha256 = a.record.sha256,
                                                 .state = "active",
                                                 .buildId = "build-7"}};
    h.writeJournal(state);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const std::string& alias : h.host->aliases) out.push_back(sfs::read_symlink(alias).string());
    return out;
  }
  std::string journal() const { return fs::testing::slurp(softwareJournalPath(h.paths.stateRoot)); }

  HostInstallation h;
  SignedManager a, b;
};

TEST(BootRecovery, AnInterruptedStartEndsOnTheBeforeRelease) {
  BootLab t;
  t.pend("starting");
  const std::string onA = t.h.executableOf(t.a);
  const std::string onB = t.h.executableOf(t.b);
  std::vector<std::string> aliasesAtWrite;
  t.h.updater.write = [&](std::string_view path, std::string_view doc, mode_t mode) -> Status {
    aliasesAtWrite = t.targets();
    EXPECT_NE(doc.find("\"boot_recovery\""), std::string_view::npos);
    fs::testing::writeFile(std::string(path), std::string(doc), mode);
    return ok();
  };
  ASSERT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())), "");
  EXPECT_EQ(aliasesAtWrite, (std::vector<std::string>{onB, onB, onB}));
  EXPECT_EQ(t.targets(), (std::vector<std::string>{onA, onA, onA}));
  SoftwareState after;
  ASSERT_TRUE(json::decodeStrict(t.journal(), after));
  ASSERT_TRUE(after.pending);
  EXPECT_EQ(after.pending->phase, "boot_recovery");
}

TEST(BootRecovery, ARunningServiceOrAForeignHostChangesNothing) {
  BootLab t;
  t.pend("stopping");
  t.h.setState("active", "running", 0);
  const std::string before = t.journal();
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "boot recovery requires the Manager service stopped");
  EXPECT_EQ(t.journal(), before);
  const std::string onB = t.h.executableOf(t.b);
  EXPECT_EQ(t.targets(), (std::vector<std::string>{onB, onB, onB}));

  t.h.updater.Host = std::make_shared<IdleSoftwareHost>();
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "Linux software recovery controller required");
  EXPECT_EQ(errorText(CheckLinuxBootRecovery(t.h.updater, Context::background())),
            "Linux software boot checker required");
}

TEST(BootRecovery, WithNothingPendingOnlyTheAliasesAreChecked) {
  BootLab t;
  t.h.writeJournal({.formatVersion = 1, .current = t.a.record});
  const std::string before = t.journal();
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "Manager code alias differs from its software journal");
  t.h.pointAliases(t.h.executableOf(t.a));
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())), "");
  EXPECT_EQ(t.journal(), before);
  // An ordinary start has nothing to confirm.
  EXPECT_EQ(errorText(CheckLinuxBootRecovery(t.h.updater, Context::background())), "");
}

}  // namespace
}  // namespace zorv::manager::testing
