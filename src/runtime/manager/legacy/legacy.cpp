#include "runtime/manager/legacy/legacy.hpp"

#include <unistd.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

namespace {

bool fullContainerId(std::string_view id) { return id.size() == 64 && sha256Pattern.matches(id); }

bool imageId(std::string_view image) {
  return image.starts_with("sha256:") && fullContainerId(image.substr(7));
}

const std::string kOwners[] = {"api", "gateway"};

}  // namespace

Status LegacyPolicy::validate(const Config& config) const {
  if (formatVersion != 1 || projectId != config.identity.projectId ||
      profileId != config.identity.profileId || !identifierPattern.matches(buildId) ||
      !identifierPattern.matches(composeProject) || apiPort < 1024 || apiPort > 65535 ||
      containers.size() != 2) {
    return fail("reviewed legacy project/build, loopback API port and two exact owners required");
  }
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
  return encoding::hexEncode(crypto::sha256(json::encode(policy)));
}

legacyJournalWriter atomicLegacyJournalWriter() {
  return [](std::string_view path, const legacyJournal& journal) {
    return atomicJSON(path, journal, 0600, kLegacyJournalLimit);
  };
}

bool legacyExited(const LegacyContainer& c) {
  if (c.Running || c.Restarting || c.Dead || c.OOMKilled || c.ProcessID != 0 || c.Status != "exited" ||
      c.ExitCode != 0 || c.RestartPolicy != "no" || c.RestartRetries != 0) {
    return false;
  }
  auto started = time::parseRfc3339(c.StartedAt);
  auto finished = time::parseRfc3339(c.FinishedAt);
  return started && finished && *finished >= *started;
}

bool legacyOwnerExited(const legacyJournal& journal, const LegacyContainer& c) {
  LegacyContainer seen = c;
  if (journal.unmanaged) {
    if (seen.ExitCode == 143) seen.ExitCode = 0;
    auto before = journal.before.find("api");
    if (seen.ExitCode == 1 && seen.Service == "api" && before != journal.before.end() &&
        seen.ID == before->second.ID && seen.Image == before->second.Image) {
      seen.ExitCode = 0;
    }
  }
  return legacyExited(seen);
}

Status LegacyController::checkContainer(std::string_view name, const LegacyContainer& c) const {
  auto pin = policy.containers.find(std::string(name));
  if (pin == policy.containers.end() || c.ID != pin->second.id || c.Image != pin->second.image ||
      c.ComposeProject != policy.composeProject || c.Service != name || c.Dead || c.OOMKilled ||
      c.Restarting || (name == "api" && c.APIPort != policy.apiPort)) {
    return fail("legacy container identity, health or loopback API binding changed");
  }
  auto started = time::parseRfc3339(c.StartedAt);
  if (!started || started->isZero()) return fail("legacy container start identity missing");
  if (c.Running && (c.Status != "running" || c.ProcessID <= 1)) return fail("legacy live OS owner missing");
  return ok();
}

LegacyInspection LegacyController::inspect(const Context& ctx, std::string_view name) const {
  auto pin = policy.containers.find(std::string(name));
  if (pin == policy.containers.end() || !host) {
    return {{}, fail("legacy container identity, health or loopback API binding changed")};
  }
  Result<LegacyContainer> seen = host->Inspect(ctx, pin->second.id);
  if (!seen) return {{}, fail(seen.error())};
  Status st = checkContainer(name, *seen);
  return {std::move(*seen), std::move(st)};
}

Status LegacyController::ensureNoGoAdmission() const {
  const Config& c = config();
  if (auto admission = fs::lstat(text::join(c.stateRoot, "data/go-admission.json")); admission) {
    return fail(
        "Go admission was attempted; old MySQL cannot be resumed without explicit data reconciliation");
  } else if (!admission.error().isNotFound()) {
    return fail(admission.error());
  }
  Manager manager;
  manager.config = c;
  JournalResult journal = manager.readJournal();
  ZORV_TRY(journal.status);
  const Journal& j = journal.journal;
  if (j.phase != "inactive" || j.current || j.startAttempted || j.enableAttempted) {
    return fail("Go project must be recovered to inactive before legacy cutover/recovery");
  }
  if (ZORV_TRY(loadProcessRecord(c))) {
    return fail(
        "Go backend history exists; verify/reconcile migrated data before restoring the old MySQL owner");
  }
  return ok();
}

namespace detail {

Status checkLegacyCutoverHost(const Config& config, unsigned euid) {
  if (!config.production() || !config.platform.starts_with("linux-") || euid != 0 ||
      config.stateRoot != productionLegacyPaths().stateRoot ||
      config.runtimeDataRoot != productionLegacyPaths().runtimeDataRoot ||
      config.releaseRoot != productionLegacyPaths().releaseRoot) {
    return fail("protected Linux legacy cutover enrollment required");
  }
  return ok();
}

}  // namespace detail

Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config) {
  ZORV_TRY(detail::checkLegacyCutoverHost(config, ::geteuid()));
  // The owner policy reader and the Docker host are not part of this build:
  // no policy can be confirmed, so none is trusted.
  return fail("strict legacy enrollment required");
}

}  // namespace zorv::manager
