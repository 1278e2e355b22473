#pragma once

// The retained original copy is up to 33 GiB, and one first activation asks
// for its proof more than once: the change validation, the same validation
// again when the state is prepared, and the start's exit evidence. The
// operation keeps what it proved, so that a later check of the same
// operation takes the proof instead of reading the copy again, for as long
// as the open copy is the very file proven and unchanged since.

#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/originalcopy/copy.hpp"

namespace zorv::manager {

// The proofs of retained copies that one operation took.
class RetainedCopyProofs;

struct retainedCopyProofsKey {
  using Value = std::shared_ptr<RetainedCopyProofs>;
};

// `ctx` carrying an empty store of proofs for the operation it begins, or
// `ctx` itself when an enclosing part of the same operation gave it one.
// Made under the operation's lock, the store ends with the operation: no
// proof outlives it.
Context withRetainedCopyProofs(const Context& ctx);

// The receipt that the copy at `path` yields for `transfer`
// (originalcopy::VerifyFile). When `ctx` carries proofs, one taken of the
// same transfer over the file now opened is given without reading: same
// device, inode, size, modification and change time. A copy read here is
// kept for the later checks once it proved and its last change had
// settled before it was looked at.
Result<originalcopy::Receipt> verifyRetainedCopy(const Context& ctx, std::string_view path,
                                                 const originalcopy::Metadata& transfer);

}  // namespace zorv::manager
