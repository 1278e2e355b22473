#include "runtime/manager/supervision/process_intent.hpp"

#include <fcntl.h>

#include <chrono>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kMinimumSecret = 32;
// An adopted backend gets as long to answer as a launched one gets to be
// ready.
constexpr std::chrono::seconds kAdoptionLimit{15};
constexpr std::chrono::milliseconds kAdoptionTick{100};

bool intentValid(const launchIntent& i) {
  return identifierPattern.matches(i.releaseName) && identifierPattern.matches(i.buildId) &&
         (i.projectId.empty() || identifierPattern.matches(i.projectId)) && i.executable.starts_with('/') &&
         i.dataRoot.starts_with('/') && i.port >= 1 && i.port <= 65535 && i.secret.size() >= kMinimumSecret &&
         managerwire::validUUID(i.startupOperationId) && managerwire::validUUID(i.hostBootId);
}

// Holds the Runtime owner lock; none when nobody could hold it because the
// file is not there. Any other outcome, a holder included, is an error.
Result<std::optional<fs::File>> holdRuntimeOwnerLock(const Config& config) {
  std::string path = text::join(config.runtimeDataRoot, "data/runtime-owner.lock");
  // Read-only, never created, never following a link, never blocking on a
  // pipe the backend account planted: this only looks.
  Result<fs::File> lock = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!lock) {
    if (lock.error().isNotFound()) return std::optional<fs::File>();
    return fail(lock.error());
  }
  fs::FileInfo info = ZORV_TRY(lock->stat());
  if (!info.isRegular()) return fail("Runtime owner lock must be a regular file with one link");
  ZORV_TRY(fs::lockExclusiveNow(*lock));
  return std::optional<fs::File>(std::move(*lock));
}

}  // namespace

std::string launchIntentPath(const Config& config) {
  return text::join(config.stateRoot, "data/backend-launch.json");
}

Result<std::optional<launchIntent>> readLaunchIntent(const Config& config) {
  Result<std::string> data = readBoundedFile(launchIntentPath(config), kRecordLimit);
  if (!data) {
    if (data.error().isNotFound()) return std::optional<launchIntent>();
    return fail(data.error());
  }
  launchIntent intent;
  ZORV_TRY(strictJSON(*data, intent));
  if (!intentValid(intent)) return fail("backend launch intent invalid");
  return std::optional<launchIntent>(std::move(intent));
}

Status writeLaunchIntent(const Config& config, const launchIntent& intent) {
  return atomicJSON(launchIntentPath(config), intent, 0600, kRecordLimit);
}

void forgetLaunchIntent(const Config& config) { (void)fs::removeFile(launchIntentPath(config)); }

Result<backendSurvey> surveyBackends(const Context& ctx, const Config& config, std::uint32_t backendUid) {
  Result<std::optional<fs::File>> lock = holdRuntimeOwnerLock(config);
  backendSurvey survey;
  survey.ownerLockFree = lock.has_value();
  // The lock stays held across the look, so a backend that held it cannot
  // be between letting it go and ending while the table is read.
  survey.running =
      ZORV_TRY(listRetainedRuntimes(ctx, "/proc", backendUid, config.releaseRoot, statEntryOwner));
  return survey;
}

Status ProcessServices::settleLaunchIntentLocked(const Context& ctx, std::optional<ProcessRecord>& record,
                                                 bool adopt) {
  if (command_ || live_ || exit_) return ok();
  std::optional<launchIntent> intent = ZORV_TRY(readLaunchIntent(config_));
  if (!intent) return ok();
  auto forget = [&] {
    if (adopt) forgetLaunchIntent(config_);
    return ok();
  };
  if (record && record->startupOperationId == intent->startupOperationId) return forget();
  // Nothing of an earlier boot still runs.
  if (Result<std::string> boot = readHostBootId(); boot && *boot != intent->hostBootId) return forget();
  Result<backendSurvey> survey = surveyBackends(ctx, config_, options_.UID);
  if (!survey) return fail(Error::withCause(std::string(kUnrecordedLaunch), survey.error()));
  if (survey->ownerLockFree && survey->running.empty()) return forget();
  bool adoptable = adopt && survey->running.size() == 1 && survey->running[0].exe == intent->executable &&
                   intent->dataRoot == config_.runtimeDataRoot && (!record || record->exitVerified);
  if (!adoptable) return fail(std::string(kUnrecordedLaunch));
  record = ZORV_TRY(adoptLaunch(ctx, *intent, survey->running[0].pid));
  return forget();
}

Result<ProcessRecord> ProcessServices::adoptLaunch(const Context& ctx, const launchIntent& intent,
                                                   std::int64_t pid) {
  ProcessRecord record{.releaseName = intent.releaseName,
                       .buildId = intent.buildId,
                       .projectId = intent.projectId,
                       .processId = pid,
                       .port = intent.port,
                       .secret = intent.secret,
                       .startupOperationId = intent.startupOperationId,
                       .preparedOperationId = {},
                       .admissionEnabled = false,
                       .exitVerified = false,
                       .serviceHostPid = 0,
                       .serviceRequestId = {},
                       .hostBootId = intent.hostBootId};
  std::unique_ptr<processObserver> observer = ZORV_TRY(observeProcess(static_cast<pid_t>(pid)));
  auto [limited, cancel] = ctx.withTimeout(kAdoptionLimit);
  // The backend may still be starting: it is this launch once it answers
  // under the launch's secret with its own process id and operation id.
  for (;;) {
    backendStatus status;
    Status st = request(limited, record, "GET", "status", status);
    if (st) {
      if (status.processId != pid || status.startupOperationId != intent.startupOperationId) {
        return fail(std::string(kUnrecordedLaunch));
      }
      break;
    }
    Result<bool> ended = observer->Exited();
    if (!ended || *ended || !limited.sleepFor(kAdoptionTick)) {
      return fail(Error::withCause(std::string(kUnrecordedLaunch), st.error()));
    }
  }
  (void)observer->Close();
  ZORV_TRY(save(record));
  return record;
}

bool ProcessServices::goneAfterRestartLocked(const Context& ctx, const ProcessRecord* record) {
  if (command_ || live_ || exit_) return false;
  if (record != nullptr && !record->hostBootId.empty()) {
    Result<std::string> boot = readHostBootId();
    if (boot && *boot != record->hostBootId) return true;
  }
  Result<backendSurvey> survey = surveyBackends(ctx, config_, options_.UID);
  return survey && survey->ownerLockFree && survey->running.empty();
}

}  // namespace zorv::manager
