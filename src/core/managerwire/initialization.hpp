#pragma once

// The first initialization of a Runtime (its first administrator and panel):
// the operator's request and the Manager's answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct InitialAccount {
  std::string name;
  std::string username;
  std::string email;
  std::string password;

  bool operator==(const InitialAccount&) const = default;
};

constexpr auto jsonFields(json::Tag<InitialAccount>) {
  using json::field;
  using A = InitialAccount;
  return json::record<A>("InitialAccount", field("name", &A::name), field("username", &A::username),
                         field("email", &A::email), field("password", &A::password));
}

struct ManagerInitialization {
  // "status" or "initialize".
  std::string action;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  bool confirmed = false;
  std::optional<InitialAccount> administrator;
  std::string panelName;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerInitialization&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerInitialization>) {
  using json::field;
  using json::omitEmpty;
  using I = ManagerInitialization;
  return json::record<I>(
      "ManagerInitialization", field("action", &I::action), field("releaseName", &I::releaseName),
      field("buildId", &I::buildId), field("manifestSha256", &I::manifestSha256),
      field("confirmed", &I::confirmed, omitEmpty), field("administrator", &I::administrator, omitEmpty),
      field("panelName", &I::panelName, omitEmpty));
}

struct InitializationResult {
  std::int64_t userId = 0;
  std::int64_t groupId = 0;
  bool initialized = false;
  std::string panelId;
  std::string activationCode;
  std::string expiresAt;

  bool operator==(const InitializationResult&) const = default;
};

constexpr auto jsonFields(json::Tag<InitializationResult>) {
  using json::field;
  using json::omitEmpty;
  using R = InitializationResult;
  return json::record<R>("InitializationResult", field("userId", &R::userId), field("groupId", &R::groupId),
                         field("initialized", &R::initialized), field("panelId", &R::panelId),
                         field("activationCode", &R::activationCode, omitEmpty),
                         field("expiresAt", &R::expiresAt, omitEmpty));
}

struct InitializationStatus {
  std::string feature;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  // "uninitialized", "initialized" or "nonempty".
  std::string state;
  // "sqlite" or "mysql".
  std::string storageProvider;
  bool servicesStarted = false;
  bool plcContacted = false;
  std::optional<InitializationResult> result;

  // The operator side's check of the answer to `request`.
  [[nodiscard]] Status Validate(const ManagerInitialization& request) const;

  bool operator==(const InitializationStatus&) const = default;
};

// Runs wherever a status is decoded, also inside strictly read documents:
// the status is read plainly (unknown members ignored), and both gates must
// be written out as the literal true or false, since a missing gate would
// otherwise read as "nothing was started".
Status UnmarshalInitializationStatus(std::string_view raw, InitializationStatus& out);

constexpr auto jsonFields(json::Tag<InitializationStatus>) {
  using json::field;
  using S = InitializationStatus;
  return json::record<S>(
             "InitializationStatus", field("feature", &S::feature), field("releaseName", &S::releaseName),
             field("buildId", &S::buildId), field("manifestSha256", &S::manifestSha256),
             field("state", &S::state), field("storageProvider", &S::storageProvider),
             field("servicesStarted", &S::servicesStarted), field("plcContacted", &S::plcContacted),
             field("result", &S::result, json::omitEmpty))
      .withDecodeHook(&UnmarshalInitializationStatus);
}

}  // namespace zorv::managerwire
