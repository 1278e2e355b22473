/*
 * Builds and checks the controller of the legacy installation a device was converted from. The
 * reviewed policy pins the api and gateway containers; the cutover journal is read from the state
 * root and held to that policy's digest and scope; inspections through the host prove each owner
 * is still the pinned container and has exited with restarts off. LoadLegacyController builds the
 * full controller (host checks, Docker host, loopback transport, unmanaged hooks), while
 * loadLegacyControllerForStatus leaves out the host and transport, so inspect refuses every owner
 * there.
 */
#include "runtime/manager/legacy/legacy.hpp"

#include <unistd.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/handover.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/legacy/legacy_unmanaged.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// A full id has 64 characters, so a short id prefix is refused even when it matches the pattern.
bool fullContainerId(std::string_view id) { return id.size() == 64 && sha256Pattern.matches(id); }

bool imageId(std::string_view image) {
  // substr(7) skips the 7 characters of "sha256:", so "sha256:" followed by 64 characters is
  // accepted.
  return image.starts_with("sha256:") && fullContainerId(image.substr(7));
}

const std::string kOwners[] = {"api", "gateway"};

}  // namespace

Status LegacyPolicy::validate(const Config& config) const {
  // Together with the size check of 2, the lookup loop below means the map holds exactly "api" and
  // "gateway".
  if (formatVersion != 1 || projectId != config.identity.projectId ||
      profileId != config.identity.profileId || !identifierPattern.matches(buildId) ||
      !identifierPattern.matches(composeProject) || apiPort < 1024 || apiPort > 65535 ||
      containers.size() != 2) {
    return fail("reviewed legacy project/build, loopback API port and two exact owners required");
  }
  // Holds the previous owner's id, so the gateway is refused when it pins the same container id as
  // the api; the first pass compares against an empty string, which a full id never equals.
  std::string apiId;
  for (const std::string& name : kOwners) {
    auto pin = containers.find(name);
    if (pin == containers.end() || !fullContainerId(pin->second.id) || !imageId(pin->second.image) ||
        pin->second.id == apiId) {
      return fail("full unique legacy API/gateway container and image identities required");
    }
    apiId = pin->second.id;
  }
  return ok();
}

std::string legacyPolicyDigest(const LegacyPolicy& policy) {
  // Encodes without indentation, so the digest covers the compact form of the decoded policy, not
  // the bytes of the file.
  return encoding::hexEncode(crypto::sha256(json::encode(policy)));
}

legacyJournalWriter atomicLegacyJournalWriter() {
  return [](std::string_view path, const legacyJournal& journal) {
    // Mode 0600 matches the owner-only check load applies; the journal limit refuses a document
    // load could not read back.
    return atomicJSON(path, journal, 0600, kLegacyJournalLimit);
  };
}

LegacyStopReceipt legacyStopReceipt(const legacyJournal& journal) {
  const auto& readback = journal.unmanaged ? journal.unmanaged->readback : std::nullopt;
  // Either the lease drain or a readback that reports read-only mode with closed sessions sets
  // both flags; stopped also needs the phase to be "stopped".
  const bool confirmed = journal.drained || (readback && readback->readOnly && readback->sessionsClosed);
  return {.projectId = journal.projectId,
          .profileId = journal.profileId,
          .requestId = journal.requestId,
          .candidateBuildId = journal.candidateBuildId,
          .phase = journal.phase,
          .commandsReleased = confirmed,
          .sessionsClosed = confirmed,
          .stopped = confirmed && journal.phase == "stopped"};
}

bool legacyExited(const LegacyContainer& c) {
  // Every condition must hold: no live, restarting, dead or OOM-killed state, no process id,
  // status "exited", exit code 0, restart policy "no" with 0 retries.
  if (c.Running || c.Restarting || c.Dead || c.OOMKilled || c.ProcessID != 0 || c.Status != "exited" ||
      c.ExitCode != 0 || c.RestartPolicy != "no" || c.RestartRetries != 0) {
    return false;
  }
  auto started = time::parseRfc3339(c.StartedAt);
  auto finished = time::parseRfc3339(c.FinishedAt);
  // Both timestamps must parse, and a finish before the start is refused; equal times pass.
  return started && finished && *finished >= *started;
}

bool legacyOwnerExited(const legacyJournal& journal, const LegacyContainer& c) {
  LegacyContainer seen = c;
  if (journal.unmanaged) {
    // Only journals that carry an unmanaged proof accept these exit codes; a version 1 journal
    // goes through legacyExited unchanged.
    if (seen.ExitCode == 143) seen.ExitCode = 0;
    auto before = journal.before.find("api");
    // Exit code 1 counts only for the api container whose ID and Image equal the ones recorded
    // before the stop.
    if (seen.ExitCode == 1 && seen.Service == "api" && before != journal.before.end() &&
        seen.ID == before->second.ID && seen.Image == before->second.Image) {
      seen.ExitCode = 0;
    }
  }
  return legacyExited(seen);
}

