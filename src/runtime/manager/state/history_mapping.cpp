#include "runtime/manager/state/history_mapping.hpp"

namespace zorv::manager {

Status requirePreservedHistoryReader(const Context&, const Manager&, const Release&) {
  return fail(
      Error::operation("runtime_history_reader_unconfirmed",
                       "Impossibile verificare la compatibilita dello storico; nessun dato modificato."));
}

}  // namespace zorv::manager
