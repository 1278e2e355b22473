/*
 * Works out which project features the Runtime state on disk requires, and asks a Manager release
 * whether it serves them by running that release's own self-test. requiredProjectFeatures gathers
 * names into one Required set from the backend environment, the native journal, retained records,
 * the entries under data, the journal's kept releases, migration and backups.
 * verifyProjectRequirements picks the probe dialect from that list and verifies the release before
 * and after probing. checkReleaseRecovery gates production releases that need the recovery
 * bootstrap, checking service, refresh, native and recovery state in a fixed order.
 */
#include "runtime/manager/software/software_project.hpp"

#include <fcntl.h>

#include <algorithm>
#include <initializer_list>
#include <set>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/managerwire/self_test.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/original_cutover_linux.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/legacy/source_preflight.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/provider_contract.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/native_startup_gate.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

using managerwire::ProjectFeatureCatalogV2;
using managerwire::ProjectFeatureCatalogV3;

// Cap on the captured self-test output; a child that writes more fails the probe with the
// capture's own error instead of returning truncated text.
constexpr std::size_t kProbeOutputLimit = 65536;
// The catalog names double as required-feature names: finding one in the required list is what
// selects the v3 or v2 probe in verifyProjectRequirements.
constexpr std::string_view kCatalogV2 = "manager-project-feature-catalog-v2";
constexpr std::string_view kCatalogV3 = "manager-project-feature-catalog-v3";
// Added for SQLite-backed releases, for an unaborted migration and for any .zorvstate backup.
constexpr std::string_view kSequences = "sql-archive-sequences-v2";

// Collects feature names in a std::set, so a name added by several sources appears once and list()
// returns the names sorted in byte order.
class Required {
 public:
  void add(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) set_.emplace(n);
  }
  void add(std::string_view name) { set_.emplace(name); }
  [[nodiscard]] std::vector<std::string> list() const { return {set_.begin(), set_.end()}; }

 private:
  std::set<std::string> set_;
};

// Everything protocol 34 needs, including the protocol-33 features and both catalog names, so
// requiring protocol 34 also forces the v3 probe.
const std::initializer_list<std::string_view> kProtocol34 = {kCatalogV2,
                                                             kCatalogV3,
                                                             "native-protocol-34-v1",
                                                             "native-protocol-33-v1",
                                                             "compiled-presentation-abi2-v1",
                                                             "manager-native-state-compatibility-v1"};

// A missing directory lists as empty; names come back in byte order.
Result<std::vector<std::string>> listNames(const std::string& dir) {
  // O_DIRECTORY makes a non-directory fail here rather than at the read; only not-found turns into
  // an empty list, and any other error is returned.
  auto opened = fs::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened) {
    if (opened.error().isNotFound()) return std::vector<std::string>{};
    return fail(opened.error());
  }
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(*opened));
  // Sorting makes the visiting order, and so the first entry that fails, the same on every run.
  std::ranges::sort(names);
  return names;
}

// The id between prefix and ".json", when name has that form.
std::optional<std::string_view> recordId(std::string_view name, std::string_view prefix) {
  // Example: prefix "initial-candidate-" (18 characters) and "initial-candidate-abc.json" (26)
  // give substr(18, 26-18-5 = 3), which is "abc". The size check keeps that length from going
  // negative when prefix and suffix overlap; "initial-candidate-.json" passes with an empty id.
  if (!name.starts_with(prefix) || !name.ends_with(".json") || name.size() < prefix.size() + 5)
    return std::nullopt;
  return name.substr(prefix.size(), name.size() - prefix.size() - 5);
}

Status addEnvironment(const SoftwareUpdater& u, const Context& ctx, Required& r) {
  BackendEnvironment env = ZORV_TRY(loadBackendEnvironment(u.databaseEnvironment, u.Config));
  // A frame-origin setting adds the origin policy and both catalogs, so its presence alone forces
  // the v3 probe.
  if (env.contains("FRAME_ALLOWED_ORIGINS"))
    r.add({"runtime-frame-origin-policy-v1", kCatalogV2, kCatalogV3});
  // Each preserved-history requirement is added as it stands; two of them also add catalog names
  // that raise the probe dialect.
  std::vector<std::string> history = ZORV_TRY(preservedHistoryRequirements(ctx, env, u.Config));
  for (const std::string& f : history) {
    r.add(f);
    if (f == "history-mapping-v1") r.add(kCatalogV2);
    if (f == "runtime-internal-variables-v1") r.add({kCatalogV2, kCatalogV3});
  }
  return ok();
}

