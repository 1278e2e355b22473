// The Linux host's Manager unit work: which unit files are known, the
// checks of what systemd loaded, publication, host-control setup and the
// idleness of the recovery and Manager units.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/service_template_test_support.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;

// Tests the Linux host's service-template and host-control work against a TemplateInstallation
// fixture. The fixture answers systemctl from its answers map and records each systemctl command
// line in systemctl. Most tests are tables of cases. Each case arranges answers or files, calls
// one host method and compares errorText with the expected message, where an empty message means
// success. Where files may change, a test also checks the installed unit, the enrollment, the
// modes and the updater's config afterwards. In the host-control tests, SetUp derives the enabled
// config and its unit from the fixture, and review() supplies the change that publication
// consumes.
std::string textOf(const json::Bytes& b) { return {b.begin(), b.end()}; }
json::Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The trailing newline makes padded below insert its spaces before this newline, so the text still
// ends in a newline at any padded size.
std::string encoded(const Config& c) { return json::encode(c, true) + "\n"; }

// The private digest is 64 lower-case hex characters, which is well formed; the "upper-case
// private digest" case shows that the same length in capitals is refused.
hostControlServiceChange changeOf(const std::string& before, const std::string& after) {
  return {.before = bytesOf(before), .after = bytesOf(after), .privateSha256 = std::string(64, 'b')};
}

// A change is accepted only when it switches hostControl on and touches nothing else, when before
// is within the size bound and strictly shaped, and when it concerns the running enrollment, which
// may already be the switched one.
TEST(HostControlChangeTest, OnlySwitchesHostControlOnForTheRunningLinuxEnrollment) {
  const std::string bounded = "bounded reviewed host enrollment required";
  const std::string linuxOnly = "only explicit Linux host-control enrollment is permitted";
  const std::string same = "host setup may not change project, accounts, protocols, paths or trust";
  const Config running = validConfig();
  Config on = running;
  on.hostControl = true;
  // Every edit starts from the enabled config, so each "same" case differs from a valid switch by
  // exactly one further field.
  auto after = [&](const std::function<void(Config&)>& edit) {
    Config c = on;
    edit(c);
    return encoded(c);
  };
  // Inserts spaces before the last character until the text has exactly size bytes; 65536 is still
  // accepted and 65537 is refused as "bounded". The string must not be empty.
  auto padded = [](std::string s, std::size_t size) { return s.insert(s.size() - 1, size - s.size(), ' '); };
  struct Case {
    std::string name;
    hostControlServiceChange change;
    std::string error;
    Config runningNow;
  };
  // runningNow is the config the change is checked against. In "after it was published" the
  // running config is already on and the change still passes; a different project id in the
  // running config fails as "same".
  const Case cases[] = {
      {"the switch", changeOf(encoded(running), encoded(on)), "", running},
      {"after it was published", changeOf(encoded(running), encoded(on)), "", on},
      {"before at the bound", changeOf(padded(encoded(running), 65536), encoded(on)), "", running},
      {"backup days", changeOf(encoded(running), after([](Config& c) { c.backupDays = 7; })), same, running},
      {"trusted keys",
       changeOf(encoded(running), after([](Config& c) { (*c.trustedKeys)["company-2027"] = ed25519Pem(); })),
       same, running},
      {"operator", changeOf(encoded(running), after([](Config& c) { c.operatorUid = 1000; })), same, running},
      {"another running enrollment", changeOf(encoded(running), encoded(on)), same,
       [&] {
         Config c = running;
         c.identity.projectId = "plant-8";
         return c;
       }()},
      {"after without host control", changeOf(encoded(running), encoded(running)), linuxOnly, running},
      {"before with host control", changeOf(encoded(on), encoded(on)), linuxOnly, running},
      {"windows",
       changeOf(after([](Config& c) { c.platform = "windows-amd64", c.hostControl = false; }),
                after([](Config& c) { c.platform = "windows-amd64"; })),
       linuxOnly, running},
      {"invalid enrollment", changeOf(encoded(running), after([](Config& c) { c.backupDays = -1; })),
       linuxOnly, running},
      {"before past the bound", changeOf(padded(encoded(running), 65537), encoded(on)), bounded, running},
      {"empty after", changeOf(encoded(running), ""), bounded, running},
      {"extra member", changeOf(encoded(running).insert(1, "\"extra\": 1,"), encoded(on)), bounded, running},
      {"upper-case private digest",
       {.before = bytesOf(encoded(running)),
        .after = bytesOf(encoded(on)),
        .privateSha256 = std::string(64, 'B')},
       bounded,
       running},
  };
  // configs() validates the change against the given running config and decodes both sides.
  for (const Case& c : cases) {
    auto configs = c.change.configs(c.runningNow);
    EXPECT_EQ(errorText(configs), c.error) << c.name;
    // On success, both sides must decode exactly to the original and to the enabled config,
    // whatever the running config was.
    if (configs) {
      EXPECT_EQ(configs->before, running) << c.name;
      EXPECT_EQ(configs->after, on) << c.name;
    }
  }
}

