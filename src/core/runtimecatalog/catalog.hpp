#pragma once

// The catalog of production lines and machines that a compiled project gives
// the Runtime's archive, and the bounded single-line text rule that every
// place carrying such names applies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::runtimecatalog {

struct Line {
  std::string id;
  std::string name;
  std::string description;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Machine {
  std::string id;
  std::string lineId;
  std::string name;
  std::string moduleType;
  std::uint32_t position = 0;
  std::uint32_t revision = 0;
  bool enabled = false;
  friend bool operator==(const Machine&, const Machine&) = default;
};

struct Catalog {
  json::Int formatVersion = 0;
  // Written null when absent, [] when empty.
  std::optional<std::vector<Line>> lines;
  std::optional<std::vector<Machine>> machines;

  [[nodiscard]] Status Validate() const;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

constexpr auto jsonFields(json::Tag<Line>) {
  using json::field;
  return json::record<Line>("Line", field("id", &Line::id), field("name", &Line::name),
                            field("description", &Line::description));
}

constexpr auto jsonFields(json::Tag<Machine>) {
  using json::field;
  using M = Machine;
  return json::record<M>("Machine", field("id", &M::id), field("lineId", &M::lineId), field("name", &M::name),
                         field("moduleType", &M::moduleType), field("position", &M::position),
                         field("revision", &M::revision), field("enabled", &M::enabled));
}

constexpr auto jsonFields(json::Tag<Catalog>) {
  using json::field;
  return json::record<Catalog>("Catalog", field("formatVersion", &Catalog::formatVersion),
                               field("lines", &Catalog::lines), field("machines", &Catalog::machines));
}

// Line and machine ids: ^[A-Za-z0-9][A-Za-z0-9_.-]{0,35}$.
extern const wirepatterns::Pattern catalogIDPattern;

// Valid UTF-8, at most maxChars code points, no NUL, CR or LF, and not empty
// or all white space when content is required.
bool Text(std::string_view s, std::size_t maxChars, bool requireContent);

}  // namespace zorv::runtimecatalog