Status addNative(const SoftwareUpdater& u, Required& r) {
  // The journal's presence alone requires the refresh feature; its target protocol then adds that
  // protocol's features.
  std::optional<nativeCompatibilityJournal> native = ZORV_TRY(readNativeCompatibility(u.Config));
  if (native) {
    r.add("manager-native-compatibility-refresh-v1");
    if (native->input.targetProtocol == 33) r.add("manager-native-numeric-compatibility-v1");
    if (native->input.targetProtocol == 34) r.add(kProtocol34);
  }
  // An absent nativeProtocols list counts as empty, and any protocol other than 32, 33 or 34 adds
  // nothing.
  for (json::Int protocol : u.Config.nativeProtocols.value_or(std::vector<json::Int>{})) {
    if (protocol == 32) r.add("native-protocol-32-v1");
    if (protocol == 33) {
      r.add({"native-protocol-33-v1", "manager-native-numeric-compatibility-v1",
             "compiled-presentation-abi2-v1"});
    }
    if (protocol == 34) r.add(kProtocol34);
  }
  return ok();
}

Status addRetainedRecords(const SoftwareUpdater& u, Required& r) {
  // A reader's error fails the whole computation through ZORV_TRY; only a record that is present
  // adds its feature.
  if (ZORV_TRY(readInitialOwner(u.Config))) r.add("initial-owner-receipt-v1");
  if (ZORV_TRY(readDatabaseProviderRecord(u.Config))) r.add("mysql-shadow-state-v1");
  for (const std::string& f : enrolledHostProjectFeatures(u.Config)) r.add(f);
  // Original-source enrollment is read only on linux- platforms, and when it is present, split
  // original policies must be absent or the computation fails.
  if (u.Config.platform.starts_with("linux-")) {
    if (ZORV_TRY(loadOriginalSourceEnrollment(u.Config, *u.paths))) {
      ZORV_TRY(requireNoSplitOriginalPolicies(u.Config, *u.paths));
      r.add("original-source-enrollment-v1");
    }
  }
  return ok();
}

// One entry of <stateRoot>/data, judged by its name alone. The prefixed
// records replace their loader's error by the sentence of their kind.
Status addDataEntry(const SoftwareUpdater& u, std::string_view name, Required& r) {
  // A controller error is returned as it is, while a journal that fails to load or is absent gets
  // the one handover sentence.
  if (name == "legacy-cutover.json") {
    auto controller = loadLegacyControllerForStatus(u.Config, *u.paths);
    if (!controller) return fail(controller.error());
    auto journal = (*controller)->load();
    if (!journal || !*journal)
      return fail("retained original handover cannot be verified before Manager change");
    if ((*journal)->unmanaged) r.add("unmanaged-owner-readback-v1");
    return ok();
  }
  if (name == "automatic-backup.json") {
    // Loaded only to prove it reads; its error passes through unchanged, unlike the prefixed
    // records below.
    ZORV_TRY(readBackupSchedule(true, u.Config));
    r.add("online-automatic-backup-v1");
  } else if (name == "snapshot-workspace.json") {
    ZORV_TRY(loadSnapshotWorkspace(u.Config));
    r.add("online-automatic-backup-v1");
  } else if (auto operation = recordId(name, "original-cutover-")) {
    auto record = loadOriginalCutover(*operation, u.Config);
    if (!record || !*record) {
      return fail("retained original recovery preparation cannot be verified before Manager change");
    }
    r.add("original-recovery-gate-v1");
  } else if (auto id = recordId(name, "legacy-source-inspection-")) {
    auto record = loadSourceInspection(*id, u.Config);
    if (!record || !*record)
      return fail("retained source inspection cannot be verified before Manager change");
    r.add("legacy-source-preflight-v1");
  } else if (auto candidate = recordId(name, "initial-candidate-")) {
    auto receipt = loadCandidateReceipt(*candidate, u.Config);
    if (!receipt || !*receipt) {
      return fail("retained initial candidate checkpoint cannot be verified before Manager change");
    }
    r.add("initial-candidate-check-v1");
    if ((*receipt)->originalReadback) r.add("unmanaged-owner-readback-v1");
  }
  // A name that matches none of these forms adds nothing and passes.
  return ok();
}

