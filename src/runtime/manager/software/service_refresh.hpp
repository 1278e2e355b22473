#pragma once

// The reviewed replacement of the Manager's unit file: its journal and
// receipts, the review gate, and what the other software operations ask of
// it (whether it, or the native compatibility refresh, is unfinished); and
// the private journal files both refreshes keep.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/software.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/service_refresh_status.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"

namespace zorv::manager {

// The bound of every private service journal and receipt.
inline constexpr std::size_t kServiceJSONLimit = 262144;

// The bytes of a private service document: a trusted path to a regular
// owner-only (0600) file of 1 to 256 KiB. A missing file is the lstat's
// not-exist error, so callers can tell absence apart.
Result<std::string> readPrivateServiceFile(std::string_view path, const Config& config);

template <class T>
Status readPrivateServiceJSON(std::string_view path, T& target, const Config& config) {
  std::string data = ZORV_TRY(readPrivateServiceFile(path, config));
  return strictJSON(data, target);
}

// The durable 0600 writer of the service documents (the indented encoding,
// to which a newline is added): the updater's injected writer when it has
// one.
Status writeServiceDocument(const SoftwareUpdater& u, std::string_view path, std::string_view encoded);

template <class T>
Status writeServiceJSON(const SoftwareUpdater& u, std::string_view path, const T& value) {
  return writeServiceDocument(u, path, json::encode(value, true));
}

// Marks a failure that came after the outcome was verified and recorded
// elsewhere (only the final journal write failed): it must never be
// compensated. The text stays the wrapped error's.
Error serviceCommitError(const Error& cause);
// Whether err is, or wraps, such a failure.
bool isServiceCommitError(const Error& err);

// <stateRoot>/data/service-refresh.json: one reviewed replacement of the
// Manager's unit file, phase by phase.
struct serviceRefreshState {
  json::Int formatVersion = 0;
  Identity identity{};
  std::string requestId{};
  managerwire::ManagerServiceRefresh input{};
  // The running Manager release when the attempt began.
  SoftwareRelease candidate{};
  // Its health then: inactive, no build.
  SoftwareHealth health{};
  // The installed unit then, and the unit to publish.
  json::Bytes before{};
  json::Bytes after{};
  std::string phase{};
  // Kept as text so that a bad stamp is told apart from a record that does
  // not decode.
  std::string updatedAt{};
  // Exactly when the input switches host control on.
  std::optional<hostControlServiceChange> enrollment{};

  friend bool operator==(const serviceRefreshState&, const serviceRefreshState&) = default;
};

constexpr auto jsonFields(json::Tag<serviceRefreshState>) {
  using json::field;
  using S = serviceRefreshState;
  return json::record<S>("serviceRefreshState", field("formatVersion", &S::formatVersion),
                         json::embed(&S::identity), field("requestId", &S::requestId),
                         field("input", &S::input), field("candidate", &S::candidate),
                         field("health", &S::health), field("before", &S::before), field("after", &S::after),
                         field("phase", &S::phase), field("updatedAt", &S::updatedAt),
                         field("enrollment", &S::enrollment, json::omitEmpty));
}

// <stateRoot>/data/service-refresh-receipts/<requestId>.json: how a request
// ended, kept for good.
struct serviceRefreshReceipt {
  json::Int formatVersion = 0;
  Identity identity{};
  std::string requestId{};
  managerwire::ManagerServiceRefresh input{};
  // The attempt ended by compensation.
  bool recovered = false;

  friend bool operator==(const serviceRefreshReceipt&, const serviceRefreshReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<serviceRefreshReceipt>) {
  using json::field;
  using R = serviceRefreshReceipt;
  return json::record<R>("serviceRefreshReceipt", field("formatVersion", &R::formatVersion),
                         json::embed(&R::identity), field("requestId", &R::requestId),
                         field("input", &R::input), field("recovered", &R::recovered));
}

inline constexpr std::string_view kServiceRefreshPhases[] = {
    "prepared", "stopping", "publishing", "starting", "complete", "recovered", "recovery_required"};

// Neither "complete" nor "recovered".
bool serviceRefreshPhasePending(std::string_view phase);

std::string serviceRefreshPath(std::string_view stateRoot);
std::string serviceReceiptDirectory(std::string_view stateRoot);

// None when the journal does not exist. A journal returned passed every
// check: its scope, its digests against its input, its host-control change,
// its time and phase.
Result<std::optional<serviceRefreshState>> readServiceRefresh(const Config& config);

// Whether an unfinished service journal exists; a journal that cannot be
// judged is the error.
Result<bool> serviceJournalPending(const Config& config);

// An unfinished service journal, or else the native compatibility journal's
// own pending check.
Result<bool> serviceRefreshPending(const Config& config);

// The receipt of requestId, none when there is none.
Result<std::optional<serviceRefreshReceipt>> serviceReceipt(const Config& config, std::string_view requestId);

// Stamps phase and time on the journal and writes it whole.
Status saveServiceRefresh(const SoftwareUpdater& u, serviceRefreshState& journal, std::string_view phase);

// The review gate of a refresh or its recovery: everything the operator
// reviewed still holds, with the unfinished journal when there is one.
// Returns the host's view of the unit.
Result<serviceTemplate> validateServiceOperation(const SoftwareUpdater& u, const Context& ctx,
                                                 const serviceRefreshState* journal,
                                                 const SoftwareState& state,
                                                 const managerwire::ManagerServiceRefresh& input);

// The Manager service definition in the software status; none when the
// host offers no service-template operations. It never fails, locks or
// writes: what it cannot tell goes into its error texts.
std::optional<SoftwareServiceStatus> serviceStatus(const SoftwareUpdater& u, const Context& ctx,
                                                   const SoftwareState& state);

}  // namespace zorv::manager
