#include "runtime/manager/compiled/compiled_activation.hpp"

#include <array>
#include <string_view>

#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::array<std::string_view, 6> kPhases = {"preparing", "switching",   "active",
                                                     "rejected",  "rolled_back", "recovery_required"};

}  // namespace

std::string presentationJournalPath(const Config& config) {
  return text::join(config.stateRoot, "data/presentation-journal.json");
}

bool presentationPending(const presentationJournal& journal) {
  return journal.phase == "preparing" || journal.phase == "switching" || journal.phase == "recovery_required";
}

Result<std::optional<presentationJournal>> readPresentationJournal(const Manager& manager) {
  const std::string path = presentationJournalPath(manager.config);
  auto bytes = readBoundedFile(path, kMaxPresentationJournalBytes);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::nullopt;
    return fail(bytes.error());
  }
  ZORV_TRY(checkTrustedPath(path, manager.config.production()));
  presentationJournal j;
  if (!strictJSON(*bytes, j) || j.formatVersion != 1 || !managerwire::validUUID(j.change.operationId) ||
      !j.previous) {
    return fail("presentation recovery journal invalid");
  }
  bool known = false;
  for (std::string_view p : kPhases) known = known || j.phase == p;
  if (!known) return fail("presentation recovery phase invalid");
  return j;
}

}  // namespace zorv::manager