Status addJournalReleases(const Context& ctx, const SoftwareUpdater& u, const Journal& journal, Required& r) {
  // Each of the current, previous and candidate slots is checked when it is set, so a release kept
  // for rollback also constrains the next Manager.
  for (const std::optional<Release>* kept : {&journal.current, &journal.previous, &journal.candidate}) {
    if (!*kept) continue;
    auto validated = ValidateRelease(ctx, (*kept)->name, u.Config);
    if (!validated) {
      return fail(Error::withCause(
          "signed project release cannot be verified before Manager change: " + validated.error().text(),
          validated.error()));
    }
    // The re-validated manifest must hash to what the journal recorded; a manifest that changed
    // fails even when it validates.
    if (validated->manifestSha256 != (*kept)->manifestSha256) {
      return fail("signed project release checksum changed before Manager change");
    }
    if (const auto& contract = validated->manifest.runtime) {
      for (const std::string& f : contract->requiredManagerFeatures.value_or(std::vector<std::string>{}))
        r.add(f);
      if (contract->storageProvider == "sqlite") r.add(kSequences);
    }
  }
  return ok();
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// Per-dialect settings of runProbe: the workspace prefix, the extra self-test argument (empty for
// legacy) and the two failure sentences.
struct ProbeSpec {
  std::string_view prefix;
  std::string_view catalogArgument;
  std::string_view runFailure;
  std::string_view mismatch;
};

constexpr ProbeSpec kV3Probe = {".manager-project-catalog-v3-", "--feature-catalog-version=3",
                                "Manager catalog v3 self-test unsupported or failed; no legacy fallback",
                                "Manager catalog v3 version/closed response mismatch"};
constexpr ProbeSpec kV2Probe = {".manager-project-catalog-v2-", "--feature-catalog-version=2",
                                "Manager catalog v2 self-test unsupported or failed; no legacy fallback",
                                "Manager catalog v2 version/closed response mismatch"};
constexpr ProbeSpec kLegacyProbe = {".manager-project-check-", "",
                                    "Manager project compatibility self-test failed",
                                    "Manager project compatibility identity/contract mismatch"};

// Runs the release's self-test in a fresh workspace that is removed on every
// return; the child's output, whole, when it ended well.
Result<std::string> runProbe(const SoftwareUpdater& u, const Context& ctx, const SoftwareRelease& release,
                             const ProbeSpec& spec) {
  // Verified before it runs; each caller verifies again after parsing the output, so the same
  // executable is checked on both sides of the run.
  ZORV_TRY(u.verifyRelease(release));
  const std::string workspace =
      ZORV_TRY(createPrivateDirectory(text::join(u.Config.stateRoot, "cache"), spec.prefix));
  DirectoryGuard removed(workspace);
  process::Command cmd{.program = softwareExecutableForPlatform(u.CodeRoot, u.Config.platform, release.name),
                       .args = {"self-test", "--data-root", workspace}};
  // The legacy probe adds no catalog argument, so its command is only self-test --data-root
  // <workspace>.
  if (!spec.catalogArgument.empty()) cmd.args.emplace_back(spec.catalogArgument);
  cmd.env = ZORV_TRY(softwareFeatureEnvironment(workspace));
  process::RunOptions opts(
      process::Capture(kProbeOutputLimit, Error::msg("Manager compatibility output exceeds limit")));
  opts.input = std::string();
  // The timeout is cancelled as soon as the run returns, whatever its outcome; a failed run keeps
  // the child's error as the cause under the dialect's sentence.
  auto [limited, cancel] = ctx.withTimeout(u.timings.probe);
  process::RunResult run = process::run(limited, cmd, opts);
  cancel();
  if (!run.status) return fail(Error::withCause(std::string(spec.runFailure), run.status.error()));
  return std::move(run.output);
}

Result<ProjectFeatureCatalogV3> runCatalogV3(const SoftwareUpdater& u, const Context& ctx,
                                             const CatalogJudge& judge, const SoftwareRelease& release) {
  std::string output = ZORV_TRY(runProbe(u, ctx, release, kV3Probe));
  ProjectFeatureCatalogV3 catalog;
  // Strict parsing and a matching managerVersion guard against output that is not this release's;
  // either failure gives the same mismatch sentence.
  if (!strictJSON(output, catalog) || catalog.managerVersion != release.version) {
    return fail(std::string(kV3Probe.mismatch));
  }
  // The judge chooses the validation: the software-update form or the project form.
  ZORV_TRY(judge(catalog));
  ZORV_TRY(u.verifyRelease(release));
  return catalog;
}

// The gate always reads the private settings at this fixed production path, apart from any
// SoftwarePaths table.
constexpr std::string_view kGatePrivateSettings = "/etc/zorv-runtime-manager/private.json";

// Only production releases that ask for the recovery bootstrap are gated;
// everything else passes without a file read.
bool requiresRecoveryBootstrap(const Config& config, const Release& release) {
  const auto& runtime = release.manifest.runtime;
  // Non-production configs and releases without a runtime contract are never gated.
  if (!config.production() || !runtime) return false;
  return contains(runtime->requiredFeatures(), "recovery-bootstrap-v1");
}

// The installed Manager unit is the one this Manager generates and systemd
// loaded it as it is.
Status requireCurrentService(serviceTemplateHost& host, const Context& ctx) {
  // Every failure here carries the same operation code, with the underlying error as its cause
  // when there is one.
  auto upgrade = [](std::optional<Error> cause) {
    return fail(Error::operation("manager_service_upgrade_required",
                                 "Aggiornare il servizio Zorv Runtime Manager prima di attivare il progetto",
                                 std::move(cause)));
  };
  Result<serviceTemplate> view = host.ServiceTemplate(ctx);
  if (!view) return upgrade(view.error());
  // Fails when the template is unknown, differs from the one this Manager generates, or systemd
  // has not loaded it.
  if (!view->Known || view->Current != view->Expected || !host.ServiceLoaded(ctx))
    return upgrade(std::nullopt);
  return ok();
}

// A refresh journal that cannot be judged counts as unfinished.
Status requireFinishedServiceRefresh(const Config& config) {
  auto journal = readServiceRefresh(config);
  // A read error and a pending phase both block; an absent journal passes.
  if (!journal || (*journal && serviceRefreshPhasePending((*journal)->phase)))
    return fail("service-template recovery must finish before project activation");
  return ok();
}

}  // namespace

Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) {
  // The factory runs only after the gate decides the release needs it, so an ungated release reads
  // no settings.
  return checkReleaseRecoveryWith(ctx, config, release, [](const Config& enrollment) {
    return releaseRecoveryUpdater(enrollment, kGatePrivateSettings);
  });
}

