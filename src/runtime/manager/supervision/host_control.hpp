#pragma once

// Host control: the directory tree through which the unprivileged Runtime
// backend asks the root Manager for host changes, and the backend
// environment variables that point it there. Active only when the
// enrollment's hostControl flag is set.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/process/tools.hpp"
#include "base/time/instant_json.hpp"
#include "base/time/time.hpp"
#include "runtime/hostcontrol/command_linux.hpp"
#include "runtime/hostcontrol/network_state.hpp"

namespace zorv::manager {

struct Config;

using BackendEnvironment = std::map<std::string, std::string>;

inline constexpr std::string_view kHostControlEnableVariable = "ZORV_GO_ENABLE_HOST_CONTROL";
inline constexpr std::string_view kSystemActionDirVariable = "ZORV_GO_SYSTEM_ACTION_DIR";
inline constexpr std::string_view kNetworkControlDirVariable = "ZORV_GO_NETWORK_CONTROL_DIR";

// "host-control" beside the Runtime data root.
std::string hostControlRoot(const Config& config);

// The three variables that tell the backend where to write; none when host
// control is off.
std::optional<BackendEnvironment> hostControlEnvironment(const Config& config);

// Completes a backend environment with the host-control variables, refusing
// values that point elsewhere, or any value at all when host control is off.
Status bindHostControlEnvironment(BackendEnvironment& env, const Config& config);

// A backup's environment with its host-control variables replaced by those
// of the current enrollment.
BackendEnvironment restoredHostControlEnvironment(const BackendEnvironment& env, const Config& config);

Status validateHostControlRoot(const Config& config);
Status validateHostControlBoundaries(const Config& config);

// Creates and verifies the host-control tree for the backend account; in
// production also requires the host tools of `tools` to be trusted
// executables.
Status prepareHostControl(uid_t backendUid, gid_t backendGid, const Config& config,
                          const process::Tools& tools = process::Tools::production());

// The queue between the Runtime backend and the Manager: one request file
// per request, one response file per network request, and a private receipt
// per system action so that none is carried out twice.

struct HostRequestedBy {
  std::string id{};
  std::string username{};
};

constexpr auto jsonFields(json::Tag<HostRequestedBy>) {
  using namespace json;
  return record<HostRequestedBy>("HostRequestedBy", field("id", &HostRequestedBy::id, omitEmpty),
                                 field("username", &HostRequestedBy::username, omitEmpty));
}

struct HostQueueRequest {
  json::Int version = 0;
  std::string requestId{};
  std::string owner{};
  std::string operation{};
  // Kept as written; an explicit null is present.
  json::RawJSON payload{};
  time::Instant requestedAt{};
  std::string action{};
  time::Instant acceptedAt{};
  std::optional<HostRequestedBy> requestedBy{};
};

// Both times are always written, an unset one as 0001-01-01T00:00:00Z.
constexpr auto jsonFields(json::Tag<HostQueueRequest>) {
  using namespace json;
  using R = HostQueueRequest;
  return record<R>("hostQueueRequest", field("version", &R::version),
                   field("requestId", &R::requestId, omitEmpty), field("owner", &R::owner, omitEmpty),
                   field("operation", &R::operation, omitEmpty), field("payload", &R::payload, omitEmpty),
                   field("requestedAt", &R::requestedAt), field("action", &R::action, omitEmpty),
                   field("acceptedAt", &R::acceptedAt), field("requestedBy", &R::requestedBy, omitEmpty));
}

struct HostQueueResponse {
  json::Int version = 1;
  std::string requestId{};
  bool success = false;
  std::optional<json::Value> result{};
  std::optional<hostcontrol::Error> error{};
  time::Instant completedAt{};
};

constexpr auto jsonFields(json::Tag<HostQueueResponse>) {
  using namespace json;
  using R = HostQueueResponse;
  return record<R>("hostQueueResponse", field("version", &R::version), field("requestId", &R::requestId),
                   field("success", &R::success), field("result", &R::result, omitEmpty),
                   field("error", &R::error, omitEmpty), field("completedAt", &R::completedAt));
}

struct HostSystemReceipt {
  json::Int formatVersion = 1;
  HostQueueRequest request{};
  std::string phase{};  // "attempted", "complete" or "failed"
  std::string problem{};
};

constexpr auto jsonFields(json::Tag<HostSystemReceipt>) {
  using namespace json;
  using R = HostSystemReceipt;
  return record<R>("hostSystemReceipt", field("formatVersion", &R::formatVersion),
                   field("request", &R::request), field("phase", &R::phase),
                   field("problem", &R::problem, omitEmpty));
}

inline constexpr std::size_t kHostRequestLimit = 65536;
inline constexpr std::size_t kHostReceiptLimit = 65536;
inline constexpr std::size_t kHostResponseLimit = 4194304;

// Within [now - 120 s, now + 15 s], both ends included; never the zero time.
bool hostRequestFresh(const time::Instant& t, const time::Instant& now);

// Rule 1: one strict document of version 1 with a UUID requestId, else
// "invalid host-control request".
Result<HostQueueRequest> decodeHostRequest(std::string_view bytes);
// Rule 2, for a file of network/requests: "invalid or expired network request".
Status validNetworkRequest(const HostQueueRequest& r, std::string_view fileName, const time::Instant& now);
// Rule 3, for a file of system/requests: "invalid or expired system request".
Status validSystemRequest(const HostQueueRequest& r, std::string_view fileName, const time::Instant& now);

// Request and response files, reached only through the open host-control
// root: no relative path leaves the tree and no link leads out of it.
struct HostControlQueue {
  fs::Root root;
  uid_t backendUid = 0;
  gid_t backendGid = 0;
  std::function<time::Instant()> now{};

  // The bytes of a private request file of the backend (path relative to the root).
  [[nodiscard]] Result<std::string> readRequest(std::string_view rel) const;
  // Publishes network/responses/<requestId>.response for the backend. A
  // host-control error keeps its code and message; any other failure is
  // answered with the generic one.
  [[nodiscard]] Status writeResponse(std::string_view requestId, const std::optional<json::Value>& result,
                                     const std::optional<Error>& err) const;
};

// <host-control root>/private/network.json.
std::string networkStatePath(const Config& config);
// The network executor's state functions on `path`: a missing file is the
// empty state; the read is bounded, then the path is judged for trust in the
// given mode, then the document is read strictly and validated.
hostcontrol::LoadState networkStateLoader(std::string path, bool production);
hostcontrol::SaveState networkStateSaver(std::string path);

}  // namespace zorv::manager
