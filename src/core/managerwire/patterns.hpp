#pragma once

// The wire patterns, as the validators of this package name them.

#include "core/wirepatterns/patterns.hpp"

namespace zorv::managerwire {

using wirepatterns::featurePattern;
using wirepatterns::identifierPattern;
using wirepatterns::Pattern;
using wirepatterns::platformPattern;
using wirepatterns::sha256Pattern;
using wirepatterns::targetPattern;
using wirepatterns::validUUID;
using wirepatterns::versionPattern;

}  // namespace zorv::managerwire