Status checkReleaseRecoveryWith(const Context& ctx, const Config& config, const Release& release,
                                const ReleaseRecoveryUpdaterFactory& build) {
  if (!requiresRecoveryBootstrap(config, release)) return ok();
  std::shared_ptr<SoftwareUpdater> updater = ZORV_TRY(build(config));
  return verifyRecoveryForRelease(*updater, ctx, release);
}

Result<std::shared_ptr<SoftwareUpdater>> releaseRecoveryUpdater(const Config& config,
                                                                std::string_view privateSettings) {
  // The settings file is checked against the enrollment before its contents are read.
  ZORV_TRY(CheckPrivateSettings(privateSettings, config));
  const PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(privateSettings));
  // The gate never asks the running Manager who it is: it needs no control
  // client, and one that refuses keeps a stray call from going anywhere.
  return NewLinuxSoftwareUpdater(config, settings,
                                 {.paths = &SoftwarePaths::production(),
                                  .tools = process::Tools::production(),
                                  .users = process::Users::production(),
                                  .control = [](const Context&, std::int64_t, const Config&,
                                                const ControlRequest&) -> Result<ControlResponse> {
                                    return fail("Manager control is not used by the release recovery gate");
                                  }});
}

Status verifyRecoveryForRelease(const SoftwareUpdater& u, const Context& ctx, const Release& release) {
  // A host without template support skips the unit check; the refresh and every later check still
  // run.
  if (auto* templates = dynamic_cast<serviceTemplateHost*>(u.Host.get())) {
    ZORV_TRY(requireCurrentService(*templates, ctx));
  }
  ZORV_TRY(requireFinishedServiceRefresh(u.Config));
  std::optional<nativeCompatibilityJournal> native = ZORV_TRY(readNativeCompatibility(u.Config));
  // An unfinished native compatibility run must start with this release unless its phase is
  // complete or recovered.
  if (native && native->phase != "complete" && native->phase != "recovered") {
    ZORV_TRY(verifyRetainedNativeStartup(u, ctx, *native, release));
  }
  static const std::vector<std::string> kNone;
  const auto& runtime = release.manifest.runtime;
  // An empty list still probes, with the legacy self-test, because only verifyProjectCompatibility
  // skips empty lists.
  const std::vector<std::string>& required = runtime ? runtime->requiredFeatures() : kNone;
  const SoftwareState state = ZORV_TRY(u.load());
  // The running (current) release must serve the features first; the protected recovery release is
  // checked last.
  ZORV_TRY(verifyProjectRequirements(u, ctx, required, state.current));
  auto refresh = loadRecoveryRefresh(u);
  // Same rule as the service refresh: a read error or any phase but complete blocks, and an absent
  // record passes.
  if (!refresh || (*refresh && (**refresh).phase != "complete")) {
    return fail("recovery refresh must be completed before project activation");
  }
  // Unlike the template check, a host without idle support fails the gate.
  auto* idle = dynamic_cast<recoveryIdleHost*>(u.Host.get());
  if (idle == nullptr) return fail("Manager recovery/startup service is busy or unverified");
  ZORV_TRY(idle->RecoveryIdle(ctx));
  std::string hash;
  auto known = knownRecoveryRelease(u, ctx, state, hash);
  // A lookup error and an unknown recovery release both fail here.
  if (!known || !*known) return fail("known protected recovery bootstrap required before project activation");
  return verifyProjectRequirements(u, ctx, required, **known);
}

