#pragma once

// Where the active Runtime's API listens, as the Manager proves it from its
// own ownership of the running backend, never from what the backend says.

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/runtime_endpoint.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

// The optional endpoint extension of the Manager's services; callers find
// it by a run-time type check. It fills buildId, processId, generation,
// host and port from the backend's ownership record.
class endpointServices {
 public:
  virtual ~endpointServices() = default;
  virtual Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx,
                                                               const Release& release) = 0;
};

}  // namespace zorv::manager
