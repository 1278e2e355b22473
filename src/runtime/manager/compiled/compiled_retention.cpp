#include "runtime/manager/compiled/compiled_retention.hpp"

namespace zorv::manager {

Status reserveCompiledTransfer(const Context&, const Manager&, std::string_view, bool, std::string_view,
                               const presentation::Manifest&) {
  return fail("compiled retention unavailable");
}

}  // namespace zorv::manager
