#pragma once

// The updater lock of the original installation: while it is held, the
// original installation's own updater cannot start.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/migration_source.hpp"

namespace zorv::manager {

struct originalInstallationCapture {
  originalInstallationPolicy policy{};
  // The managed legacy installation's root directory.
  std::string legacyRoot{};
  const LegacyPaths* paths = &productionLegacyPaths();

  [[nodiscard]] Result<std::string> updateLockPath() const;
  // The open, locked lock file; closing it releases the lock.
  [[nodiscard]] Result<fs::File> lockUpdate(bool production) const;
};

Result<fs::File> lockOriginalUpdateFile(std::string_view path, bool production,
                                        const LegacyPaths& paths = productionLegacyPaths());

// Every ancestor of the path is a real directory, none a link.
Status noCapturePathLinks(std::string_view path);

}  // namespace zorv::manager