// ServiceLoaded and ReloadService read the same five properties with one show. ReloadService runs
// daemon-reload only when they pass its check. A reload pending with "yes" fails ServiceLoaded but
// not ReloadService, while "maybe" fails both. A malformed answer fails both as invalid.
TEST(ServicePropertiesTest, SystemdMustHaveLoadedExactlyTheEnabledUnitFile) {
  const std::string differs = "service is disabled, has unreviewed overrides or loaded metadata differs";
  const std::string invalid = "invalid service-template property response";
  struct Case {
    std::string name;
    std::function<std::string(const TemplateInstallation&)> answer;
    std::string loaded;
    std::string reload;
  };
  // Each case overrides only the named properties in the fixture's baseline answer; "-" and an
  // extra Description line are enough to fail.
  auto with = [](std::map<std::string, std::string> changed) {
    return [changed](const TemplateInstallation& h) { return h.properties(changed); };
  };
  const Case cases[] = {
      {"as loaded", with({}), "", ""},
      {"reload pending", with({{"NeedDaemonReload", "yes"}}), differs, ""},
      {"reload unknown", with({{"NeedDaemonReload", "maybe"}}), differs, differs},
      {"drop-in", with({{"DropInPaths", "/etc/systemd/system/zorv-runtime-manager.service.d/x.conf"}}),
       differs, differs},
      {"disabled", with({{"UnitFileState", "disabled"}}), differs, differs},
      {"other fragment", with({{"FragmentPath", "/lib/systemd/system/zorv-runtime-manager.service"}}),
       differs, differs},
      {"not loaded", with({{"LoadState", "not-found"}}), differs, differs},
      {"a property missing", with({{"UnitFileState", "-"}}), differs, differs},
      {"a sixth property", with({{"Description", "x"}}), differs, differs},
      {"repeated", [](const TemplateInstallation& h) { return h.properties() + "LoadState=loaded\n"; },
       invalid, invalid},
      {"line without =", [](const TemplateInstallation& h) { return h.properties() + "Broken\n"; }, invalid,
       invalid},
  };
  // A single fixture serves every case, so systemctl is cleared before each call and want lists
  // only the commands of the ReloadService call.
  TemplateInstallation h;
  for (const Case& c : cases) {
    h.systemctl.clear();
    // The answer key pairs the unit with UnitFileState, the last property its show command asks
    // for, as the expected command line below shows.
    h.answers[std::string(kService) + " UnitFileState"] = c.answer(h);
    EXPECT_EQ(errorText(h.host->ServiceLoaded(Context::background())), c.loaded) << c.name;
    h.systemctl.clear();
    EXPECT_EQ(errorText(h.host->ReloadService(Context::background())), c.reload) << c.name;
    std::vector<std::string> want = {
        "show zorv-runtime-manager.service --no-pager -p LoadState -p FragmentPath -p DropInPaths -p "
        "NeedDaemonReload -p UnitFileState"};
    // daemon-reload follows the show only when the properties passed.
    if (c.reload.empty()) want.push_back("daemon-reload");
    EXPECT_EQ(h.systemctl, want) << c.name;
  }

  // A failing daemon-reload or show is passed through as its own error text, with nothing added to
  // it.
  h.answers[std::string(kService) + " UnitFileState"] = h.properties();
  h.answers["daemon-reload"] = fail("reload refused");
  EXPECT_EQ(errorText(h.host->ReloadService(Context::background())), "reload refused");
  h.answers[std::string(kService) + " UnitFileState"] = fail("systemctl missing");
  EXPECT_EQ(errorText(h.host->ServiceLoaded(Context::background())), "systemctl missing");
}

