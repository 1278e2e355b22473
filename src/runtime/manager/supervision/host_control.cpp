/*
 * Derives the host-control settings from the Manager's configuration and checks the backend
 * settings against them. hostControlEnvironment is the single source of the three variables;
 * binding, restoring and the boundary check all build on it or its root. Binding refuses the
 * variables when host control is not enrolled. When it is enrolled, binding refuses conflicting
 * values and then forces the enrolled ones. The second part checks queued host-control requests:
 * strict decoding, a freshness window, and separate field and file-name rules for network and
 * system requests.
 */
#include "runtime/manager/supervision/host_control.hpp"

#include <array>

#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {
namespace {

// Lists the three names checked when host control is not enrolled and erased before a restore.
std::array<std::string_view, 3> variables() {
  return {kHostControlEnableVariable, kSystemActionDirVariable, kNetworkControlDirVariable};
}

// True when either path lies inside the other or they are equal, or when no
// relation can be computed.
bool overlaps(const std::string& root, const std::string& other) {
  // A relative path counts as inside unless it is ".." or starts with "../".
  auto inside = [](const std::optional<std::string>& r) { return r && *r != ".." && !r->starts_with("../"); };
  std::optional<std::string> fromOther = text::rel(other, root);
  std::optional<std::string> fromRoot = text::rel(root, other);
  // Relation is tested in both directions, so nesting either way counts. For example,
  // /var/lib/zorv-runtime is an ancestor of /var/lib/zorv-runtime/host-control. A relation that
  // cannot be computed also counts as an overlap, which refuses the configuration.
  return !fromOther || !fromRoot || inside(fromOther) || inside(fromRoot);
}

}  // namespace

// The host-control root is a sibling of the runtime data root: /var/lib/zorv-runtime/project gives
// /var/lib/zorv-runtime/host-control.
std::string hostControlRoot(const Config& c) {
  return text::join(text::dir(c.runtimeDataRoot), "host-control");
}

std::optional<BackendEnvironment> hostControlEnvironment(const Config& c) {
  if (!c.hostControl) return std::nullopt;
  std::string root = hostControlRoot(c);
  return BackendEnvironment{
      {std::string(kHostControlEnableVariable), "1"},
      {std::string(kSystemActionDirVariable), text::join(root, "system/requests")},
      {std::string(kNetworkControlDirVariable), text::join(root, "network")},
  };
}

Status bindHostControlEnvironment(BackendEnvironment& env, const Config& c) {
  std::optional<BackendEnvironment> expected = hostControlEnvironment(c);
  // When not enrolled, a non-empty value for any of the three names is refused, while empty values
  // are tolerated and left in place.
  if (!expected) {
    for (std::string_view name : variables()) {
      auto it = env.find(std::string(name));
      if (it != env.end() && !it->second.empty())
        return fail("host control requires explicit Manager enrollment");
    }
    return ok();
  }
  // All values are checked before any is written, so a conflict leaves `env` untouched. Missing or
  // empty values are accepted and then filled in.
  for (const auto& [name, value] : *expected) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty() && it->second != value) {
      return fail("host control paths differ from the Manager enrollment");
    }
  }
  for (auto& [name, value] : *expected) env[name] = value;
  return ok();
}

BackendEnvironment restoredHostControlEnvironment(const BackendEnvironment& env, const Config& c) {
  // The three names are erased first, so the merge moves every enrolled entry into `out`. When not
  // enrolled, the names are simply gone.
  BackendEnvironment out = env;
  for (std::string_view name : variables()) out.erase(std::string(name));
  if (std::optional<BackendEnvironment> current = hostControlEnvironment(c)) out.merge(*current);
  return out;
}

Status validateHostControlRoot(const Config& c) {
  if (!c.hostControl) return ok();
  // The platform is checked only when host control is enrolled.
  if (!c.platform.starts_with("linux-") && c.platform != "windows-amd64") {
    return fail("managed host executor requires Linux or Windows amd64");
  }
  return validateHostControlBoundaries(c);
}

Status validateHostControlBoundaries(const Config& c) {
  std::string root = hostControlRoot(c);
  for (const std::string* other : {&c.stateRoot, &c.releaseRoot, &c.runtimeDataRoot, &c.inbox}) {
    if (overlaps(root, *other)) return fail("host-control and Manager/runtime/upload boundaries overlap");
  }
  return ok();
}

}  // namespace zorv::manager

namespace zorv::manager {
namespace {

// A request time is fresh from 120 seconds before now to 15 seconds after it, both ends included.
// For example, with now at T, times from T−120s through T+15s pass.
constexpr std::chrono::seconds kRequestAge{120};
constexpr std::chrono::seconds kRequestAhead{15};
constexpr std::size_t kMaxRequesterBytes = 200;

bool systemAction(std::string_view a) { return a == "close-application" || a == "shutdown" || a == "reboot"; }

// Both the id and the username must be present, non-empty and at most 200 bytes each.
bool requester(const std::optional<HostRequestedBy>& by) {
  return by && !by->id.empty() && !by->username.empty() && by->id.size() <= kMaxRequesterBytes &&
         by->username.size() <= kMaxRequesterBytes;
}

}  // namespace

// A zero instant is never fresh, so an unset time always fails the window.
bool hostRequestFresh(const time::Instant& t, const time::Instant& now) {
  return !t.isZero() && t >= now - kRequestAge && t <= now + kRequestAhead;
}

Result<HostQueueRequest> decodeHostRequest(std::string_view bytes) {
  HostQueueRequest r;
  // A parse failure, a wrong version and a bad request id all give the same error text.
  if (!json::decodeStrict(bytes, r) || r.version != 1 || !wirepatterns::validUUID(r.requestId)) {
    return fail("invalid host-control request");
  }
  return r;
}

// A network request is named "<requestId>.request". It must carry no action, requester or accepted
// time, and its freshness is judged by its requested time.
Status validNetworkRequest(const HostQueueRequest& r, std::string_view fileName, const time::Instant& now) {
  if (fileName != r.requestId + ".request" || !wirepatterns::validUUID(r.owner) || !r.action.empty() ||
      r.requestedBy || !r.acceptedAt.isZero() || !hostRequestFresh(r.requestedAt, now)) {
    return fail("invalid or expired network request");
  }
  return ok();
}

// A system request is named "<action>-<requestId>.request", with one of three actions. It needs a
// requester but no operation, payload or requested time, and its freshness is judged by its
// accepted time.
Status validSystemRequest(const HostQueueRequest& r, std::string_view fileName, const time::Instant& now) {
  if (!systemAction(r.action) || fileName != r.action + "-" + r.requestId + ".request" ||
      !wirepatterns::validUUID(r.owner) || !r.operation.empty() || !r.payload.empty() ||
      !r.requestedAt.isZero() || !requester(r.requestedBy) || !hostRequestFresh(r.acceptedAt, now)) {
    return fail("invalid or expired system request");
  }
  return ok();
}

}  // namespace zorv::manager
