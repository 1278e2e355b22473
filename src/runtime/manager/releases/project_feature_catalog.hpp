#pragma once

// The catalog documents by which this Manager describes itself to its peers
// and to a newer Manager that probes it: the feature lists bound to the exact
// bytes of the running executable. Building them starts nothing and needs no
// enrollment.

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/project_feature_catalog.hpp"

namespace zorv::manager {

// A document with its verdict: a validator refusal keeps the filled document
// beside the error; a failure before that holds an empty document.
template <class T>
struct CatalogResult {
  T catalog;
  Status status;
};

// The v2 and v3 documents of the running executable on linux-amd64.
CatalogResult<managerwire::ProjectFeatureCatalogV2> ProjectFeatureCatalog(const Context& ctx,
                                                                          std::string_view managerVersion);
CatalogResult<managerwire::ProjectFeatureCatalogV3> ProjectFeatureCatalogV3(const Context& ctx,
                                                                            std::string_view managerVersion);

// The v2 document of the executable at path. The path is examined without
// following links and must be the same unchanged file before and after it is
// hashed.
CatalogResult<managerwire::ProjectFeatureCatalogV2> projectFeatureCatalogForExecutable(
    const Context& ctx, std::string_view managerVersion, std::string_view os, std::string_view arch,
    std::string_view executablePath);

// The v3 document of the linux-amd64 executable at path, examined as above.
CatalogResult<managerwire::ProjectFeatureCatalogV3> projectFeatureCatalogV3ForExecutable(
    const Context& ctx, std::string_view managerVersion, std::string_view executablePath);

// The path of the running executable as the system reports it, without the
// " (deleted)" mark of a replaced file.
Result<std::string> runningExecutablePath();

namespace detail {
enum class CatalogStep { open, hash };
// Test seam: called before the executable is opened and before it is hashed.
void setCatalogHook(std::function<void(CatalogStep)> hook);
}  // namespace detail

}  // namespace zorv::manager