// The view reports the installed unit as Current and the generated one as Expected. Known stays
// true for the recorded or generated bytes and turns false after an edit without failing the view.
// A changed file mode fails the view and names the path.
TEST(ServiceTemplateTest, KnowsTheGeneratedAndTheRecordedUnit) {
  TemplateInstallation h;
  auto view = h.host->ServiceTemplate(Context::background());
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(*view, (serviceTemplate{.Current = h.recorded, .Expected = h.generated, .Known = true}));

  // The generated bytes are also a known installed state.
  fs::testing::writeFile(h.paths.mainUnit, h.generated, 0644);
  EXPECT_TRUE(h.host->ServiceTemplate(Context::background())->Known);
  fs::testing::writeFile(h.paths.mainUnit, h.generated + "# edited\n", 0644);
  view = h.host->ServiceTemplate(Context::background());
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_FALSE(view->Known);
  ::chmod(h.paths.mainUnit.c_str(), 0600);
  EXPECT_EQ(errorText(h.host->ServiceTemplate(Context::background())),
            "unexpected protected bootstrap file: " + h.paths.mainUnit);
}

// Each receipt defect refuses both ServiceTemplate and HostControlTemplate with the same message.
// Receipt field mismatches all give the receipt error. Defects of the single unit entry give
// "invalid", except a renamed entry, which counts as missing.
TEST(ServiceTemplateTest, OnlyACompletedMatchingReceiptWithOneUnitEntryServesAReview) {
  const std::string receiptRequired = "completed protected bootstrap receipt required for service review";
  const std::string invalid = "recorded service template is invalid";
  struct Case {
    std::string name;
    std::function<void(TemplateInstallation&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"applying", [](auto& h) { h.receipt.phase = "applying"; }, receiptRequired},
      {"another project", [](auto& h) { h.receipt.projectId = "plant-8"; }, receiptRequired},
      {"another profile", [](auto& h) { h.receipt.profileId = "line.b"; }, receiptRequired},
      {"short digest", [](auto& h) { h.receipt.digest = std::string(63, 'a'); }, receiptRequired},
      {"format", [](auto& h) { h.receipt.formatVersion = 2; }, receiptRequired},
      {"another candidate", [](auto& h) { h.receipt.candidate.version = "0.47.31"; }, receiptRequired},
      {"unit listed twice", [](auto& h) { h.receipt.files.push_back(h.unitEntry(h.recorded)); }, invalid},
      {"unit not listed", [](auto& h) { h.receipt.files[0].path += ".old"; },
       "recorded service template missing"},
      {"unit as link", [](auto& h) { h.receipt.files[0].link = true; }, invalid},
      {"unit absent", [](auto& h) { h.receipt.files[0].exists = false; }, invalid},
      {"unit mode", [](auto& h) { h.receipt.files[0].mode = 0600; }, invalid},
      {"unit empty", [](auto& h) { h.receipt.files[0].after.clear(); }, invalid},
      {"unit too long", [](auto& h) { h.receipt.files[0].after.assign(65537, 'x'); }, invalid},
  };
  // A fresh fixture per case keeps each receipt edit apart; writeReceipt stores the edited receipt
  // before the host reads it.
  for (const Case& c : cases) {
    TemplateInstallation h;
    c.edit(h);
    h.writeReceipt();
    EXPECT_EQ(errorText(h.host->ServiceTemplate(Context::background())), c.error) << c.name;
    EXPECT_EQ(errorText(h.host->HostControlTemplate(Context::background(), nullptr)), c.error) << c.name;
  }

  TemplateInstallation h;
  // Without the Manager executable under the recorded bootstrap release, the view fails.
  sfs::remove(h.paths.codeRoot + "/" + h.bootstrap.record.name + "/zorv-runtime-manager");
  EXPECT_FALSE(h.host->ServiceTemplate(Context::background()));
}

