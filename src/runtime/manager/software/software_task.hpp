#pragma once

// The status of one asynchronous software task. The control answer declares
// it so that a strict reader accepts it; nothing on this platform builds it.

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "runtime/manager/control_error.hpp"
#include "runtime/manager/software/software_result.hpp"

namespace zorv::manager {

struct SoftwareTaskStatus {
  std::string requestId{};
  std::string command{};
  std::string phase{};
  std::optional<SoftwareResult> result{};
  std::optional<ControlError> error{};

  friend bool operator==(const SoftwareTaskStatus&, const SoftwareTaskStatus&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareTaskStatus>) {
  using json::field;
  using json::omitEmpty;
  using T = SoftwareTaskStatus;
  return json::record<T>("SoftwareTaskStatus", field("requestId", &T::requestId),
                         field("command", &T::command), field("phase", &T::phase),
                         field("result", &T::result, omitEmpty), field("error", &T::error, omitEmpty));
}

}  // namespace zorv::manager
