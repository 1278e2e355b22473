#pragma once

// The two gates of a control request: the shape check every request passes
// on both sides of the socket, and the receipt that makes a mutating request
// retry-safe. The same request id with the same request replays the recorded
// answer; with other input it is refused; an outcome that was never recorded
// is reported as uncertain and never run again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

class Daemon;

// The receipt file's reader bound; a completed answer that would not fit is
// refused before it is written.
inline constexpr std::size_t kMaxControlReceiptBytes = 1048576;

// <stateRoot>/data/control-receipts/<requestId>.json, one per mutating
// request. Secrets never reach it.
struct controlReceipt {
  json::Int FormatVersion = 0;
  ControlRequest Request{};
  std::string RequestSHA256{};
  bool Complete = false;
  ControlResponse Response{};
};

constexpr auto jsonFields(json::Tag<controlReceipt>) {
  using json::field;
  using R = controlReceipt;
  return json::record<R>("controlReceipt", field("formatVersion", &R::FormatVersion),
                         field("request", &R::Request),
                         field("requestSha256", &R::RequestSHA256, json::omitEmpty),
                         field("complete", &R::Complete), field("response", &R::Response));
}

// The shape of a request, command by command; pure.
bool validControl(const ControlRequest& request);

// SHA-256 of the request's compact encoding, secrets included, as 64
// lower-case hex digits.
std::string controlRequestDigest(const ControlRequest& request);

// Whether the request carries an initial administrator account or a
// presentation credential, which only a keyed digest may cover.
bool carriesControlSecrets(const ControlRequest& request);

// HMAC-SHA256 of the compact encoding under the backend environment's
// ZORV_GO_AUTH_SECRET, which must be at least 32 bytes.
Result<std::string> keyedControlDigest(const ControlRequest& request,
                                       const Result<BackendEnvironment>& environment);

// A copy without the presentation and install credentials and without the
// initialization's administrator.
ControlRequest strippedControlRequest(ControlRequest request);

std::string controlReceiptPath(const Config& config, std::string_view requestId);

// The look-up: a new request yields its digest; a replay, a refusal or a
// failure yields the answer to give, and nothing may run.
struct ControlReceiptLookup {
  std::string digest{};
  std::optional<ControlResponse> answer{};
};
ControlReceiptLookup lookupControlReceipt(Daemon& daemon, const ControlRequest& request);

// Written just before the command runs; an answer when it could not be
// written, and then the command must not run.
std::optional<ControlResponse> writeIncompleteControlReceipt(Daemon& daemon, const ControlRequest& request,
                                                             std::string_view digest);

// Fills the common answer around the command's own members and its result,
// records it, and returns what the client gets: the recorded answer with the
// activation code still in it, or the uncertain refusal when the record could
// not be written.
ControlResponse completeControlReceipt(Daemon& daemon, const ControlRequest& request, std::string_view digest,
                                       ControlResponse answer, const zorv::Status& result);

}  // namespace zorv::manager