Result<std::vector<std::string>> requiredProjectFeatures(const SoftwareUpdater& u, const Context& ctx) {
  Manager activation;
  activation.config = u.Config;
  // The activation journal supplies the kept releases; its read status must be ok before anything
  // else is gathered.
  JournalResult journal = activation.readJournal();
  ZORV_TRY(journal.status);
  Required r;
  ZORV_TRY(addEnvironment(u, ctx, r));
  ZORV_TRY(addNative(u, r));
  ZORV_TRY(addRetainedRecords(u, r));
  // Entries under <stateRoot>/data are visited in sorted order; each may add features or fail the
  // whole computation.
  for (const std::string& name : ZORV_TRY(listNames(text::join(u.Config.stateRoot, "data")))) {
    ZORV_TRY(addDataEntry(u, name, r));
  }
  ZORV_TRY(addJournalReleases(ctx, u, journal.journal, r));
  std::optional<migrationJournal> migration = ZORV_TRY(loadMigration(u.Config));
  // A migration journal in any phase but aborted requires the migration, recovery copy and
  // sequence features.
  if (migration && migration->phase != "aborted") {
    r.add({"initial-migration-v2", "initial-recovery-copy-v1", kSequences});
  }
  for (const std::string& name : ZORV_TRY(listNames(text::join(u.Config.stateRoot, "backups")))) {
    // Any .zorvstate file under backups requires sequence support.
    if (name.ends_with(".zorvstate")) r.add(kSequences);
  }
  return r.list();
}

Status verifyProjectCompatibility(const SoftwareUpdater& u, const Context& ctx,
                                  const SoftwareRelease& release) {
  std::vector<std::string> required = ZORV_TRY(requiredProjectFeatures(u, ctx));
  // Skips probing entirely when the state needs nothing.
  if (required.empty()) return ok();
  return verifyProjectRequirements(u, ctx, required, release);
}

