// The hooks of an unmanaged legacy installation that run Docker, systemd or
// the original database. Only the source verification is reached by this
// system; the others keep the hooks' contract for the conversion tool.

#include "base/text/paths.hpp"
#include "core/handover/read_catalog.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/legacy/legacy_unmanaged.hpp"
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Manager feature that the candidate release's runtime contract must list; readbackCandidate
// refuses any release that does not require it.
constexpr const char* kReadbackFeature = "unmanaged-owner-readback-v1";

// What every hook works from, copied when the controller is loaded.
struct hookScope {
  Config config;
  LegacyPolicy policy;
  std::string policySha;
  // Borrowed from the controller, not owned: the LegacyPaths it points at must outlive every hook
  // built from this scope.
  const LegacyPaths* paths;
  // Shared with the controller; the inspector lambda keeps its own copy of this pointer.
  std::shared_ptr<legacyDockerHost> host;
  // The enrollment as it was when the hooks were built. verifySource reloads it from disk instead,
  // so a later change is caught.
  originalSourceEnrollment enrollment;
  UnmanagedHookOptions options;

  // The raw inspection has no pin check of its own: the database is not
  // among the owner policy's pins, and the review compares id and image.
  [[nodiscard]] containerInspector inspector() const {
    // Captures the host pointer by value, so the returned inspector stays usable even if it
    // outlives this call.
    return [host = host](const Context& ctx, std::string_view id) {
      return host->run(ctx, {"inspect", std::string(id)});
    };
  }
  // A service missing from the policy yields a default pin rather than an error; what that empty
  // pin means is left to the review.
  [[nodiscard]] LegacyPin owner(const std::string& name) const {
    auto it = policy.containers.find(name);
    return it == policy.containers.end() ? LegacyPin{} : it->second;
  }
  // Review of one container, by the pin's id and image, under the owner policy and this scope's
  // inspector.
  [[nodiscard]] Result<migrationContainer> review(const Context& ctx, const LegacyPin& pin,
                                                  std::string_view service) const {
    return reviewedMigrationContainer(ctx, pin.id, pin.image, service, inspector(), policy);
  }

  Status verifySource(const Context& ctx, const unmanagedLegacySource& source) const;
  Result<unmanagedLegacySource> prepare(const Context& ctx, const legacyJournal& journal,
                                        std::string_view releaseName) const;
  unmanagedCatalogRead catalog(const Context& ctx, const unmanagedLegacySource& source) const;
  Result<handover::Report> run(const Context& ctx, const unmanagedLegacySource& source,
                               const handover::Request& request, const LegacyPKI& pki,
                               const readbackExitVerifier& verifier) const;
  Result<std::function<void()>> lock() const;
};

// Checks in a fixed order and returns the first failure's message: enrollment, API config, gateway
// config, database, PKI. The API and gateway are compared by configuration digest only, so an
// owner that has stopped still passes. The database is compared by its whole container digest,
// which includes its state, so a restart fails.
Status hookScope::verifySource(const Context& ctx, const unmanagedLegacySource& source) const {
  // The enrollment is read again from disk, not taken from this scope. A load error, a missing
  // enrollment, a changed policy set, an enrollment no longer unmanaged and a different legacy
  // policy digest all give the same message.
  auto now = loadOriginalSourceEnrollment(config, *paths);
  if (!now || !*now || (*now)->policiesSha256 != source.policiesSha256 ||
      !(*now)->policies.capture.unmanaged || (*now)->policies.source.legacyPolicySha256 != policySha) {
    return fail("original source enrollment changed during handover");
  }
  auto api = review(ctx, owner("api"), "api");
  if (!api || migrationConfigDigest(*api) != source.apiConfigSha256) {
    return fail("original API configuration changed during handover");
  }
  auto gateway = review(ctx, owner("gateway"), "gateway");
  if (!gateway || migrationConfigDigest(*gateway) != source.gatewayConfigSha256) {
    return fail("original gateway configuration changed during handover");
  }
  // The database pin comes from the freshly loaded enrollment, because the database is not among
  // the owner policy's containers.
  auto mysql = review(ctx, (*now)->policies.source.mysqlContainer, "mysql");
  // Process id 0 or 1 is refused along with a stopped database.
  if (!mysql || !mysql->State.Running || mysql->State.Pid <= 1 ||
      migrationContainerDigest(*mysql) != source.mysqlSha256) {
    return fail("original database incarnation or network changed during handover");
  }
  // The PKI directory is loaded again and its receipt must equal the one recorded in the source,
  // so any added trust certificate fails.
  auto pki = LoadLegacyNodePKI(source.pkiDirectory);
  if (!pki || pki->Receipt() != source.pki)
    return fail("original OPC UA identity/trust changed during handover");
  return ok();
}

