#pragma once

// The graph rules of a manifest, run by Validate after the artifacts were
// indexed one by one.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/presentation/manifest.hpp"

namespace zorv::presentation {

// The artifacts by exact path, and how many carry each role. Points into
// the manifest, which must outlive it.
struct Graph {
  std::map<std::string_view, const Artifact*> byPath;
  std::map<std::string_view, int> roleCount;

  [[nodiscard]] int count(std::string_view role) const;
  // The artifact at path, or nullptr.
  [[nodiscard]] const Artifact* at(std::string_view path) const;
  // Whether an artifact sits at path with that role.
  [[nodiscard]] bool hasRoleAt(std::string_view path, std::string_view role) const;
};

Status checkWindowsNativeGraph(const Manifest& m, const Graph& g);
Status checkWindowsWebGraph(const Manifest& m, const Graph& g);
Status checkNativeRenderer(const Native& n, const Graph& g);
Status checkWebRenderer(const Web& w, const Graph& g);
Status checkDependencies(const Manifest& m, const Graph& g);

}  // namespace zorv::presentation
