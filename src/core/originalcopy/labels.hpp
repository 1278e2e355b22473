#pragma once

// The two labels that separate the original-copy proofs from any other use of
// the same keys. The operator conversion tool computes the proofs with the
// very same bytes, so they are fixed here and nowhere else.

#include <string_view>

namespace zorv::originalcopy {

inline constexpr std::string_view kCopyProofLabel{"zorv-runtime-original-copy-proof\0", 33};
inline constexpr std::string_view kKeyProofLabel{"zorv-runtime-original-recovery-key-proof\0", 41};

static_assert(kCopyProofLabel.size() == 33 && kCopyProofLabel.back() == '\0');
static_assert(kKeyProofLabel.size() == 41 && kKeyProofLabel.back() == '\0');

}  // namespace zorv::originalcopy