// PublishService replaces the unit only when the installed bytes equal the reviewed ones and the
// new bytes are the generated or recorded unit; either direction is allowed. A reload that is
// still pending does not block, but an override does. The unit keeps mode 0644 in every case.
TEST(PublishServiceTest, PublishesOnlyKnownBytesOverTheReviewedUnit) {
  const std::string changed = "service-template bytes changed before replacement";
  struct Case {
    std::string name;
    std::function<void(TemplateInstallation&)> arrange;
    std::function<std::string(const TemplateInstallation&)> reviewed, next;
    std::string error;
  };
  auto recorded = [](const TemplateInstallation& h) { return h.recorded; };
  auto generated = [](const TemplateInstallation& h) { return h.generated; };
  auto none = [](TemplateInstallation&) {};
  const Case cases[] = {
      {"generated over recorded", none, recorded, generated, ""},
      {"reload still pending",
       [](auto& h) {
         h.answers[std::string(kService) + " UnitFileState"] = h.properties({{"NeedDaemonReload", "yes"}});
       },
       recorded, generated, ""},
      {"recorded over generated",
       [](auto& h) { fs::testing::writeFile(h.paths.mainUnit, h.generated, 0644); }, generated, recorded, ""},
      {"overrides",
       [](auto& h) {
         h.answers[std::string(kService) + " UnitFileState"] = h.properties({{"DropInPaths", "/x"}});
       },
       recorded, generated, "service is disabled, has unreviewed overrides or loaded metadata differs"},
      {"installed differs from the review", none, generated, generated, changed},
      {"installed unknown", [](auto& h) { fs::testing::writeFile(h.paths.mainUnit, "[Unit]\n", 0644); },
       [](const auto&) { return std::string("[Unit]\n"); }, generated, changed},
      {"unknown bytes", none, recorded, [](const auto& h) { return h.generated + "# more\n"; },
       "only generated or protected original service bytes may be published"},
  };
  for (const Case& c : cases) {
    TemplateInstallation h;
    c.arrange(h);
    // Captured so that every refusal can be shown to leave the installed unit exactly as it was.
    const std::string before = h.installedUnit();
    EXPECT_EQ(errorText(h.host->PublishService(Context::background(), c.reviewed(h), c.next(h))), c.error)
        << c.name;
    // On success the unit holds the new bytes; on any error, the bytes from before the call.
    EXPECT_EQ(h.installedUnit(), c.error.empty() ? c.next(h) : before) << c.name;
    EXPECT_EQ(sfs::status(h.paths.mainUnit).permissions(), sfs::perms(0644)) << c.name;
  }
}

// recovery and manager are the systemctl answers for the two units, and error is the expected
// RecoveryIdle message.
struct IdleCase {
  std::string name;
  Result<std::string> recovery;
  Result<std::string> manager;
  std::string error;
  // Whether the Manager unit was asked at all.
  bool managerAsked = true;
  // When set, the context carries an offline scope for this installation, which reverses the
  // expectation for the Manager unit.
  bool offline = false;
};

