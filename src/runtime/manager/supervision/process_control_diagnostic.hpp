#pragma once

// The cause attached to every failure of the backend control channel. Its
// text names only values from closed lists, so nothing the backend sends
// ever reaches an operator.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// One of the nine error codes the Manager takes from a backend.
bool knownBackendControlCode(std::string_view code);

struct backendControlDiagnostic {
  std::string method;
  std::string action;
  std::string code;
  int status = 0;  // 0 when no response arrived
  std::optional<Error> cause;

  // backend_control(method=..,action=..,http=..,code=..)
  [[nodiscard]] std::string text() const;
  // The text as an error that unwraps to cause and carries this diagnostic,
  // so that the control answer finds it in any chain
  // (findAttached<backendControlDiagnostic>) without looking at words.
  [[nodiscard]] Error error() const;
};

}  // namespace zorv::manager
