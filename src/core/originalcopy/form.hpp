#pragma once

// The text rules the original-copy and recovery-copy documents share. Both
// packages sit below the wire documents that carry them, so they cannot use
// the wire patterns.

#include <string_view>

namespace zorv::originalcopy {

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$
bool isIdentifier(std::string_view text);
// ^[a-f0-9]{64}$
bool isHex64(std::string_view text);

}  // namespace zorv::originalcopy