// RecoveryIdle first reads the recovery unit, which must rest: inactive and dead, failed, or
// active and exited, loaded, with no control process. Only then does it read the Manager, which
// must be running or activating with no control process. Under this installation's offline scope,
// the Manager must instead be stopped or failed. A missing property reads as busy, while a sixth,
// repeated or unparsable line is invalid.
TEST(RecoveryIdleTest, TheRecoveryUnitRestsAndTheManagerRunsAsTheOperationExpects) {
  const std::string busy = "Manager recovery/startup service is busy or unverified";
  const std::string invalid = "invalid recovery service state";
  const std::string running = idleUnit("active", "running", "4321");
  const std::string stopped = idleUnit();
  const IdleCase cases[] = {
      {"idle and running", stopped, running, ""},
      {"recovery failed", idleUnit("failed", "failed"), running, ""},
      {"recovery oneshot done", idleUnit("active", "exited"), running, ""},
      {"recovery running", idleUnit("active", "running", "77"), running, busy, false},
      {"recovery activating", idleUnit("activating", "start"), running, busy, false},
      {"recovery with a control process", idleUnit("inactive", "dead", "0", "12"), running, busy, false},
      {"recovery not loaded",
       "ActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=0\nLoadState=not-found\n", running, busy,
       false},
      {"recovery sub-state empty", idleUnit("inactive", ""), running, busy, false},
      {"recovery pid not a number", idleUnit("inactive", "dead", "x"), running, busy, false},
      {"recovery property missing", "ActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=0\n", running,
       busy, false},
      {"recovery sixth property", stopped + "Result=success\n", running, invalid, false},
      {"recovery repeated property", stopped + "MainPID=0\n", running, invalid, false},
      {"recovery line without =", stopped + "MainPID\n", running, invalid, false},
      {"recovery unanswered", fail("no bus"), running, "no bus", false},
      {"manager activating", stopped, idleUnit("activating", "start-post", "4321"), ""},
      {"manager reloading", stopped, idleUnit("reloading", "reload", "4321"), busy},
      {"manager with a control process", stopped, idleUnit("active", "running", "4321", "99"), busy},
      {"manager stopped", stopped, stopped, busy},
      {"manager unanswered", stopped, fail("no bus"), "no bus"},
      {"offline, manager stopped", stopped, stopped, "", true, true},
      {"offline, manager failed", stopped, idleUnit("failed", "failed"), "", true, true},
      {"offline, manager running", stopped, running, busy, true, true},
  };
  // The fixture is reused, so systemctl is cleared per case to compare only this call's commands.
  TemplateInstallation h;
  for (const IdleCase& c : cases) {
    h.systemctl.clear();
    h.answers[kRecoveryService + " LoadState"] = c.recovery;
    h.answers[std::string(kService) + " LoadState"] = c.manager;
    Context ctx = Context::background();
    // The scope names this fixture's own state root and identity, so it counts as an offline
    // recovery of this installation.
    if (c.offline) {
      ctx = ctx.withValue<offlineScopeKey>(
          abnormalOfflineScope{.StateRoot = h.config.stateRoot, .Identity = h.config.identity});
    }
    EXPECT_EQ(errorText(h.host->RecoveryIdle(ctx)), c.error) << c.name;
    // Both units are queried for the same five properties.
    const std::string args = " --no-pager -p ActiveState -p SubState -p MainPID -p ControlPID -p LoadState";
    std::vector<std::string> want = {"show " + kRecoveryService + args};
    // A refused recovery unit ends the check before the Manager is asked.
    if (c.managerAsked) want.push_back("show " + std::string(kService) + args);
    EXPECT_EQ(h.systemctl, want) << c.name;
  }

  // The scope of another installation is no offline recovery of this one.
  h.answers[kRecoveryService + " LoadState"] = stopped;
  h.answers[std::string(kService) + " LoadState"] = stopped;
  // The scope differs from this installation only in profile id, and that difference alone makes
  // it foreign. The stopped Manager is then judged as in the online case and reported busy.
  Config other = h.config;
  other.identity.profileId = "line.b";
  const Context foreign = Context::background().withValue<offlineScopeKey>(
      abnormalOfflineScope{.StateRoot = other.stateRoot, .Identity = other.identity});
  EXPECT_EQ(errorText(h.host->RecoveryIdle(foreign)), busy);
}

// With true, ServiceInactive requires a project that never started. A recorded start attempt, a
// current release, an existing Go admission file or a Manager whose exit is not confirmed each
// refuse it, with the messages below.
TEST(ServiceInactiveTest, TheInitialInstallationMustNeverHaveStartedOrAdmittedAProject) {
  const std::string never = "service-template transition requires a never-activated project";
  struct Case {
    std::string name;
    std::function<void(TemplateInstallation&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"never activated", [](auto&) {}, ""},
      {"a start attempted", [](auto& h) { h.project->journal.startAttempted = true; }, never},
      {"a current release",
       [](auto& h) {
         h.project->journal.current = Release();
         h.project->journal.current->name = "r1";
       },
       never},
      {"an admission",
       [](auto& h) {
         fs::testing::writeFile(h.paths.stateRoot + "/data/go-admission.json", "{\"formatVersion\": 1}",
                                0600);
       },
       "prior Go admission prevents inactive service-template transition"},
      {"the Manager running",
       [](auto& h) {
         // An active, running Result answer means the Manager's exit is not confirmed.
         h.answers[std::string(kService) + " Result"] =
             "ActiveState=active\nSubState=running\nMainPID=4321\nResult=success\n";
       },
       "inactive Manager service exit not confirmed"},
  };
  for (const Case& c : cases) {
    TemplateInstallation h;
    c.arrange(h);
    EXPECT_EQ(errorText(h.host->ServiceInactive(Context::background(), true)), c.error) << c.name;
  }
}

