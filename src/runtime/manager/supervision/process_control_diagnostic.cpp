/*
 * Renders a backend control failure as one line built only from fixed lists. The method, action
 * and code appear only when they match a known value, and the HTTP status only when it lies in
 * 0..599; anything else prints as unrecognized or 0. error() wraps that text together with the
 * diagnostic itself and its optional cause.
 */
#include "runtime/manager/supervision/process_control_diagnostic.hpp"

#include <array>

#include <fmt/format.h>

namespace zorv::manager {

// A linear scan of nine entries with exact, case-sensitive comparison, so the empty string or a
// differently cased code is refused.
bool knownBackendControlCode(std::string_view code) {
  static constexpr std::array<std::string_view, 9> codes = {
      "runtime_presentation_fenced",
      "maintenance_operation_failed",
      "maintenance_drain_unconfirmed",
      "maintenance_request_cancelled",
      "maintenance_persistence_invalid",
      "runtime_update_identity_invalid",
      "runtime_update_stop_unconfirmed",
      "maintenance_persistence_unavailable",
      "runtime_manager_authorization_required",
  };
  for (std::string_view c : codes) {
    if (c == code) return true;
  }
  return false;
}

std::string backendControlDiagnostic::text() const {
  static constexpr std::array<std::string_view, 4> actions = {"status", "activate", "prepare-update",
                                                              "shutdown"};
  // Only GET and POST pass; any other method, PUT for one, prints as unrecognized.
  std::string_view m = method == "GET" || method == "POST" ? std::string_view(method) : "unrecognized";
  std::string_view a = "unrecognized";
  for (std::string_view known : actions) {
    if (known == action) a = known;
  }
  // A status outside 0..599 prints as 0, the same as no response: 600 and -1 both give http=0.
  int http = status >= 0 && status < 600 ? status : 0;
  std::string_view c = knownBackendControlCode(code) ? std::string_view(code) : "unrecognized";
  return fmt::format("backend_control(method={},action={},http={},code={})", m, a, http, c);
}

// The error's text is text(), so it too names only listed values; with no cause the error unwraps
// to nothing.
Error backendControlDiagnostic::error() const { return Error::attached(text(), *this, cause); }

}  // namespace zorv::manager
