/*
 * Checks a binary delta descriptor in two stages: its shape first, then its size limits. Because
 * of this order, a descriptor that is both malformed and too large is reported as invalid, not as
 * unavailable.
 */
#include "core/presentation/delta.hpp"

#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {

const Error& ErrDeltaUnavailable() {
  static const Error err = Error::sentinel("binary delta unavailable; transfer the full object");
  return err;
}

Status BinaryDelta::Validate() const {
  // The three digests must each match the sha256 pattern, which the tests show means 64 lower-case
  // hex characters. All three sizes must be positive.
  if (formatVersion != 1 || algorithm != kDeltaAlgorithm || !wirepatterns::sha256Pattern.matches(baseSha256) ||
      !wirepatterns::sha256Pattern.matches(outputSha256) || !wirepatterns::sha256Pattern.matches(patchSha256) || baseBytes <= 0 || outputBytes <= 0 ||
      patchBytes <= 0) {
    return fail("invalid binary delta descriptor");
  }
  // The patch must be strictly smaller than the output, so a patch of 2000 bytes for a 2000-byte
  // output is refused as unavailable rather than sent.
  if (baseBytes > kMaxDeltaObjectBytes || outputBytes > kMaxDeltaObjectBytes ||
      patchBytes > kMaxDeltaPatchBytes || patchBytes >= outputBytes) {
    return fail(ErrDeltaUnavailable());
  }
  return ok();
}

}  // namespace zorv::presentation