// With false, a Manager that really runs must report the inactive health state, and then the
// recovery unit must rest. For the "active" fake, the Manager error wins even after the recovery
// unit is made busy, so the Manager is checked first.
TEST(ServiceInactiveTest, ARunningManagerMustBeInactiveWithARestingRecoveryUnit) {
  for (const std::string state : {"inactive", "active"}) {
    SCOPED_TRACE(state);
    TemplateInstallation h;
    // The fake release reports the loop's state; it is installed, aliased, given its unit and
    // started.
    SignedManager m = h.fakeRelease("0.47.33", "service review " + state);
    h.pointAliases(h.installFake(m, {{"states", state}}));
    h.writeUnit();
    const pid_t pid = h.startService();
    // The started process's pid is used in both answers, so systemd's MainPID agrees with the
    // running fake.
    h.answers[std::string(kService) + " Result"] =
        "ActiveState=active\nSubState=running\nMainPID=" + std::to_string(pid) + "\nResult=success\n";
    h.answers[std::string(kService) + " LoadState"] = idleUnit("active", "running", std::to_string(pid));
    EXPECT_EQ(errorText(h.host->ServiceInactive(Context::background(), false)),
              state == "inactive" ? "" : "inactive Manager required before service-template work");
    h.answers[kRecoveryService + " LoadState"] = idleUnit("active", "running", "77");
    EXPECT_EQ(errorText(h.host->ServiceInactive(Context::background(), false)),
              state == "inactive" ? "Manager recovery/startup service is busy or unverified"
                                  : "inactive Manager required before service-template work");
  }
}

// Every test starts from the fixture's inactive enrollment. on is that enrollment with host
// control switched on, and unitAfter is the unit generated for it.
class HostControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    on = h.config;
    on.hostControl = true;
    unitAfter = h.unitFor(on);
  }

  // Builds the view without a prior change and returns its enrollment change. On failure it
  // records the failure and returns an empty change, so later steps fail visibly.
  hostControlServiceChange review() {
    auto view = h.host->HostControlTemplate(Context::background(), nullptr);
    EXPECT_TRUE(view) << view.error().text();
    return view ? view->Enrollment.value_or(hostControlServiceChange{}) : hostControlServiceChange{};
  }

  // The recorded unit is the expected installed state and unitAfter is the target; reverse asks
  // for the opposite direction.
  Status publish(const hostControlServiceChange& change, bool reverse) {
    return h.host->PublishHostControl(Context::background(), change, h.recorded, unitAfter, reverse);
  }

  // The host-control tree is a sibling of the runtime data root.
  std::string hostControlRoot() const {
    return sfs::path(h.paths.runtimeDataRoot).parent_path() / "host-control";
  }

  TemplateInstallation h;
  Config on;
  std::string unitAfter;
};

TEST_F(HostControlTest, TheViewReviewsTheCurrentInactiveEnrollment) {
  auto view = h.host->HostControlTemplate(Context::background(), nullptr);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->Current, h.recorded);
  EXPECT_EQ(view->Expected, unitAfter);
  EXPECT_TRUE(view->Known);
  ASSERT_TRUE(view->Enrollment);
  EXPECT_EQ(textOf(view->Enrollment->before), h.enrollmentBytes(h.config));
  EXPECT_EQ(textOf(view->Enrollment->after), encoded(on));
  // The private digest is bootstrapSHA of the private settings file's bytes as they are on disk.
  EXPECT_EQ(view->Enrollment->privateSha256, bootstrapSHA(fs::testing::slurp(h.paths.privateSettings)));

  // With the reviewed change passed in, Known follows the installed unit: unitAfter is known, a
  // foreign unit is not.
  fs::testing::writeFile(h.paths.mainUnit, unitAfter, 0644);
  EXPECT_TRUE(h.host->HostControlTemplate(Context::background(), &*view->Enrollment)->Known);
  fs::testing::writeFile(h.paths.mainUnit, "[Unit]\n", 0644);
  EXPECT_FALSE(h.host->HostControlTemplate(Context::background(), &*view->Enrollment)->Known);

  // Reviewed, the published after state is still the same change.
  h.writeEnrollment(on);
  // Passing the change accepts an enrollment that is already in its after state, while the view
  // without a change refuses it, as the next test shows.
  EXPECT_TRUE(h.host->HostControlTemplate(Context::background(), &*view->Enrollment));
}

