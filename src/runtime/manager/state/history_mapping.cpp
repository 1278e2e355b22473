#include "runtime/manager/state/history_mapping.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

namespace {

Error readerUnconfirmed() {
  return Error::operation("runtime_history_reader_unconfirmed",
                          "Impossibile verificare la compatibilita dello storico; nessun dato modificato.");
}

bool needsHistorySchema(const Release& release) {
  static constexpr std::array<std::string_view, 3> kFeatures = {
      "history-mapping-v1", "runtime-internal-variables-v1", "runtime-internal-composites-v1"};
  const std::vector<std::string> required = release.manifest.RuntimeFeatures();
  return std::ranges::any_of(required, [](const std::string& f) {
    return std::ranges::find(kFeatures, std::string_view(f)) != kFeatures.end();
  });
}

}  // namespace

Status requirePreservedHistoryReader(const Context&, const Manager&, const Release&) {
  return fail(readerUnconfirmed());
}

Status requireHistoryReader(const Context&, const BackendEnvironment&, const Config&, const Release&) {
  return fail(readerUnconfirmed());
}

PrepareResult prepareHistoryMappings(const Context&, SQLiteState&, const Release*, const Snapshot&,
                                     const Release& candidate) {
  if (!needsHistorySchema(candidate)) return {false, ok()};
  return {false, fail(readerUnconfirmed())};
}

}  // namespace zorv::manager
