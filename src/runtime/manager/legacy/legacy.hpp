#pragma once

// The controller of a legacy installation this device was converted from:
// what the first production start over a converted device asks of it.

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// What the verified stop of the old installation found, copied from its
// cutover journal; all empty when no journal could be loaded.
struct LegacyStopReceipt {
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string candidateBuildId;
  std::string phase;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool stopped = false;
};

// The receipt is filled also beside an error once the journal was read.
struct LegacyStopResult {
  LegacyStopReceipt receipt;
  Status status;
};

class LegacyController {
 public:
  virtual ~LegacyController() = default;
  // The enrollment the controller was loaded for.
  [[nodiscard]] virtual const Config& config() const = 0;
  // Proves that the old installation's owners are still exactly the
  // reviewed ones and still cleanly exited.
  virtual LegacyStopResult VerifyStopped(const Context& ctx) = 0;
};

// Loads the controller of a protected Linux production enrollment. The
// owner policy is not read by this build, so every enrollment that passes
// the host check is refused as one whose legacy enrollment is not strict.
Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config);

namespace detail {
// The host check of LoadLegacyController with the effective user id given.
Status checkLegacyCutoverHost(const Config& config, unsigned euid);
}  // namespace detail

}  // namespace zorv::manager
