#pragma once

// The launch intent and what a restarted Manager can see of backends. A
// launch writes and flushes its intent before the child exists, so that a
// Manager that died between the spawn and the ownership record leaves behind
// what it was starting, under which secret; a later Manager finds that
// backend through it, or proves it gone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/abnormal_recovery_linux.hpp"

namespace zorv::manager {

// <stateRoot>/data/backend-launch.json: it holds the per-launch secret, so
// mode 0600 and never printed, like the record.
struct launchIntent {
  std::string releaseName;
  std::string buildId;
  std::string projectId;
  std::string executable;
  std::string dataRoot;
  json::Int port = 0;
  std::string secret;
  std::string startupOperationId;
  std::string hostBootId;
};

constexpr auto jsonFields(json::Tag<launchIntent>) {
  using json::field;
  using json::omitEmpty;
  using I = launchIntent;
  return json::record<I>("launchIntent", field("releaseName", &I::releaseName), field("buildId", &I::buildId),
                         field("projectId", &I::projectId, omitEmpty), field("executable", &I::executable),
                         field("dataRoot", &I::dataRoot), field("port", &I::port),
                         field("secret", &I::secret), field("startupOperationId", &I::startupOperationId),
                         field("hostBootId", &I::hostBootId));
}

std::string launchIntentPath(const Config& config);
// None when there is no intent file; "backend launch intent invalid" for
// one that does not hold a whole launch.
Result<std::optional<launchIntent>> readLaunchIntent(const Config& config);
// Durable before it returns: written, flushed and its directory flushed.
Status writeLaunchIntent(const Config& config, const launchIntent& intent);
// Removes the intent once a record or a proof answers for its launch; a
// failure only leaves it to be answered for again.
void forgetLaunchIntent(const Config& config);

// The refusal while an unrecorded launch may still run.
inline constexpr std::string_view kUnrecordedLaunch = "unrecorded backend launch not proven stopped";

// What this host shows of backends at one moment.
struct backendSurvey {
  // This process held <runtimeDataRoot>/data/runtime-owner.lock, which a
  // running backend holds for its whole life, while it looked (or no such
  // file or directory exists).
  bool ownerLockFree = false;
  // The processes of the backend account that run a Runtime executable of
  // an installed release.
  std::vector<retainedRuntime> running;
};

// Fails when the process table cannot be read whole.
Result<backendSurvey> surveyBackends(const Context& ctx, const Config& config, std::uint32_t backendUid);

}  // namespace zorv::manager
