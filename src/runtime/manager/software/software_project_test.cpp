#include "runtime/manager/software/software_project.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "core/managerwire/project_feature_catalog.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/stand_in_manager.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::SoftwareInstallation;
using zorv::testing::StandInManager;
using Features = std::vector<std::string>;

std::string legacyReport(const Features& projectFeatures, const std::string& version = "0.47.33") {
  std::string list;
  for (const std::string& f : projectFeatures) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  return R"({"application":"Zorv Runtime Manager","features":[],"managerProtocol":1,"plcContacted":false,)"
         R"("projectFeatures":[)" +
         list + R"(],"servicesStarted":false,"stateSchema":1,"version":")" + version + R"("})";
}

// Installs a stand-in candidate signed as release 0.47.33.
SoftwareRelease installCandidate(const SoftwareInstallation& s, const StandInManager& m) {
  const testing::SignedManager signed_ =
      testing::signedManager("0.47.33", zorv::testing::standInManagerScript(m));
  s.install(signed_);
  return signed_.record;
}

StandInManager answering(std::string output) {
  StandInManager m;
  m.writes.push_back({.text = std::move(output)});
  return m;
}

Features probeWorkspaces(const SoftwareInstallation& s) {
  Features out;
  for (const auto& e : sfs::directory_iterator(s.paths.stateRoot + "/cache")) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(RequiredProjectFeatures, EachSourceAddsItsFeaturesSortedAndUnique) {
  struct Case {
    std::string name;
    std::function<void(SoftwareInstallation&)> arrange;
    Features features;
    std::string error = "";
  };
  const std::string v2 = "manager-project-feature-catalog-v2";
  const std::string v3 = "manager-project-feature-catalog-v3";
  auto data = [](SoftwareInstallation& s, const std::string& name) {
    writeFile(s.paths.stateRoot + "/data/" + name, "{}", 0600);
  };
  const std::vector<Case> cases = {
      {"a fresh device", [](auto&) {}, {}},
      {"a frame origin policy",
       [](SoftwareInstallation& s) { s.updater.databaseEnvironment["FRAME_ALLOWED_ORIGINS"] = ""; },
       {v2, v3, "runtime-frame-origin-policy-v1"}},
      {"a native compatibility journal",
       [&](SoftwareInstallation& s) { data(s, "native-compatibility.json"); },
       {},
       "native compatibility journal scope differs"},
      {"native protocols 31 and 32",
       [](SoftwareInstallation& s) {
         s.updater.Config.nativeProtocols = std::vector<json::Int>{31, 32};
       },
       {"native-protocol-32-v1"}},
      {"native protocol 33",
       [](SoftwareInstallation& s) { s.updater.Config.nativeProtocols = std::vector<json::Int>{33}; },
       {"compiled-presentation-abi2-v1", "manager-native-numeric-compatibility-v1", "native-protocol-33-v1"}},
      {"native protocols 33 and 34",
       [](SoftwareInstallation& s) {
         s.updater.Config.nativeProtocols = std::vector<json::Int>{33, 34};
       },
       {"compiled-presentation-abi2-v1", "manager-native-numeric-compatibility-v1",
        "manager-native-state-compatibility-v1", v2, v3, "native-protocol-33-v1", "native-protocol-34-v1"}},
      {"project signing trust",
       [](SoftwareInstallation& s) { writeFile(s.paths.releaseRoot + "/.signing-trust.json", "{}", 0600); },
       {"project-signing-trust-v1"}},
      {"an original cutover record",
       [&](SoftwareInstallation& s) { data(s, "original-cutover-x.json"); },
       {},
       "retained original recovery preparation cannot be verified before Manager change"},
      {"a prefixed name without .json and unrelated files",
       [&](SoftwareInstallation& s) {
         data(s, "original-cutover-x");
         data(s, "initial-candidate-.json.tmp");
         data(s, "notes.txt");
       },
       {}},
      {"a source inspection of no valid id",
       [&](SoftwareInstallation& s) { data(s, "legacy-source-inspection-x.json"); },
       {},
       "retained source inspection cannot be verified before Manager change"},
      {"an initial candidate of no valid id",
       [&](SoftwareInstallation& s) { data(s, "initial-candidate-x.json"); },
       {},
       "retained initial candidate checkpoint cannot be verified before Manager change"},
      {"a state archive in the backups",
       [](SoftwareInstallation& s) {
         sfs::create_directories(s.paths.stateRoot + "/backups");
         writeFile(s.paths.stateRoot + "/backups/2026-12-14.zorvstate", "x", 0600);
         writeFile(s.paths.stateRoot + "/backups/notes.txt", "x", 0600);
       },
       {"sql-archive-sequences-v2"}},
  };
  for (const Case& c : cases) {
    SoftwareInstallation s;
    c.arrange(s);
    auto features = requiredProjectFeatures(s.updater, Context::background());
    EXPECT_EQ(errorText(features), c.error) << c.name;
    if (features) {
      EXPECT_EQ(*features, c.features) << c.name;
    }
  }
}

// Step 3 on the test server: a preserved MySQL archive that holds history
// mappings requires their reader, and an archive nobody serves stops the
// change with the history check's own error.
TEST(RequiredProjectFeatures, APreservedMySQLArchiveAddsWhatItsHistoryNeeds) {
  auto created = database::testing::TestSchema::create();
  ASSERT_TRUE(created) << errorText(created);
  std::unique_ptr<database::testing::TestSchema> schema = std::move(*created);
  {
    database::DB admin = schema->admin();
    ASSERT_TRUE(database::Migrate(Context::background(), admin));
    ASSERT_TRUE(admin.exec(Context::background(),
                           "INSERT INTO history_mappings_v1(mapping_id,project_id,machine_id,source_kind,"
                           "source_id,descriptor_json) VALUES ('m','p','x','signal','s','{}')"));
    admin.close();
  }
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
  const char* user = std::getenv("ZORV_TEST_MYSQL_USER");
  SoftwareInstallation s;
  s.updater.databaseEnvironment = {
      {"ZORV_GO_DATABASE_URL",
       fmt::format("mysql://{}@{}:{}/{}", user && *user ? user : "root", host && *host ? host : "127.0.0.1",
                   port && *port ? port : "3306", schema->name())},
      {"ZORV_GO_AUTH_SECRET", std::string(32, 's')}};
  auto features = requiredProjectFeatures(s.updater, Context::background());
  ASSERT_TRUE(features) << features.error().text();
  EXPECT_EQ(*features, (Features{"history-mapping-v1", "manager-project-feature-catalog-v2"}));

  s.updater.databaseEnvironment["ZORV_GO_DATABASE_URL"] = "mysql://runtime:closed@127.0.0.1:1/zorv";
  auto unreachable = requiredProjectFeatures(s.updater, Context::background());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(),
            errorText(preservedHistoryRequirements(Context::background(), s.updater.databaseEnvironment,
                                                   s.updater.Config)));
}

