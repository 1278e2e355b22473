#pragma once

// The text of a failed Status or Result, and "" for a success: what most
// expectations compare. One definition for every test source, so that test
// sources can be compiled together.

#include <string>

namespace zorv {

inline std::string errorText(const auto& r) { return r ? std::string() : r.error().text(); }

}  // namespace zorv