// True only when the review succeeded, the journal recorded the name beforehand, and the container
// is running with exactly the recorded StartedAt string and process id. The start time is a string
// comparison, so the same time written with a fraction counts as a change.
bool sameIncarnation(const Result<migrationContainer>& seen, const legacyJournal& journal, const char* name) {
  auto before = journal.before.find(name);
  return seen && before != journal.before.end() && seen->State.Running &&
         seen->State.StartedAt == before->second.StartedAt && seen->State.Pid == before->second.ProcessID;
}

// Before a stop, requires a candidate receipt for the journal's request. The receipt must be
// marked for original readback and carry the journal's build id and this exact release name. The
// release must then validate and its runtime contract must require the readback feature.
Status readbackCandidate(const Context& ctx, const Config& config, const legacyJournal& journal,
                         std::string_view releaseName) {
  auto receipt = loadCandidateReceipt(journal.requestId, config);
  if (!receipt || !*receipt || !(*receipt)->originalReadback ||
      (*receipt)->buildId != journal.candidateBuildId || (*receipt)->releaseName != releaseName) {
    return fail("signed candidate with original readback capability required before stopping");
  }
  Release release = ZORV_TRY(ValidateRelease(ctx, releaseName, config));
  const auto& contract = release.manifest.runtime;
  // A manifest without a runtime contract is refused. A contract with no feature list is treated
  // as an empty list, so it lacks the feature too.
  if (!contract || !requireProjectFeatures({kReadbackFeature},
                                           contract->requiredManagerFeatures.value_or(FeatureList{}))) {
    return fail("compile the candidate for unmanaged original handover before stopping");
  }
  return ok();
}

// Runs checks in this order: candidate, API incarnation, gateway incarnation, API secret and
// credentials key, database URL, database review, gateway PKI mount, PKI load. It then reads the
// catalog under the new record. The first failing step's error is returned as is.
Result<unmanagedLegacySource> hookScope::prepare(const Context& ctx, const legacyJournal& journal,
                                                 std::string_view releaseName) const {
  ZORV_TRY(readbackCandidate(ctx, config, journal, releaseName));
  auto api = review(ctx, owner("api"), "api");
  if (!sameIncarnation(api, journal, "api")) return fail("original API incarnation changed before stop");
  auto gateway = review(ctx, owner("gateway"), "gateway");
  if (!sameIncarnation(gateway, journal, "gateway"))
    return fail("original gateway incarnation changed before stop");
  // Taken from the enrollment stored at load time, unlike verifySource, which uses a fresh reload.
  const LegacyPin& mysqlPin = enrollment.policies.source.mysqlContainer;
  // Dereferencing api is valid here because sameIncarnation returned true only for a successful
  // review.
  std::string secret = ZORV_TRY(originalAPISecret(*api));
  std::string key = ZORV_TRY(sourceCredentialKey(*api));
  std::string endpoint =
      ZORV_TRY(legacyMySQLURL(ctx, mysqlPin.id, mysqlPin.image, secret, inspector(), policy));
  auto mysql = review(ctx, mysqlPin, "mysql");
  // Checked again after the URL lookup. A database running as process 1 passes the earlier step
  // but fails here.
  if (!mysql || !mysql->State.Running || mysql->State.Pid <= 1) {
    return fail("original MySQL incarnation missing before stop");
  }
  // The PKI directory must be one of the gateway's mounts, and its parent must pass
  // checkTrustedPath.
  auto pkiDirectory = gatewayPKIMount(*gateway);
  if (!pkiDirectory || !checkTrustedPath(text::dir(*pkiDirectory), true)) {
    return fail("protected original OPC UA identity required");
  }
  LegacyPKI pki = ZORV_TRY(LoadLegacyNodePKI(*pkiDirectory));
  // The catalog digest starts empty and is filled once the catalog has been read through this same
  // record. verifySource does not look at that field.
  unmanagedLegacySource source{.formatVersion = 1,
                               .projectId = journal.projectId,
                               .profileId = journal.profileId,
                               .requestId = journal.requestId,
                               .candidateBuildId = journal.candidateBuildId,
                               .releaseName = std::string(releaseName),
                               .policySha256 = policySha,
                               .policiesSha256 = enrollment.policiesSha256,
                               .apiConfigSha256 = migrationConfigDigest(*api),
                               .gatewayConfigSha256 = migrationConfigDigest(*gateway),
                               .mysqlSha256 = migrationContainerDigest(*mysql),
                               .catalogSha256 = "",
                               .endpoint = std::move(endpoint),
                               .authSecret = std::move(secret),
                               .credentialsKey = std::move(key),
                               .pkiDirectory = *pkiDirectory,
                               .pki = pki.Receipt()};
  // catalog() verifies the source before and after the read, so a change during prepare fails here
  // too.
  unmanagedCatalogRead read = catalog(ctx, source);
  ZORV_TRY(read.status);
  // Digest() can fail, and that failure is returned instead of a partial record.
  source.catalogSha256 = ZORV_TRY(read.catalog.Digest());
  return source;
}

