#pragma once

// The presentation pointer and the presentation journal: which compiled
// presentation the device serves, and the record of the last
// presentation-only change, kept so that an interrupted change is settled
// after a crash before any release switch.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/presentation/base.hpp"
#include "core/presentation/manifest.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

struct Config;
struct Manager;
using TrustCheck = std::function<Status(std::string_view path, bool production)>;

// <releaseRoot>/presentation-current.json.
struct PresentationPointer {
  json::Int formatVersion = 0;
  std::string releaseName;
  std::string backendReleaseName;
  std::string manifestSha256;
  presentation::Base base;
  friend bool operator==(const PresentationPointer&, const PresentationPointer&) = default;

  // Format 1, two release names by the identifier rule, a manifest digest
  // that is the base's release id, and a base that names a presentation.
  [[nodiscard]] bool valid() const;
};

constexpr auto jsonFields(json::Tag<PresentationPointer>) {
  using json::field;
  using P = PresentationPointer;
  return json::record<P>("PresentationPointer", field("formatVersion", &P::formatVersion),
                         field("releaseName", &P::releaseName),
                         field("backendReleaseName", &P::backendReleaseName),
                         field("manifestSha256", &P::manifestSha256), field("base", &P::base));
}

// The presentation a backend is asked to load.
struct PresentationCandidate {
  std::string directory;
  std::string graphSha256;
  std::string releaseId;
  friend bool operator==(const PresentationCandidate&, const PresentationCandidate&) = default;
};

constexpr auto jsonFields(json::Tag<PresentationCandidate>) {
  using json::field;
  using C = PresentationCandidate;
  return json::record<C>("PresentationCandidate", field("directory", &C::directory),
                         field("graphSha256", &C::graphSha256), field("releaseId", &C::releaseId));
}

// What one presentation-only change sends to the backend; the same for every
// call about the change.
struct PresentationChange {
  std::string operationId;
  std::string projectId;
  std::string profileId;
  presentation::Base base;
  PresentationCandidate candidate;
  friend bool operator==(const PresentationChange&, const PresentationChange&) = default;
};

constexpr auto jsonFields(json::Tag<PresentationChange>) {
  using json::field;
  using C = PresentationChange;
  return json::record<C>("PresentationChange", field("operationId", &C::operationId),
                         field("projectId", &C::projectId), field("profileId", &C::profileId),
                         field("base", &C::base), field("candidate", &C::candidate));
}

// <stateRoot>/data/presentation-journal.json.
struct presentationJournal {
  json::Int formatVersion = 0;
  std::string phase;
  PresentationChange change;
  Release backend;
  std::optional<PresentationPointer> previous;
  PresentationPointer candidate;
  std::string transferId;
};

constexpr auto jsonFields(json::Tag<presentationJournal>) {
  using json::field;
  using J = presentationJournal;
  return json::record<J>("presentationJournal", field("formatVersion", &J::formatVersion),
                         field("phase", &J::phase), field("change", &J::change),
                         field("backend", &J::backend), field("previous", &J::previous, json::omitEmpty),
                         field("candidate", &J::candidate), field("transferId", &J::transferId));
}

inline constexpr std::size_t kMaxPresentationJournalBytes = 2097152;
inline constexpr std::size_t kMaxPresentationPointerBytes = 65536;

std::string presentationJournalPath(const Config& config);
std::string presentationPointerPath(const Config& config);

// Whether a phase leaves a change that blocks transfers and release switches
// until it is recovered.
bool presentationPending(const presentationJournal& journal);

// The journal, or none when the file is missing.
Result<std::optional<presentationJournal>> readPresentationJournal(const Manager& manager);

// The pointer, or none when the file is missing. The Manager passes
// checkTrustedPath, the Viewer its own check.
Result<std::optional<PresentationPointer>> readPresentationPointerWithTrust(const TrustCheck& trust,
                                                                            const Config& config);

// Both replace their file whole through the Manager's writer: the pointer
// readable by the Viewer and the backend (0444), the journal owner-only.
Status writePresentationPointer(const Manager& manager, const PresentationPointer& pointer);
Status writePresentationJournal(const Manager& manager, const presentationJournal& journal);

// The base a transfer is planned against, with the verified graph of the
// selected presentation when there is one. Writes nothing.
struct CurrentPresentation {
  presentation::Base base;
  std::optional<presentation::Manifest> graph;
};
Result<CurrentPresentation> currentPresentation(const Context& ctx, const Manager& manager);

}  // namespace zorv::manager
