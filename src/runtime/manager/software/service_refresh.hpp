#pragma once

// The service-definition refresh as the other software operations ask
// about it: whether it, or the native compatibility refresh, is unfinished;
// and the private journal files both refreshes keep.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/service_refresh_status.hpp"

namespace zorv::manager {

class SoftwareUpdater;
struct SoftwareState;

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

// Until the service journal is judged, its presence counts as an
// unfinished service-definition refresh.
Result<bool> serviceJournalPending(const Config& config);

// Until the service journal is judged, its presence counts as an
// unfinished refresh; then the native compatibility journal's own pending
// check answers. A look-up that fails otherwise is the error.
Result<bool> serviceRefreshPending(const Config& config);

// None when data/service-refresh.json is absent; any journal present is
// refused rather than judged until its refresh is part of this build.
Status readServiceRefresh(const Config& config);

// The Manager service definition in the software status; none when the
// host offers no service-template operations. Until the refresh journal is
// read, the status carries only the sentence of a journal it cannot judge.
std::optional<SoftwareServiceStatus> serviceStatus(const SoftwareUpdater& u, const Context& ctx,
                                                   const SoftwareState& state);

}  // namespace zorv::manager