TEST_F(HostControlTest, AnEnrollmentOrPrivateSettingsOutsideTheReviewRefuseTheView) {
  const std::string current = "review the current inactive host enrollment before setup";
  // Without a change, the view requires the enrollment on disk to be the current inactive one; the
  // switched one or any other edit is refused.
  h.writeEnrollment(on);
  EXPECT_EQ(errorText(h.host->HostControlTemplate(Context::background(), nullptr)), current);
  Config other = h.config;
  other.backupDays = 9;
  h.writeEnrollment(other);
  EXPECT_EQ(errorText(h.host->HostControlTemplate(Context::background(), nullptr)), current);

  h.writeEnrollment(h.config);
  // After the review, editing the private settings refuses both the view and publication.
  // Publication then leaves the unit as recorded and creates no host-control tree.
  const hostControlServiceChange change = review();
  PrivateSettings edited = h.settings;
  edited.port = 8081;
  h.writePrivate(edited);
  EXPECT_EQ(errorText(h.host->HostControlTemplate(Context::background(), &change)),
            "host enrollment or private settings changed; no adoption");
  EXPECT_EQ(errorText(publish(change, false)),
            "unknown service/configuration bytes prevent host enrollment change");
  EXPECT_EQ(h.installedUnit(), h.recorded);
  EXPECT_FALSE(sfs::exists(hostControlRoot()));
}

TEST_F(HostControlTest, ForwardPreparesHostControlAndSwitchesTheUpdaterToTheNewEnrollment) {
  const hostControlServiceChange change = review();
  // Kept to show that publication replaced the host's project with a newly built one.
  const std::shared_ptr<SoftwareProject> before = h.host->services;
  const Status published = publish(change, false);
  ASSERT_TRUE(published) << errorText(published);
  EXPECT_EQ(fs::testing::slurp(h.paths.enrollment), encoded(on));
  EXPECT_EQ(sfs::status(h.paths.enrollment).permissions(), sfs::perms(0600));
  EXPECT_EQ(h.installedUnit(), unitAfter);
  EXPECT_EQ(h.updater.Config, on);
  // Exactly one project is built, and it is built from the enabled config.
  ASSERT_EQ(h.projectsBuilt.size(), 1U);
  EXPECT_EQ(h.projectsBuilt[0], on);
  EXPECT_NE(h.host->services, before);

  // Each directory of the host-control tree with its expected mode, owner and group.
  const struct {
    std::string rel;
    unsigned mode;
    uid_t uid;
    gid_t gid;
  } dirs[] = {{"", 0750, 0, 4243},
              {"/system", 0750, 0, 4243},
              {"/network", 0750, 0, 4243},
              {"/private", 0700, 0, 4243},
              {"/system/requests", 0700, 4242, 4243},
              {"/network/requests", 0700, 4242, 4243},
              {"/network/responses", 0700, 4242, 4243}};
  for (const auto& d : dirs) {
    struct stat st {};
    // lstat does not follow links, so a symlink here fails the directory check.
    ASSERT_EQ(::lstat((hostControlRoot() + d.rel).c_str(), &st), 0) << d.rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d.rel;
    // The mask keeps the permission and special bits, so setuid, setgid or sticky bits would also
    // fail.
    EXPECT_EQ(st.st_mode & 07777, d.mode) << d.rel;
    EXPECT_EQ(st.st_uid, d.uid) << d.rel;
    EXPECT_EQ(st.st_gid, d.gid) << d.rel;
  }

  // Repeating it finds everything in its after state.
  EXPECT_TRUE(publish(change, false));
  EXPECT_EQ(h.installedUnit(), unitAfter);
}