// A retained cutover journal is read through the legacy controller: when
// the controller cannot even be built, its own error says why.
TEST(RequiredProjectFeatures, ALegacyCutoverJournalPassesOnTheControllersError) {
  SoftwareInstallation s;
  writeFile(s.paths.stateRoot + "/data/legacy-cutover.json", "{}", 0600);
  auto features = requiredProjectFeatures(s.updater, Context::background());
  ASSERT_FALSE(features);
  EXPECT_TRUE(
      features.error().text().ends_with("/etc/zorv-runtime-manager/legacy.json: no such file or directory"))
      << features.error().text();
}

TEST(RequiredProjectFeatures, RetainedRecordsAreJudgedBeforeTheJournalsReleases) {
  SoftwareInstallation s;
  writeFile(s.paths.stateRoot + "/data/journal.json",
            R"({"formatVersion":1,"operationId":"op","operation":"activate","phase":"complete",)"
            R"("updatedAt":"2026-12-14T08:00:00Z","current":{"name":"missing-release","manifest":{},)"
            R"("manifestSha256":")" +
                std::string(64, 'a') +
                R"("},"stateMayHaveChanged":false,"servicesStopped":false,"startAttempted":false,)"
                R"("enableAttempted":false})",
            0600);
  auto broken = requiredProjectFeatures(s.updater, Context::background());
  ASSERT_FALSE(broken);
  const std::string prefix = "signed project release cannot be verified before Manager change: ";
  ASSERT_TRUE(broken.error().text().starts_with(prefix)) << broken.error().text();
  ASSERT_TRUE(broken.error().cause().has_value());
  EXPECT_EQ(prefix + broken.error().cause()->text(), broken.error().text());

  writeFile(s.paths.stateRoot + "/data/original-cutover-x.json", "{}", 0600);
  EXPECT_EQ(errorText(requiredProjectFeatures(s.updater, Context::background())),
            "retained original recovery preparation cannot be verified before Manager change");
}

