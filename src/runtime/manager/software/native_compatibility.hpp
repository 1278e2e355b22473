#pragma once

// The reviewed, journaled step that adds one protocol to the enrolled native
// protocols of the enrollment and the Viewer policy: its records, the host
// capability it works through and the steps it is built from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software_result.hpp"

namespace zorv::manager {

class SoftwareUpdater;
struct SoftwareState;

// The exact bytes of the two policy files.
struct nativeCompatibilityFiles {
  json::Bytes Enrollment{};
  json::Bytes Viewer{};

  friend bool operator==(const nativeCompatibilityFiles&, const nativeCompatibilityFiles&) = default;
};

constexpr auto jsonFields(json::Tag<nativeCompatibilityFiles>) {
  using json::field;
  using F = nativeCompatibilityFiles;
  return json::record<F>("nativeCompatibilityFiles", field("Enrollment", &F::Enrollment),
                         field("Viewer", &F::Viewer));
}

// <stateRoot>/data/native-compatibility.json.
struct nativeCompatibilityJournal {
  json::Int formatVersion = 0;
  Identity identity{};
  std::string requestId{};
  managerwire::ManagerNativeCompatibility input{};
  nativeCompatibilityFiles before{};
  nativeCompatibilityFiles after{};
  SoftwareHealth health{};
  std::string phase{};
  std::string updatedAt{};

  friend bool operator==(const nativeCompatibilityJournal&, const nativeCompatibilityJournal&) = default;
};

constexpr auto jsonFields(json::Tag<nativeCompatibilityJournal>) {
  using json::field;
  using J = nativeCompatibilityJournal;
  return json::record<J>("nativeCompatibilityJournal", field("formatVersion", &J::formatVersion),
                         json::embed(&J::identity), field("requestId", &J::requestId),
                         field("input", &J::input), field("before", &J::before), field("after", &J::after),
                         field("health", &J::health), field("phase", &J::phase),
                         field("updatedAt", &J::updatedAt));
}

// One reviewed additive step of the enrolled native protocols.
struct NativeCompatibilityTarget {
  json::Int protocol = 0;
  std::string_view feature{};
  std::vector<std::vector<json::Int>> predecessors{};
  std::vector<json::Int> set{};
};

// The step a review's targetProtocol names; null for any other value.
const NativeCompatibilityTarget* nativeCompatibilityTarget(json::Int protocol);

inline constexpr std::string_view kNativeCompatibilityPhases[] = {
    "prepared", "stopping",          "publishing", "starting",
    "complete", "recovery_starting", "recovered",  "recovery_required"};

// Neither "complete" nor "recovered".
bool nativeCompatibilityPhasePending(std::string_view phase);

// The host's hold on the two protected policy files and on the Viewer that
// must run from the verified Manager while the files change. A software
// host offers it by also deriving from it.
class nativeCompatibilityHost {
 public:
  virtual ~nativeCompatibilityHost() = default;
  // The exact bytes of both files, once they are proved to be the
  // protected files of this enrollment.
  virtual Result<nativeCompatibilityFiles> NativeCompatibilityFiles(const Context& ctx) = 0;
  // Passes only while a Viewer launched canonically from the executable of
  // that digest runs, and no other Viewer does.
  virtual Status NativeCompatibilityViewer(const Context& ctx, std::string_view expectedManagerSha256) = 0;
  // Replaces both files while the Manager service is stopped; afterwards
  // the host works with the new enrollment.
  virtual Status PublishNativeCompatibility(const Context& ctx, const nativeCompatibilityFiles& current,
                                            const nativeCompatibilityFiles& next) = 0;
};

// The capability of the updater's host, or null.
nativeCompatibilityHost* nativeCompatibilityHostOf(const SoftwareUpdater& u);

std::string nativeCompatibilityPath(std::string_view stateRoot);

// None when the journal does not exist. A journal returned passed every
// check: its scope, time, phase and that its after follows from its before
// for the given enrollment.
Result<std::optional<nativeCompatibilityJournal>> readNativeCompatibility(const Config& config);

// True exactly when a journal exists and is pending.
Result<bool> nativeCompatibilityPending(const Config& config);

// Stamps phase and time on the journal and writes it whole.
Status saveNativeCompatibility(const SoftwareUpdater& u, nativeCompatibilityJournal& journal,
                               std::string_view phase);

// The two files after the step to target, fresh encodings that keep every
// value of the given files but nativeProtocols.
Result<nativeCompatibilityFiles> nativeCompatibilityChangeTarget(const json::Bytes& enrollment,
                                                                 const json::Bytes& viewer, json::Int target,
                                                                 const Config& running);

// The preconditions of a step, with the reviewed input or for target.
Status verifyNativeCompatibilityPair(const SoftwareUpdater& u, const Context& ctx,
                                     const managerwire::ManagerNativeCompatibility* input,
                                     const SoftwareState& state, json::Int target);

// Proves the outcome of a forward step (or of a rollback) and records it.
Status finishNativeCompatibility(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
                                 nativeCompatibilityJournal& journal, bool recovered);

// Stops the Manager, publishes before again, restarts and finishes.
Status restoreNativeCompatibility(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
                                  nativeCompatibilityJournal& journal);

}  // namespace zorv::manager
