#include "runtime/manager/software/native_compatibility.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/interim.hpp"

namespace zorv::manager {

Result<std::optional<nativeCompatibilityJournal>> readNativeCompatibility(const Config& config) {
  auto info = fs::lstat(text::join(config.stateRoot, "data/native-compatibility.json"));
  if (!info && info.error().isNotFound()) return std::nullopt;
  return fail(notExposedYet());
}

}  // namespace zorv::manager
