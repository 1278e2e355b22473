#include "runtime/manager/state/migration_gate.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

Status validateMigrationChange(const Context&, const Config& config, const Release&) {
  return initialMigrationAbsent(config);
}

Status initialMigrationAbsent(const Config& config) {
  auto journal = fs::lstat(text::join(config.stateRoot, "data/initial-migration.json"));
  if (!journal && journal.error().isNotFound()) return ok();
  return fail("initial migration incomplete; explicit completion/recovery required");
}

}  // namespace zorv::manager