// The journal's releases are validated afresh: their contract's features
// are required, and a digest that no longer matches the journal stops the
// change.
TEST(RequiredProjectFeatures, JournalReleasesAddTheirContractOrStopOnAChangedDigest) {
  SoftwareInstallation s;
  zorv::testing::Ed25519Signer signer;
  s.updater.Config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
  const testing::ManagedRelease kept = testing::layManagedRelease(
      s.updater.Config, signer,
      {.buildId = "kept",
       .editManifest =
           [](Manifest& m) { m.runtime->requiredManagerFeatures = {"online-automatic-backup-v1"}; },
       .editReport =
           [](BuildReport& r) { r.runtime.requiredManagerFeatures = {"online-automatic-backup-v1"}; }});
  Manager writer;
  writer.config = s.updater.Config;
  writer.now = [] { return time::Instant::fromUnix(1765706400); };
  writer.write = writeDocumentDurable;
  Journal journal;
  journal.operationId = "0f6e1c0a-7a38-4b1e-9a55-1d2c3b4a5f60";
  journal.current = kept.release();
  ASSERT_TRUE(writer.save(journal, "active"));
  auto features = requiredProjectFeatures(s.updater, Context::background());
  ASSERT_TRUE(features) << features.error().text();
  EXPECT_EQ(*features, (Features{"online-automatic-backup-v1", "sql-archive-sequences-v2"}));

  journal.current->manifestSha256[0] = journal.current->manifestSha256[0] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(writer.save(journal, "active"));
  EXPECT_EQ(errorText(requiredProjectFeatures(s.updater, Context::background())),
            "signed project release checksum changed before Manager change");
}

// A journal release qualified against a reviewed Native34 provider needs a
// candidate whose catalog declares its provider.
TEST(ProjectRequirements, ARetainedQualifiedReleaseNeedsTheCandidatesProviderDeclaration) {
  SoftwareInstallation s;
  zorv::testing::Ed25519Signer signer;
  s.updater.Config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
  s.updater.Config.nativeProtocols = std::vector<json::Int>{34};
  constexpr auto qualify = testing::qualifyLinuxNative34;
  const testing::ManagedRelease qualified = testing::layManagedRelease(
      s.updater.Config, signer,
      {.buildId = "qualified", .editManifest = qualify, .editReport = [&](BuildReport& r) {
         Manifest m = testing::managedManifest({}, "");
         qualify(m);
         r.runtime = *m.runtime;
       }});
  Manager writer;
  writer.config = s.updater.Config;
  writer.now = [] { return time::Instant::fromUnix(1765706400); };
  writer.write = writeDocumentDurable;
  Journal journal;
  journal.operationId = "0f6e1c0a-7a38-4b1e-9a55-1d2c3b4a5f60";
  journal.current = qualified.release();
  ASSERT_TRUE(writer.save(journal, "active"));

  // A v3 catalog without a provider profile; the script names its own digest.
  StandInManager m;
  m.writes = {
      {.text = R"({"catalogVersion":3,"feature":"manager-project-feature-catalog-v3",)"
               R"("managerProtocol":1,"managerVersion":"0.47.33","platform":")" +
               s.updater.Config.platform + R"(","managerSha256":")",
       .command = "sha256sum \"$0\" | cut -c1-64 | tr -d '\\n'"},
      {.text = R"(","legacyCatalogSha256":")" + std::string(64, 'c') +
               R"(","features":["manager-project-feature-catalog-v2","manager-project-feature-catalog-v3"],)"
               R"("servicesStarted":false,"plcContacted":false})"}};
  const SoftwareRelease candidate = installCandidate(s, m);
  const Features required = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3"};
  EXPECT_EQ(errorText(verifyProjectRequirements(s.updater, Context::background(), required, candidate)),
            "retained signed Runtime provider identity requires a reviewed Manager/recovery V3 provider "
            "declaration");
  EXPECT_TRUE(probeWorkspaces(s).empty());
}