Status verifyProjectRequirements(const SoftwareUpdater& u, const Context& ctx,
                                 const std::vector<std::string>& required, const SoftwareRelease& release) {
  ZORV_TRY(u.verifyRelease(release));
  // v3 takes precedence over v2, and the legacy self-test is used only when neither catalog name
  // is required.
  if (contains(required, kCatalogV3)) {
    ProjectFeatureCatalogV3 catalog = ZORV_TRY(probeSoftwareUpdateFeatureCatalogV3(u, ctx, release));
    // The provider profile is demanded only when retained state requires it.
    if (ZORV_TRY(requiresRetainedProviderProfile(ctx, u.Config)) && !catalog.providerProfile) {
      return fail(
          "retained signed Runtime provider identity requires a reviewed Manager/recovery V3 provider "
          "declaration");
    }
    ZORV_TRY(requireProjectFeaturesV3(required, catalog.features.value_or(std::vector<std::string>{})));
  } else if (contains(required, kCatalogV2)) {
    ProjectFeatureCatalogV2 catalog = ZORV_TRY(probeProjectFeatureCatalogV2(u, ctx, release));
    ZORV_TRY(requireProjectFeaturesV2(required, catalog.features.value_or(std::vector<std::string>{})));
  } else {
    std::vector<std::string> supported = ZORV_TRY(probeProjectFeatures(u, ctx, release));
    ZORV_TRY(requireProjectFeatures(required, supported));
  }
  return u.verifyRelease(release);
}

Result<ProjectFeatureCatalogV3> probeFeatureCatalogV3(const SoftwareUpdater& u, const Context& ctx,
                                                      const CatalogJudge& judge,
                                                      const SoftwareRelease& release) {
  return runCatalogV3(u, ctx, judge, release);
}

Result<ProjectFeatureCatalogV3> probeSoftwareUpdateFeatureCatalogV3(const SoftwareUpdater& u,
                                                                    const Context& ctx,
                                                                    const SoftwareRelease& release) {
  return probeFeatureCatalogV3(
      u, ctx,
      [&](const ProjectFeatureCatalogV3& c) {
        // The software-update validation also checks the version; the project form below checks
        // only platform and hash.
        return c.ValidateForSoftwareUpdate(u.Config.platform, release.sha256, release.version);
      },
      release);
}

Result<ProjectFeatureCatalogV3> probeProjectFeatureCatalogV3(const SoftwareUpdater& u, const Context& ctx,
                                                             const SoftwareRelease& release) {
  return probeFeatureCatalogV3(
      u, ctx, [&](const ProjectFeatureCatalogV3& c) { return c.Validate(u.Config.platform, release.sha256); },
      release);
}

Result<ProjectFeatureCatalogV2> probeProjectFeatureCatalogV2(const SoftwareUpdater& u, const Context& ctx,
                                                             const SoftwareRelease& release) {
  std::string output = ZORV_TRY(runProbe(u, ctx, release, kV2Probe));
  ProjectFeatureCatalogV2 catalog;
  // Strict parsing and a matching managerVersion are required, as for v3, with the v2 mismatch
  // sentence.
  if (!strictJSON(output, catalog) || catalog.managerVersion != release.version) {
    return fail(std::string(kV2Probe.mismatch));
  }
  ZORV_TRY(catalog.Validate(u.Config.platform, release.sha256));
  ZORV_TRY(u.verifyRelease(release));
  return catalog;
}

Result<std::vector<std::string>> probeProjectFeatures(const SoftwareUpdater& u, const Context& ctx,
                                                      const SoftwareRelease& release) {
  std::string output = ZORV_TRY(runProbe(u, ctx, release, kLegacyProbe));
  managerwire::ManagerSelfTestReport report;
  // The legacy report must match fixed identity values and show that the self-test started no
  // service and contacted no PLC.
  if (!strictJSON(output, report) || report.application != "Zorv Runtime Manager" ||
      report.version != release.version || report.managerProtocol != 1 || report.stateSchema != 1 ||
      report.servicesStarted != false || report.plcContacted != false) {
    return fail(std::string(kLegacyProbe.mismatch));
  }
  // The reported feature names are validated, and the release verified again, before they are
  // returned.
  ZORV_TRY(validateProjectFeatures(report.projectFeatures));
  ZORV_TRY(u.verifyRelease(release));
  return report.projectFeatures;
}

}  // namespace zorv::manager
