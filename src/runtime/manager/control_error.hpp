#pragma once

// The wire form of a failure: a stable snake_case code and the text shown to
// the operator. Control answers and the software task status carry it.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

struct ControlError {
  std::string code{};
  std::string message{};

  friend bool operator==(const ControlError&, const ControlError&) = default;
};

constexpr auto jsonFields(json::Tag<ControlError>) {
  using json::field;
  return json::record<ControlError>("ControlError", field("code", &ControlError::code),
                                    field("message", &ControlError::message));
}

// The wire form of an error: the code of the first operator-facing error in
// its chain, else "runtime_manager_operation_failed"; none for success.
ControlError controlFailure(const Error& err);
std::optional<ControlError> controlFailure(const zorv::Status& status);

}  // namespace zorv::manager