TEST(ProjectRequirements, TheLegacySelfTestAnswersWhenNoCatalogIsRequired) {
  SoftwareInstallation s;
  StandInManager m = answering(legacyReport({"native-protocol-32-v1", "online-automatic-backup-v1"}));
  m.recordDir = s.tree / "record";
  sfs::create_directories(m.recordDir);
  m.writes.front().command = "cat > " + m.recordDir + "/stdin";
  const SoftwareRelease candidate = installCandidate(s, m);
  ASSERT_TRUE(
      verifyProjectRequirements(s.updater, Context::background(), {"native-protocol-32-v1"}, candidate));

  std::vector<std::string> args;
  std::string recorded = slurp(m.recordDir + "/args");
  for (std::size_t at = 0; at < recorded.size();) {
    std::size_t nl = recorded.find('\n', at);
    args.push_back(recorded.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(args.size(), 3u) << recorded;
  EXPECT_EQ(args[0], "self-test");
  EXPECT_EQ(args[1], "--data-root");
  EXPECT_TRUE(args[2].starts_with(s.paths.stateRoot + "/cache/.manager-project-check-")) << args[2];
  EXPECT_EQ(slurp(m.recordDir + "/env"),
            "PATH=/usr/bin:/bin\nLANG=C.UTF-8\nHOME=" + args[2] + "\nTMPDIR=" + args[2] + "\n");
  EXPECT_EQ(slurp(m.recordDir + "/stdin"), "");
  EXPECT_TRUE(probeWorkspaces(s).empty());

  Status missing = verifyProjectRequirements(s.updater, Context::background(),
                                             {"a-feature", "b-feature", "native-protocol-32-v1"}, candidate);
  ASSERT_FALSE(missing);
  auto op = findOperationError(missing.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_manager_upgrade_required");
  EXPECT_NE(op->message.find("manca a-feature."), std::string::npos) << op->message;

  Features tooMany;
  for (int i = 0; i < 33; ++i) tooMany.push_back("feature-" + std::to_string(100 + i));
  EXPECT_EQ(errorText(verifyProjectRequirements(s.updater, Context::background(), tooMany, candidate)),
            "bounded required Manager feature inventory required");

  // A catalog is asked for in its own dialect, with no fallback.
  EXPECT_EQ(errorText(verifyProjectRequirements(s.updater, Context::background(),
                                                {"manager-project-feature-catalog-v2"}, candidate)),
            "Manager catalog v2 version/closed response mismatch");
}

TEST(ProjectRequirements, TheProbeRunnerJudgesOnlyItsChildsWholeBoundedAnswer) {
  struct Case {
    std::string name;
    StandInManager stand;
    std::string error;
    std::chrono::milliseconds deadline{60000};
  };
  const std::string report = legacyReport({"native-protocol-32-v1"});
  const std::string mismatch = "Manager project compatibility identity/contract mismatch";
  const std::string failed = "Manager project compatibility self-test failed";
  StandInManager warning;
  warning.writes = {{.fd = 2, .text = "warning: slow disk\n"}, {.text = report}};
  StandInManager sleeper = answering(report);
  sleeper.sleepSeconds = 30;
  StandInManager rewriting = answering(report);
  rewriting.writes.front().command = "printf x >> \"$0\"";
  const std::vector<Case> cases = {
      {"an answer", answering(report), ""},
      {"a warning before the answer", warning, mismatch},
      {"another version", answering(legacyReport({}, "0.47.34")), mismatch},
      {"trailing text", answering(report + "x"), mismatch},
      {"65536 bytes", answering(report + std::string(65536 - report.size(), ' ')), ""},
      {"65537 bytes", answering(report + std::string(65537 - report.size(), ' ')), failed},
      {"a failing exit",
       [&] {
         StandInManager m = answering(report);
         m.exitStatus = 2;
         return m;
       }(),
       failed},
      {"a sleeper past the caller's deadline", sleeper, failed, std::chrono::milliseconds(500)},
      {"a candidate rewriting its executable", rewriting, "Manager executable integrity failed"},
  };
  for (const Case& c : cases) {
    SoftwareInstallation s;
    const SoftwareRelease candidate = installCandidate(s, c.stand);
    auto [ctx, cancel] = Context::background().withTimeout(c.deadline);
    const auto started = std::chrono::steady_clock::now();
    auto features = probeProjectFeatures(s.updater, ctx, candidate);
    cancel();
    EXPECT_EQ(errorText(features), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.name;
    if (features) {
      EXPECT_EQ(*features, Features{"native-protocol-32-v1"}) << c.name;
    }
    EXPECT_TRUE(probeWorkspaces(s).empty()) << c.name;
  }
}

// The stand-in Manager that the host tests run as the service answers the
// probes from its scenario, so that one release both serves and is probed.
TEST(ProjectRequirements, TheServicesStandInAnswersEachDialectFromItsScenario) {
  SoftwareInstallation s;
  const testing::SignedManager m =
      testing::signedManager("0.47.33", slurp(testing::fakeProgram("zorv-fake-manager")) + "\nprobed\n");
  const std::string exe = s.install(m);
  const std::string v2 = "manager-project-feature-catalog-v2";
  const std::string v3 = "manager-project-feature-catalog-v3";
  auto catalog = [&](int version) {
    managerwire::ProjectFeatureCatalogV3 c;
    c.catalogVersion = version;
    c.feature = version == 3 ? v3 : v2;
    c.managerProtocol = 1;
    c.managerVersion = "0.47.33";
    c.platform = s.updater.Config.platform;
    c.managerSha256 = m.record.sha256;
    c.legacyCatalogSha256 = std::string(64, 'c');
    c.features =
        version == 3 ? Features{v2, v3, "native-protocol-32-v1"} : Features{v2, "native-protocol-32-v1"};
    c.servicesStarted = false;
    c.plcContacted = false;
    return json::encode(c);
  };
  const std::string failed = "Manager project compatibility self-test failed";
  struct Case {
    std::string name;
    Features required;
    std::map<std::string, std::string> scenario;
    std::string error;
    // The catalog argument the probe passed, "" for the legacy document.
    std::string asked;
    // A child that sleeps until killed: the caller ends the call once the
    // child has written down how it was asked, however slow the host.
    bool endedOnceAsked = false;
  };
  const std::vector<Case> cases = {
      {"the legacy document",
       {"native-protocol-32-v1"},
       {{"projectFeatures", "native-protocol-32-v1"}},
       "",
       ""},
      {"a catalog v2", {v2, "native-protocol-32-v1"}, {{"catalogV2", catalog(2)}}, "", "2"},
      {"a catalog v3", {v2, v3, "native-protocol-32-v1"}, {{"catalogV3", catalog(3)}}, "", "3"},
      {"no catalog v3, and no fallback",
       {v2, v3},
       {{"projectFeatures", v2 + "," + v3}},
       "Manager catalog v3 self-test unsupported or failed; no legacy fallback",
       "3"},
      {"a warning first",
       {"native-protocol-32-v1"},
       {{"projectFeatures", "native-protocol-32-v1"}, {"selfTestMode", "warn"}},
       "Manager project compatibility identity/contract mismatch",
       ""},
      {"a failure", {"native-protocol-32-v1"}, {{"selfTestMode", "fail"}}, failed, ""},
      {"a flood", {"native-protocol-32-v1"}, {{"selfTestMode", "flood"}}, failed, ""},
      {"a sleeper", {"native-protocol-32-v1"}, {{"selfTestMode", "sleep"}}, failed, "", true},
  };
  const std::string dir = sfs::path(exe).parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scenario = "version=0.47.33\nrecordSelfTests=1\n";
    for (const auto& [k, v] : c.scenario) scenario += k + "=" + v + "\n";
    writeFile(dir + "/fake-manager.scenario", scenario);
    sfs::remove(dir + "/fake-manager.self-tests");
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    std::optional<zorv::testing::CancelWhen> caller;
    if (c.endedOnceAsked) {
      caller.emplace(cancel, [&] { return slurp(dir + "/fake-manager.self-tests").ends_with("\n"); });
    }
    EXPECT_EQ(errorText(verifyProjectRequirements(s.updater, ctx, c.required, m.record)), c.error);
    if (caller) {
      EXPECT_TRUE(caller->held());
    }
    cancel();
    const std::string asked = slurp(dir + "/fake-manager.self-tests");
    const std::string catalogArgument = c.asked.empty() ? "" : " --feature-catalog-version=" + c.asked;
    EXPECT_TRUE(asked.starts_with("self-test --data-root " + s.paths.stateRoot + "/cache/.manager-project-"))
        << asked;
    EXPECT_TRUE(asked.ends_with(catalogArgument + "\n")) << asked;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
    EXPECT_TRUE(probeWorkspaces(s).empty());
  }
  // A missing feature is the upgrade refusal, whatever the dialect.
  writeFile(dir + "/fake-manager.scenario", "version=0.47.33\ncatalogV2=" + catalog(2) + "\n");
  Status missing =
      verifyProjectRequirements(s.updater, Context::background(),
                                {v2, "native-protocol-32-v1", "online-automatic-backup-v1"}, m.record);
  ASSERT_FALSE(missing);
  auto op = findOperationError(missing.error());
  ASSERT_TRUE(op) << missing.error().text();
  EXPECT_EQ(op->code, "runtime_manager_upgrade_required");
}

}  // namespace
}  // namespace zorv::manager
