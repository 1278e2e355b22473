#include "runtime/manager/legacy/original_cutover.hpp"

namespace zorv::manager {

Status checkInitialOriginalRecoveryLocked(const Context&, std::string_view, bool, const Config& config,
                                          const Release&) {
  if (!config.production()) return ok();
  return fail("prepare the complete saved original and recovery key for this cutover operation first");
}

}  // namespace zorv::manager
