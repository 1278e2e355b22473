#include "runtime/manager/compiled/compiled_recovery.hpp"

#include "runtime/manager/compiled/compiled_activation.hpp"

namespace zorv::manager {

Status reconcilePresentation(const Context&, const Manager& manager) {
  auto journal = ZORV_TRY(readPresentationJournal(manager));
  if (!journal || !presentationPending(*journal)) return ok();
  return fail(
      Error::operation("presentation_recovery_required", "Canale di recupero presentazione non disponibile"));
}

}  // namespace zorv::manager
