/*
 * Turns an internal error into its wire form. The code is taken from the operation error that
 * findOperationError locates, else the general default stays. An attached backend control
 * diagnostic is appended to the message after "; ".
 */
#include "runtime/manager/control_error.hpp"

#include "runtime/manager/supervision/process_control_diagnostic.hpp"

namespace zorv::manager {

ControlError controlFailure(const Error& err) {
  ControlError out{.code = "runtime_manager_operation_failed", .message = err.text()};
  if (auto op = findOperationError(err)) out.code = op->code;
  if (auto diagnostic = findAttached<backendControlDiagnostic>(err)) {
    out.message += "; ";
    out.message += diagnostic->text();
  }
  return out;
}

std::optional<ControlError> controlFailure(const zorv::Status& status) {
  if (status) return std::nullopt;
  return controlFailure(status.error());
}

}  // namespace zorv::manager
