#pragma once

// The catalog of production lines and machines that a compiled project gives
// the Runtime's archive, and the bounded single-line text rule that every
// place carrying such names applies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::runtimecatalog {

struct Line {
  std::string id;
  std::string name;
  std::string description;
};

struct Machine {
  std::string id;
  std::string lineId;
  std::string name;
  std::string moduleType;
  std::uint32_t position = 0;
  std::uint32_t revision = 0;
  bool enabled = false;
};

struct Catalog {
  std::int64_t formatVersion = 0;
  std::vector<Line> lines;
  std::vector<Machine> machines;

  [[nodiscard]] Status Validate() const;
};

// Line and machine ids: a whole-text match of
// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,35}$, compiled once on first use.
struct CatalogIDPattern {
  [[nodiscard]] bool matches(std::string_view id) const;
};
inline constexpr CatalogIDPattern catalogIDPattern{};

// Valid UTF-8, at most maxChars code points, no NUL, CR or LF, and not empty
// or all white space when content is required.
bool Text(std::string_view s, std::size_t maxChars, bool requireContent);

}  // namespace zorv::runtimecatalog
