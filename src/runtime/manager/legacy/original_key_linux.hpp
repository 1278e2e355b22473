#pragma once

// The recovery-key requests of a capture and the pointer to the one the
// operator confirmed with a proof of the recovery secret.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/originalcopy/copy.hpp"
#include "core/originalcopy/key.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"

namespace zorv::manager {

// <stateRoot>/data/original-key-<keyRequestId>.json.
struct originalKeyRecord {
  json::Int formatVersion = 0;
  // Its id is the key request id.
  originalcopy::KeyChallenge challenge{};
  // The confirmed proof; with it, confirmedAt.
  std::optional<originalcopy::KeyProof> receipt{};
  std::string confirmedAt{};

  friend bool operator==(const originalKeyRecord&, const originalKeyRecord&) = default;
};

constexpr auto jsonFields(json::Tag<originalKeyRecord>) {
  using json::field;
  using json::omitEmpty;
  using R = originalKeyRecord;
  return json::record<R>("originalKeyRecord", field("formatVersion", &R::formatVersion),
                         field("challenge", &R::challenge), field("receipt", &R::receipt, omitEmpty),
                         field("confirmedAt", &R::confirmedAt, omitEmpty));
}

// <stateRoot>/data/original-key-verified-<captureId>.json. Unlike the
// challenge's, its scope is a nested object.
struct originalKeyPointer {
  json::Int formatVersion = 0;
  originalcopy::Scope scope{};
  // The key request id of the confirmed request.
  std::string id{};

  friend bool operator==(const originalKeyPointer&, const originalKeyPointer&) = default;
};

constexpr auto jsonFields(json::Tag<originalKeyPointer>) {
  using json::field;
  using P = originalKeyPointer;
  return json::record<P>("originalKeyPointer", field("formatVersion", &P::formatVersion),
                         field("scope", &P::scope), field("id", &P::id));
}

inline constexpr std::size_t kOriginalKeyRecordLimit = 16384;

// One key document read into `target`; true when it exists.
template <class T>
Result<bool> readOriginalKeyJSON(std::string_view path, T& target, const Config& config) {
  return readProtectedOriginalJSON(config, path, kOriginalKeyRecordLimit,
                                   "bounded protected recovery-key record required", target);
}

// The recovery-key request of the transfer (a copy journal's), none when it
// does not exist.
Result<std::optional<originalKeyRecord>> loadOriginalKey(std::string_view keyRequestId, const Config& config,
                                                         const originalcopy::Metadata& transfer);

// The confirmed request the transfer's capture's pointer names, none when
// there is no pointer.
Result<std::optional<originalKeyRecord>> loadVerifiedOriginalKey(const Config& config,
                                                                 const originalcopy::Metadata& transfer);

}  // namespace zorv::manager
