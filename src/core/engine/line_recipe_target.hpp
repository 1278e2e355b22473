#pragma once

// One target of a line recipe: the recipe of one machine that a line-wide
// recipe drives.

#include <string>

#include "base/json/record.hpp"

namespace zorv::engine {

struct LineRecipeTarget {
  std::string machineId;
  std::string recipeId;

  friend bool operator==(const LineRecipeTarget&, const LineRecipeTarget&) = default;
};

constexpr auto jsonFields(json::Tag<LineRecipeTarget>) {
  using namespace json;
  return record<LineRecipeTarget>("LineRecipeTarget", field("machineId", &LineRecipeTarget::machineId),
                                  field("recipeId", &LineRecipeTarget::recipeId));
}

}  // namespace zorv::engine
