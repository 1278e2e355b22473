// Kept apart from the contract checks, which read nothing but a manifest:
// this one reads the activation journal and the releases it names.

#include "runtime/manager/releases/provider_contract.hpp"

#include <optional>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

Result<bool> requiresRetainedProviderProfile(const Context& ctx, const Config& config) {
  Manager reader;
  reader.config = config;
  JournalResult read = reader.readJournal();
  ZORV_TRY(read.status);
  bool qualified = false;
  for (const std::optional<Release>* kept :
       {&read.journal.current, &read.journal.previous, &read.journal.candidate}) {
    if (!*kept) continue;
    Release fresh = ZORV_TRY(ValidateRelease(ctx, (*kept)->name, config));
    if (fresh.manifestSha256 != (*kept)->manifestSha256) {
      return fail("retained signed provider contract changed before Manager replacement");
    }
    qualified =
        qualified || (fresh.manifest.runtime && !fresh.manifest.runtime->providerQualificationId.empty());
  }
  return qualified;
}

}  // namespace zorv::manager
