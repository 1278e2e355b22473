/*
 * Formats a proof for messages by lease id alone, leaving out the token.
 */
#include "core/maintenance/maintenance.hpp"

#include <fmt/format.h>

namespace zorv::maintenance {

std::string Proof::String() const { return fmt::format("maintenance proof {} (token redacted)", leaseId); }

}  // namespace zorv::maintenance
