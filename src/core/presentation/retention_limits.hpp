#pragma once

// The bounds of the walks that collect compiled releases and their objects.
// Production uses the values below; a test passes smaller ones to reach a
// bound without millions of files or gigabytes of data.

#include <cstdint>

namespace zorv::presentation {

struct RetentionLimits {
  // Object store collection: pins, entries of the three trees, file bytes.
  std::int64_t collectionPins = 2097152;
  std::int64_t collectionEntries = 2097152;
  std::int64_t collectionBytes = 17179869184;
  // Emptying of the compiled garbage area: entries walked, file bytes.
  std::int64_t garbageEntries = 2097152;
  std::int64_t garbageBytes = 17179869184;
};

}  // namespace zorv::presentation
