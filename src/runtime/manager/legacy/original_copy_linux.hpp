#pragma once

// The copy journal of a completed capture: what the operator was given to
// save, and the confirmation that the saved copy was verified.

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/originalcopy/copy.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"

namespace zorv::manager {

// <stateRoot>/data/original-copy-<captureId>.json.
struct originalCopyJournal {
  json::Int formatVersion = 0;
  originalcopy::Metadata transfer{};
  // Present once the saved copy is confirmed.
  std::optional<originalcopy::Receipt> copy{};

  friend bool operator==(const originalCopyJournal&, const originalCopyJournal&) = default;
};

constexpr auto jsonFields(json::Tag<originalCopyJournal>) {
  using json::field;
  using J = originalCopyJournal;
  return json::record<J>("originalCopyJournal", field("formatVersion", &J::formatVersion),
                         field("transfer", &J::transfer), field("copy", &J::copy, json::omitEmpty));
}

inline constexpr std::size_t kOriginalCopyJournalLimit = 524288;

// The copy journal of a capture that loadOriginalCapture returned, none when
// it does not exist.
Result<std::optional<originalCopyJournal>> loadOriginalCopy(const originalCaptureRecord& capture,
                                                            const Config& config);

}  // namespace zorv::manager
