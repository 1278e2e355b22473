#pragma once

// The frame-origin policy: which origins may embed the Runtime's web
// presentation in frames.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::webframes {

// Turns a white-space separated policy text into its canonical origins, in
// order of first appearance and without duplicates, or refuses it whole. An
// empty or all-white-space text gives an empty list.
Result<std::vector<std::string>> Parse(std::string_view policy);

}  // namespace zorv::webframes
