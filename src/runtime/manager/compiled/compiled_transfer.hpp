#pragma once

// The status documents of the compiled presentation transfer: what every
// transfer action answers, and what the transfer record keeps of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/frame_policy.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/presentation/base.hpp"
#include "core/presentation/manifest.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::presentation {
struct Store;
}

namespace zorv::manager {

// What "prepare" found must travel before the new compiled release can be
// promoted.
struct TransferPlan {
  presentation::Base base{};
  // "unchanged", "presentation" or "full-release".
  presentation::Change change{};
  std::string engineId{};
  std::string controlContractId{};
  std::string presentationId{};
  // Each distinct object once, in graph order; written as [] when nothing
  // is missing, never left out.
  std::vector<presentation::Artifact> missing{};
  std::int64_t transferBytes = 0;

  friend bool operator==(const TransferPlan&, const TransferPlan&) = default;
};

constexpr auto jsonFields(json::Tag<TransferPlan>) {
  using json::field;
  using P = TransferPlan;
  return json::record<P>("TransferPlan", field("base", &P::base), field("change", &P::change),
                         field("engineId", &P::engineId), field("controlContractId", &P::controlContractId),
                         field("presentationId", &P::presentationId), field("missing", &P::missing),
                         field("transferBytes", &P::transferBytes));
}

// A missing object that may be sent as a delta against one the device holds.
struct PresentationDeltaBase {
  std::string outputSha256{};
  std::string baseSha256{};
  std::int64_t baseBytes = 0;

  friend bool operator==(const PresentationDeltaBase&, const PresentationDeltaBase&) = default;
};

constexpr auto jsonFields(json::Tag<PresentationDeltaBase>) {
  using json::field;
  using D = PresentationDeltaBase;
  return json::record<D>("PresentationDeltaBase", field("outputSha256", &D::outputSha256),
                         field("baseSha256", &D::baseSha256), field("baseBytes", &D::baseBytes));
}

// Set once a transfer is active: what the activation committed.
struct PresentationReceipt {
  std::string transferId{};
  std::string manifestSha256{};
  std::string presentationId{};
  std::string buildId{};
  std::uint64_t generation = 0;

  friend bool operator==(const PresentationReceipt&, const PresentationReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<PresentationReceipt>) {
  using json::field;
  using R = PresentationReceipt;
  return json::record<R>("PresentationReceipt", field("transferId", &R::transferId),
                         field("manifestSha256", &R::manifestSha256),
                         field("presentationId", &R::presentationId), field("buildId", &R::buildId),
                         field("generation", &R::generation));
}

struct PresentationStatus {
  json::Int formatVersion = 0;
  std::string feature{};
  bool available = false;
  bool supportsDelta = false;
  json::Int framePolicyVersion = 0;
  presentation::Base base{};
  std::string transferId{};
  std::string phase{};
  std::optional<TransferPlan> plan{};
  std::vector<PresentationDeltaBase> deltaBases{};
  std::string releaseName{};
  std::string manifestSha256{};
  std::optional<PresentationReceipt> receipt{};

  friend bool operator==(const PresentationStatus&, const PresentationStatus&) = default;
};

constexpr auto jsonFields(json::Tag<PresentationStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = PresentationStatus;
  return json::record<S>(
      "PresentationStatus", field("formatVersion", &S::formatVersion), field("feature", &S::feature),
      field("available", &S::available), field("supportsDelta", &S::supportsDelta),
      field("framePolicyVersion", &S::framePolicyVersion, omitEmpty), field("base", &S::base),
      field("transferId", &S::transferId, omitEmpty), field("phase", &S::phase),
      field("plan", &S::plan, omitEmpty), field("deltaBases", &S::deltaBases, omitEmpty),
      field("releaseName", &S::releaseName, omitEmpty),
      field("manifestSha256", &S::manifestSha256, omitEmpty), field("receipt", &S::receipt, omitEmpty));
}

// The status every device answers before a transfer exists, and the start of
// a new transfer's answer.
PresentationStatus presentationStatusTemplate();
PresentationStatus presentationPreparationTemplate();

// <stateRoot>/data/presentation-transfers/<transferId>/state.json: all the
// Manager knows about one transfer besides its four envelope files.
struct compiledTransfer {
  json::Int formatVersion = 0;
  Identity identity{};
  std::string updatedAt{};
  PresentationStatus status{};
  std::optional<managerwire::FramePolicy> framePolicy{};

  friend bool operator==(const compiledTransfer&, const compiledTransfer&) = default;
};

constexpr auto jsonFields(json::Tag<compiledTransfer>) {
  using json::field;
  using T = compiledTransfer;
  return json::record<T>("compiledTransfer", field("formatVersion", &T::formatVersion),
                         field("identity", &T::identity), field("updatedAt", &T::updatedAt),
                         field("status", &T::status), field("framePolicy", &T::framePolicy, json::omitEmpty));
}

inline constexpr std::size_t kCompiledTransferReadLimit = 4 << 20;
inline constexpr std::size_t kTransferManifestReadLimit = 1 << 20;
inline constexpr std::int64_t kCompiledStoreCapacity = 8589934592;

// <stateRoot>/data/presentation-transfers.
std::string presentationTransfersRoot(const Config& config);
// The transfer's directory. Only the canonical lower-case form of an id names
// one, so that no other spelling of an id reaches a second directory, and no
// text at all reaches a path outside the transfers.
Result<std::string> transferDirectory(const Config& config, std::string_view transferId);

// <stateRoot>/cache/compiled-objects-v1.
std::string compiledStoreRoot(const Config& config);
// The object store of every transfer.
Result<presentation::Store> compiledStore(const Config& config);

struct Manager;

// Stamps updatedAt with the Manager's clock (kept in the caller's value also
// when the write fails) and replaces state.json in the existing directory.
Status writeTransfer(const Manager& manager, compiledTransfer& transfer);

// The record of that transfer, for that project and profile only.
Result<compiledTransfer> loadTransfer(const Manager& manager, std::string_view transferId,
                                      std::string_view projectId, std::string_view profileId);

struct TransferEnvelope {
  Manifest release;
  presentation::Manifest graph;
};

// The stored envelope verified again against today's keys, trust store and
// Manager compatibility.
Result<TransferEnvelope> transferEnvelope(const Manager& manager, const compiledTransfer& transfer);

// One operator upload of 1 to limit bytes from the enrolled inbox, read
// without waiting on anything but the file itself.
Result<std::string> readPresentationInbox(const Context& ctx, const Config& config, std::string_view name,
                                          std::size_t limit);

namespace detail {
// Tests: called between the size check of an upload and its read.
void setPresentationUploadSizedHook(std::function<void()> hook);
}  // namespace detail

// A transfer action's status document comes back also on failure.
struct PresentationResult {
  std::optional<PresentationStatus> presentation;
  zorv::Status status;
};

}  // namespace zorv::manager
