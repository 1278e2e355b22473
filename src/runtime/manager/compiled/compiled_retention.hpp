#pragma once

// Room for compiled transfers: the pass that refuses a transfer the device
// cannot hold and frees the space one needs, before anything is written.

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::presentation {
struct Manifest;
}

namespace zorv::manager {

struct Manager;

// For a new transfer ("prepare") or for the staging of an existing one.
// Until the retention pass is built, every transfer is refused here, so that
// nothing is written that the device might not hold.
Status reserveCompiledTransfer(const Context& ctx, const Manager& manager, std::string_view transferId,
                               bool newTransfer, std::string_view releaseName,
                               const presentation::Manifest& graph);

}  // namespace zorv::manager
