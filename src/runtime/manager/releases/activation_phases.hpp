#pragma once

// The switch's phase tables, shared by the full switch and the code-only
// switch: each row is one step after the journal was first saved, and says
// what its failure does.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

// A failed step; the error is absent when only a result was malformed.
struct StepFailure {
  std::optional<Error> error;
};
using StepStatus = std::expected<void, StepFailure>;

inline StepStatus stepOf(Status st) {
  if (!st) return std::unexpected(StepFailure{st.error()});
  return {};
}

struct SwitchStep {
  // The phase or call, for readers of the table.
  std::string_view step;
  std::function<StepStatus()> act;
  // The failure code compensation reports; empty: the failure is returned
  // as it is and the journal stays as last saved, for Recover.
  std::string_view compensation;
};

// Runs the rows in order; the first failure ends the switch as its row says.
JournalResult runSwitchSteps(const Manager& manager, const Context& ctx, Journal& journal,
                             std::span<const SwitchStep> steps);

// Room a journal keeps below its reader's bound for what later saves add.
inline constexpr std::size_t kJournalGrowthBytes = 4096;
Status checkJournalRoom(const Journal& journal);

// The stop that opens a switch: confirmed, or the journal is left in
// "stop_failed" with the code and the switch fails with the message.
StepStatus stopForSwitch(const Manager& manager, const Context& ctx, Journal& journal,
                         std::string_view message);

}  // namespace zorv::manager
