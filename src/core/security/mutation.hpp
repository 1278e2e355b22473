#pragma once

// Requests against the managed account collections (users, groups,
// permissions and their grants): their checks, and the password and
// credential digests that go with them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/time/time.hpp"

namespace zorv::security {

// A number kept as the decimal text it arrived as.
struct DecimalNumber {
  std::string text;
  bool operator==(const DecimalNumber&) const = default;
};

using RecordValue = std::variant<std::string, std::int64_t, double, DecimalNumber, bool>;
using Record = std::map<std::string, RecordValue, std::less<>>;

struct Mutation {
  std::string action;  // "create", "update" or "delete"
  std::int64_t id = 0;
  Record values;
  bool operator==(const Mutation&) const = default;
};

// Found on an error with findAttached<ManagementError>; the error's text is
// the message alone.
struct ManagementError {
  int Status = 0;
  std::string Code;
  std::string Message;
  bool operator==(const ManagementError&) const = default;
};

// The request with `values` replaced by the checked ones (a password by its
// bcrypt hash); the first failing field ends the check.
Result<Mutation> ValidateMutation(std::string_view collection, const Mutation& mutation);

// A positive whole number usable as a row id, or nullopt.
std::optional<std::int64_t> numberID(const RecordValue& value);

// bcrypt, cost 10, over at most the first 72 bytes.
Result<std::string> HashManagedPassword(std::string_view password);

// SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string CredentialHash(std::string_view text);

// A one-time panel activation code as stored; the plain code never is.
struct PanelActivation {
  std::string id;
  std::string panelId;
  std::string codeHash;
  time::Instant expiresAt;
  time::Instant createdAt;
};

// A new code (8 upper-case hex digits) valid for `minutes` from `now`, and
// its stored form.
Result<std::pair<PanelActivation, std::string>> NewActivation(std::string_view panelId, int minutes,
                                                              time::Instant now);

}  // namespace zorv::security