Status LegacyController::checkContainer(std::string_view name, const LegacyContainer& c) const {
  auto pin = policy.containers.find(std::string(name));
  // One refusal covers the pin, compose project, service name, dead, OOM and restarting state and,
  // for api alone, the published port.
  if (pin == policy.containers.end() || c.ID != pin->second.id || c.Image != pin->second.image ||
      c.ComposeProject != policy.composeProject || c.Service != name || c.Dead || c.OOMKilled ||
      c.Restarting || (name == "api" && c.APIPort != policy.apiPort)) {
    return fail("legacy container identity, health or loopback API binding changed");
  }
  auto started = time::parseRfc3339(c.StartedAt);
  if (!started || started->isZero()) return fail("legacy container start identity missing");
  // A running owner must report status "running" and a process id above 1; a stopped owner skips
  // this check.
  if (c.Running && (c.Status != "running" || c.ProcessID <= 1)) return fail("legacy live OS owner missing");
  return ok();
}

LegacyInspection LegacyController::inspect(const Context& ctx, std::string_view name) const {
  auto pin = policy.containers.find(std::string(name));
  // A controller from loadLegacyControllerForStatus has no host, so every inspection returns this
  // refusal.
  if (pin == policy.containers.end() || !host) {
    return {{}, fail("legacy container identity, health or loopback API binding changed")};
  }
  Result<LegacyContainer> seen = host->Inspect(ctx, pin->second.id);
  // A failed inspection carries an empty record, as legacyHost::Inspect returns nothing on
  // failure.
  if (!seen) return {{}, fail(seen.error())};
  Status st = checkContainer(name, *seen);
  // The record is returned even when the check failed, so a caller can still report what it saw.
  return {std::move(*seen), std::move(st)};
}

namespace {

constexpr const char* kJournalMismatch = "legacy journal scope/policy/operation mismatch";

Result<LegacyPolicy> readLegacyPolicy(const Config& config, const LegacyPaths& paths, const char* refused) {
  std::string bytes =
      ZORV_TRY(readOriginalSourcePolicy(paths.legacyPolicy, kLegacyPolicyLimit, config, paths));
  LegacyPolicy policy;
  // Any decode error is replaced by the caller's refusal text.
  if (!strictJSON(bytes, policy)) return fail(refused);
  return policy;
}

bool inScope(const LegacyController& c, const legacyJournal& j) {
  const Config& config = c.config();
  // The journal must be bound to the digest of the loaded policy, so a journal written for another
  // policy is refused.
  return (j.formatVersion == 1 || j.formatVersion == 2) && j.projectId == config.identity.projectId &&
         j.profileId == config.identity.profileId && managerwire::validUUID(j.requestId) &&
         identifierPattern.matches(j.candidateBuildId) && j.policySha256 == c.policySHA() &&
         j.before.size() == 2;
}

bool drainProven(const legacyJournal& j) {
  // The lease owner must be "migration-" followed by this journal's request id, and the token must
  // be 32 to 256 bytes long.
  return managerwire::validUUID(j.proof.leaseId) && j.proof.ownerBuildId == "migration-" + j.requestId &&
         j.proof.token.size() >= 32 && j.proof.token.size() <= 256;
}

bool proofEmpty(const maintenance::Proof& p) {
  return p.leaseId.empty() && p.token.empty() && p.ownerBuildId.empty();
}

Status checkJournal(const LegacyController& c, const legacyJournal& j) {
  if (!inScope(c, j)) return fail(kJournalMismatch);
  if (!managerwire::isLegacyJournalPhase(j.phase)) return fail("unknown legacy operation phase");
  if (!time::parseRfc3339(j.updatedAt)) return fail("legacy operation timestamp missing");
  for (const std::string& name : kOwners) {
    auto before = j.before.find(name);
    // Each recorded owner must have passed the same pin and health check and been running when
    // recorded.
    if (before == j.before.end() || !c.checkContainer(name, before->second) || !before->second.Running) {
      return fail("legacy original owner receipt invalid");
    }
  }
  if (j.drained && !drainProven(j)) return fail("legacy drain proof missing");
  // Version 1 journals prove the stop by a lease drain; version 2 journals carry an unmanaged
  // proof and must have no drain and an empty proof.
  if ((j.formatVersion == 1 && j.unmanaged) ||
      (j.formatVersion == 2 && (!j.unmanaged || j.drained || !proofEmpty(j.proof)))) {
    return fail("legacy lease and unmanaged exit proofs cannot be interchanged");
  }
  if (j.unmanaged) ZORV_TRY(validateUnmanagedJournal(c, j));
  return ok();
}

}  // namespace

