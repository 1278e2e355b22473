#pragma once

// Settling a presentation-only change that a crash or an unconfirmed
// outcome left unsettled, before the device boots or switches a release.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Config;
struct Manager;
struct presentationJournal;

// Nothing to do without a journal or with a settled one. An unsettled
// journal is settled only from the running backend's own report of what it
// serves; a report that proves neither outcome changes nothing.
Status reconcilePresentation(const Context& ctx, const Manager& manager);

// Removes the temporary files that an interrupted durable write of a
// document in the release root (the presentation pointer's above all) left
// there, where every later retention pass would refuse them. Only for a
// caller that holds the single-instance lock: every writer there holds it
// too, so none is still writing. Whether one was removed.
Result<bool> clearPointerTemporaries(const Config& config);

// Marks the transfer of a rolled-back change "rolled_back", without receipt.
Status settleRolledBackTransfer(const Manager& manager, const presentationJournal& journal);

}  // namespace zorv::manager