// Verifies the source, opens the database with a deadline of catalogLimit, and reads the catalog
// with the credentials key. It then reloads the PKI and verifies the source once more. The catalog
// and PKI are returned even when the final check fails, so callers must test status first.
unmanagedCatalogRead hookScope::catalog(const Context& ctx, const unmanagedLegacySource& source) const {
  if (Status st = verifySource(ctx, source); !st) return {.status = st};
  auto [limited, cancel] = ctx.withTimeout(options.catalogLimit);
  auto opened = security::detail::openMySQL(limited, source.endpoint, source.authSecret, options.pool);
  if (!opened || !opened->DB) return {.status = fail("original command catalog database unavailable")};
  database::DB& db = *opened->DB;
  auto catalog = handover::ReadCatalog(limited, &db, source.credentialsKey);
  // Closed before the result is examined, so the connection is released on the error path as well.
  db.close();
  if (!catalog) return {.status = fail(catalog.error())};
  auto pki = LoadLegacyNodePKI(source.pkiDirectory);
  // This check runs before the final verifySource. A trust change during the read therefore gets
  // this message rather than the handover one.
  if (!pki || pki->Receipt() != source.pki) {
    return {.status = fail("original OPC UA identity changed during catalog read")};
  }
  return {.catalog = std::move(*catalog), .pki = std::move(*pki), .status = verifySource(ctx, source)};
}

// Validates the release again and re-checks its candidate receipt, then checks and reads the
// private settings. Only then is the readback started with the caller's request, PKI and exit
// verifier.
Result<handover::Report> hookScope::run(const Context& ctx, const unmanagedLegacySource& source,
                                        const handover::Request& request, const LegacyPKI& pki,
                                        const readbackExitVerifier& verifier) const {
  Release release = ZORV_TRY(ValidateRelease(ctx, source.releaseName, config));
  ZORV_TRY(requireCandidateReceipt(source.requestId, config, release));
  ZORV_TRY(CheckPrivateSettings(paths->privateSettings, config));
  PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(paths->privateSettings));
  return runOriginalReadback(ctx, config, release, settings, request, &pki, verifier, options.readback);
}

Result<std::function<void()>> hookScope::lock() const {
  originalInstallationCapture capture{
      .policy = enrollment.policies.capture, .legacyRoot = "", .paths = paths};
  // The opened lock file is held in a shared pointer so the returned releaser can close it later.
  // Until that call, a second lock() fails.
  auto held = std::make_shared<fs::File>(ZORV_TRY(capture.lockUpdate(config.production())));
  return std::function<void()>([held] { (void)held->close(); });
}

}  // namespace

namespace detail {

// Builds one immutable scope and exposes each of its operations as a hook. Every lambda captures
// the same shared pointer, so the scope lives as long as any hook does.
std::shared_ptr<unmanagedLegacyHooks> unmanagedHooks(const LegacyController& controller,
                                                     std::shared_ptr<legacyDockerHost> host,
                                                     originalSourceEnrollment enrollment,
                                                     UnmanagedHookOptions options) {
  // Must happen before options is moved into the scope, so the readback and probeExited see the
  // controller's paths.
  options.readback.paths = controller.paths;
  auto scope = std::make_shared<const hookScope>(hookScope{
      .config = controller.config(),
      .policy = controller.policy,
      .policySha = controller.policySHA(),
      .paths = controller.paths,
      .host = std::move(host),
      .enrollment = std::move(enrollment),
      .options = std::move(options),
  });
  auto hooks = std::make_shared<unmanagedLegacyHooks>();
  hooks->lock = [scope] { return scope->lock(); };
  hooks->prepare = [scope](const Context& ctx, const legacyJournal& journal, std::string_view release) {
    return scope->prepare(ctx, journal, release);
  };
  hooks->verifySource = [scope](const Context& ctx, const unmanagedLegacySource& source) {
    return scope->verifySource(ctx, source);
  };
  hooks->catalog = [scope](const Context& ctx, const unmanagedLegacySource& source) {
    return scope->catalog(ctx, source);
  };
  hooks->run = [scope](const Context& ctx, const unmanagedLegacySource& source,
                       const handover::Request& request, const LegacyPKI& pki,
                       const readbackExitVerifier& verifier) {
    return scope->run(ctx, source, request, pki, verifier);
  };
  hooks->probeExited = [scope](const Context& ctx, std::string_view probeId) {
    // Uses only the readback options; no source or journal is involved in this check.
    return originalReadbackExited(ctx, probeId, scope->options.readback);
  };
  return hooks;
}

}  // namespace detail

}  // namespace zorv::manager
