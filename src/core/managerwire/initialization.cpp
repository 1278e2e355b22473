/*
 * Checks the operator's initialization request and the Runtime's answer to it, and decodes that
 * answer. ManagerInitialization::Validate checks the staged identity first and then branches on
 * the action. InitializationStatus::Validate matches the answer to the request and, for
 * "initialize", also requires a confirmed result. UnmarshalInitializationStatus is the decode hook
 * that InitializationStatus registers, so it runs for every decoded status.
 */
#include "core/managerwire/initialization.hpp"

#include <map>

#include "base/text/unicode.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/runtimecatalog/catalog.hpp"

namespace zorv::managerwire {
namespace {

constexpr std::size_t kAccountChars = 64;
constexpr std::size_t kPanelChars = 120;
constexpr std::size_t kMinPasswordChars = 12;
// Counted in UTF-16 units, so an astral character counts two: 32 of them give 64 units and pass,
// while 33 give 66 and fail.
constexpr std::size_t kMaxPasswordUtf16 = 64;

using runtimecatalog::Text;

// Only email passes false as Text's third argument; the tests accept an empty email but reject an
// empty username.
bool validAdministrator(const InitialAccount& a) {
  return Text(a.name, kAccountChars, true) && Text(a.username, kAccountChars, true) &&
         Text(a.email, kAccountChars, false) && Text(a.password, kAccountChars, true) &&
         text::codePointCount(a.password) >= kMinPasswordChars &&
         text::utf16Length(a.password) <= kMaxPasswordUtf16;
}

bool knownState(std::string_view state) {
  return state == "uninitialized" || state == "initialized" || state == "nonempty";
}

// The key is matched exactly through the map, and the value must be the raw bytes true or false. A
// missing member, null, a string or a number all fail.
bool exactBoolean(const std::map<std::string, json::RawJSON>& members, const std::string& key) {
  auto it = members.find(key);
  return it != members.end() && (it->second.bytes() == "true" || it->second.bytes() == "false");
}

}  // namespace

Status ManagerInitialization::Validate() const {
  if (!identifierPattern.matches(releaseName) || !identifierPattern.matches(buildId) ||
      !sha256Pattern.matches(manifestSha256)) {
    return fail("exact staged Runtime initialization identity required");
  }
  // The identity is checked before this branch, so an unknown action with a bad build id reports
  // the identity error.
  if (action == "status") {
    if (confirmed || administrator || !panelName.empty()) {
      return fail("initialization status must not contain credentials or consent");
    }
    return ok();
  }
  if (action != "initialize" || !confirmed || !administrator || !Text(panelName, kPanelChars, true)) {
    return fail("explicit first Runtime account, panel and confirmation required");
  }
  if (!validAdministrator(*administrator)) {
    return fail("invalid initial administrator; explicit password of 12 to 64 characters required");
  }
  return ok();
}

Status UnmarshalInitializationStatus(std::string_view raw, InitializationStatus& out) {
  InitializationStatus decoded;
  // ignoreOwnHook keeps the typed decoding from calling this same hook again.
  Status typed = json::decodePlain(raw, decoded, json::PlainOptions().ignoreOwnHook());
  std::map<std::string, json::RawJSON> members;
  // If only the member map fails, its error is returned. If the typed decoding also failed, the
  // typed error is preferred, as the "not an object" test shows.
  if (Status st = json::decodePlain(raw, members); !st) return typed ? st : typed;
  // A gate written as a string or a number fails the typed decoding too; it
  // is reported as the missing gate it is.
  if (!exactBoolean(members, "servicesStarted") || !exactBoolean(members, "plcContacted")) {
    return fail("explicit initialization service and PLC gates required");
  }
  // A typed error, such as result written as an array, is reported only once both gates have
  // passed.
  ZORV_TRY(typed);
  out = std::move(decoded);
  return ok();
}

Status InitializationStatus::Validate(const ManagerInitialization& request) const {
  if (feature != "runtime-initialization-v1" || releaseName != request.releaseName ||
      buildId != request.buildId || manifestSha256 != request.manifestSha256 || servicesStarted ||
      plcContacted || (storageProvider != "sqlite" && storageProvider != "mysql") || !knownState(state)) {
    return fail("first Runtime initialization response was not confirmed");
  }
  // For "status" any known state is accepted, and no result is needed.
  if (request.action != "initialize") return ok();
  if (state != "initialized" || !result || !result->initialized || result->userId <= 0 ||
      result->groupId <= 0 || !runtimecatalog::catalogIDPattern.matches(result->panelId)) {
    return fail("initial Runtime account/panel result was not confirmed; inspect before retry");
  }
  return ok();
}

}  // namespace zorv::managerwire