Result<std::optional<legacyJournal>> LegacyController::load() const {
  const Config& c = config();
  const std::string data = text::join(c.stateRoot, "data");
  // The data directory is checked before the read and the file itself after it; in production both
  // must pass checkTrustedPath.
  ZORV_TRY(checkTrustedPath(data, c.production()));
  const std::string path = text::join(data, "legacy-cutover.json");
  Result<std::string> bytes = readBoundedFile(path, kLegacyJournalLimit);
  // Only a not-found error means there is no journal; every other read error is returned.
  if (!bytes && bytes.error().isNotFound()) return std::optional<legacyJournal>();
  if (!bytes) return fail(bytes.error());
  ZORV_TRY(checkTrustedPath(path, c.production()));
  fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  // Any group or other bit refuses the journal: 0640 gives 040 and fails, 0600 gives 0 and passes.
  if ((info.perm() & 077) != 0) return fail("private legacy operation journal required");
  legacyJournal journal;
  if (!strictJSON(*bytes, journal)) return fail(kJournalMismatch);
  ZORV_TRY(checkJournal(*this, journal));
  return std::optional<legacyJournal>(std::move(journal));
}

LegacyStopResult LegacyController::VerifyStopped(const Context& ctx) {
  Result<std::optional<legacyJournal>> journal = load();
  if (!journal) return {{}, fail(journal.error())};
  // A missing journal is an error here, whereas load reports it as an empty result.
  if (!*journal) return {{}, fail("verified legacy shutdown receipt required")};
  return verifyStopped(ctx, **journal);
}

// Unmanaged journals are checked by verifyUnmanagedStopped; the rest need phase "stopped" and a
// proven drain.
LegacyStopResult LegacyController::verifyStopped(const Context& ctx, const legacyJournal& journal) const {
  if (journal.unmanaged) return verifyUnmanagedStopped(ctx, *this, journal);
  // The receipt is filled before any check, so every failure below still returns it.
  LegacyStopResult result{legacyStopReceipt(journal), ok()};
  if (journal.phase != "stopped" || !journal.drained) {
    result.status = fail("legacy shutdown receipt is incomplete");
    return result;
  }
  for (const std::string& name : kOwners) {
    LegacyInspection seen = inspect(ctx, name);
    auto before = journal.before.find(name);
    // An owner must pass checkContainer, be exited, and keep the StartedAt recorded before the
    // stop, so one that was started again since is refused.
    if (!seen.status || !legacyExited(seen.container) || before == journal.before.end() ||
        seen.container.StartedAt != before->second.StartedAt) {
      result.status = fail("legacy owner is live, changed or not cleanly stopped");
      return result;
    }
  }
  return result;
}

Result<std::shared_ptr<LegacyController>> newLegacyController(std::shared_ptr<legacyHost> host,
                                                              maintenance::Transport transport,
                                                              const Config& config,
                                                              const LegacyPolicy& policy) {
  // The config is validated first, then the policy against it, then the presence of host and
  // transport.
  ZORV_TRY(Validate(config));
  ZORV_TRY(policy.validate(config));
  if (!host || !transport) return fail("trusted legacy OS and authority transports required");
  auto controller = std::make_shared<LegacyController>();
  controller->enrollment = config;
  controller->policy = policy;
  controller->host = std::move(host);
  controller->transport = std::move(transport);
  controller->write = atomicLegacyJournalWriter();
  return controller;
}

Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config) {
  return LoadLegacyController(config, LegacyLoadOptions{});
}

Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config,
                                                               const LegacyLoadOptions& options) {
  // The host check runs before anything is read, with the process's effective user id.
  const LegacyPaths& paths = *options.paths;
  ZORV_TRY(detail::checkLegacyCutoverHost(config, ::geteuid(), paths));
  LegacyPolicy policy = ZORV_TRY(readLegacyPolicy(config, paths, "strict legacy enrollment required"));
  ZORV_TRY(policy.validate(config));
  std::shared_ptr<legacyDockerHost> host = ZORV_TRY(newLegacyDockerHost(config, policy, options.docker));
  std::shared_ptr<LegacyController> controller =
      ZORV_TRY(newLegacyController(host, legacyHTTP(policy.apiPort, options.transport), config, policy));
  // Set after newLegacyController, which leaves the production paths, so the options' paths apply.
  controller->paths = &paths;
  ZORV_TRY(configureUnmanagedLegacy(*controller, options.unmanaged));
  return controller;
}

Result<std::shared_ptr<LegacyController>> loadLegacyControllerForStatus(const Config& config,
                                                                        const LegacyPaths& paths) {
  constexpr const char* kRefused = "protected original owner policy required";
  LegacyPolicy policy = ZORV_TRY(readLegacyPolicy(config, paths, kRefused));
  // Any validation failure becomes this one refusal.
  if (!policy.validate(config)) return fail(kRefused);
  auto controller = std::make_shared<LegacyController>();
  controller->enrollment = config;
  controller->policy = policy;
  controller->paths = &paths;
  return controller;
}

namespace detail {

Status checkLegacyCutoverHost(const Config& config, unsigned euid, const LegacyPaths& paths) {
  // Needs a production enrollment on a "linux-" platform, effective user id 0, and the state,
  // runtime data and release roots equal to the given paths.
  if (!config.production() || !config.platform.starts_with("linux-") || euid != 0 ||
      config.stateRoot != paths.stateRoot || config.runtimeDataRoot != paths.runtimeDataRoot ||
      config.releaseRoot != paths.releaseRoot) {
    return fail("protected Linux legacy cutover enrollment required");
  }
  return ok();
}

}  // namespace detail

}  // namespace zorv::manager