TEST_F(HostControlTest, ACrashBetweenTheReplacementsIsRepeatedOrReversed) {
  const hostControlServiceChange change = review();
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    // Clearing the tree shows whether this publication created it again.
    sfs::remove_all(hostControlRoot());
    // The enrollment was replaced, the unit not yet.
    h.writeEnrollment(on);
    fs::testing::writeFile(h.paths.mainUnit, h.recorded, 0644);
    // The updater still holds the old config, as after a crash between the two replacements.
    h.updater.Config = h.config;
    const Status published = publish(change, reverse);
    ASSERT_TRUE(published) << errorText(published);
    // Forward completes the switch; reverse restores the enrollment as well as the unit.
    EXPECT_EQ(fs::testing::slurp(h.paths.enrollment), reverse ? h.enrollmentBytes(h.config) : encoded(on));
    EXPECT_EQ(h.installedUnit(), reverse ? h.recorded : unitAfter);
    EXPECT_EQ(h.updater.Config.hostControl, !reverse);
    // A reverse prepares no host control.
    EXPECT_EQ(sfs::exists(hostControlRoot()), !reverse);
  }
}

// Publication refuses a unit outside the review, a Manager not confirmed stopped and a unit
// override, writing nothing. It checks the private settings again after writing the files, so an
// edit made while the project is being built is refused after the enrollment was written.
TEST_F(HostControlTest, PublicationRefusesFilesOutsideTheReviewAndConfirmsThePrivateSettings) {
  const hostControlServiceChange change = review();
  struct Case {
    std::string name;
    std::function<void(TemplateInstallation&)> arrange;
    std::string error;
    // Whether the files were written before the refusal.
    bool published = false;
  };
  const Case cases[] = {
      {"unit unknown", [](auto& inst) { fs::testing::writeFile(inst.paths.mainUnit, "[Unit]\n", 0644); },
       "unknown service/configuration bytes prevent host enrollment change"},
      {"Manager running",
       [](auto& inst) {
         inst.answers[std::string(kService) + " Result"] =
             "ActiveState=active\nSubState=running\nMainPID=4321\nResult=success\n";
       },
       "inactive Manager service exit not confirmed"},
      {"override",
       [](auto& inst) {
         inst.answers[std::string(kService) + " UnitFileState"] = inst.properties({{"DropInPaths", "/x"}});
       },
       "service is disabled, has unreviewed overrides or loaded metadata differs"},
      {"private settings edited during publication",
       [](auto& inst) {
         // The builder rewrites the private settings while publication is under way, which the
         // later check must detect.
         inst.host->newProject = [&inst](const Config& c,
                                         const PrivateSettings&) -> Result<std::shared_ptr<SoftwareProject>> {
           PrivateSettings edited = inst.settings;
           edited.port = 8081;
           inst.writePrivate(edited);
           inst.projectsBuilt.push_back(c);
           return std::shared_ptr<SoftwareProject>(std::make_shared<ProjectDouble>());
         };
       },
       "private settings changed during host setup", true},
  };
  // The original answers and builder are saved so that each case starts from them.
  const auto answers = h.answers;
  const SoftwareProjectBuilder builder = h.host->newProject;
  for (const Case& c : cases) {
    h.answers = answers;
    h.host->newProject = builder;
    c.arrange(h);
    EXPECT_EQ(errorText(publish(change, false)), c.error) << c.name;
    // Only the mid-publication case has already written the switched enrollment.
    EXPECT_EQ(fs::testing::slurp(h.paths.enrollment), c.published ? encoded(on) : h.enrollmentBytes(h.config))
        << c.name;
    // Restores the files and the updater to the inactive state so that no case leaks into the
    // next.
    h.writeEnrollment(h.config);
    fs::testing::writeFile(h.paths.mainUnit, h.recorded, 0644);
    h.writePrivate(h.settings);
    h.updater.Config = h.config;
  }
}

}  // namespace
}  // namespace zorv::manager::testing
