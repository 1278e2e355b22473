#pragma once

// What the native metadata tests share: the parse's outcome as one text and
// a table runner over it.

#include <string>
#include <string_view>
#include <vector>

#include "core/native/metadata.hpp"
#include "tests/support/native_metadata_builder.hpp"

namespace zorv::native {

inline std::string outcome(std::string_view doc) {
  auto parsed = ParseMetadata(doc);
  return parsed ? "ok" : parsed.error().text();
}

inline void expectCases(const std::vector<testing::Case>& cases) { testing::expectMessages(cases, outcome); }

}  // namespace zorv::native
