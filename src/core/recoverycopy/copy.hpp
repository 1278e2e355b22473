#pragma once

// The saved copy of the encrypted state snapshot that the initial migration
// took: the transfer metadata the operator is given and the receipt that
// confirms the saved copy. Only their form and scope are checked here; the
// possession proof belongs to the operator conversion tool.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::recoverycopy {

struct Scope {
  std::string projectId;
  std::string profileId;
  // The initial migration.
  std::string migrationId;
  // The legacy cutover operation.
  std::string legacyRequestId;

  [[nodiscard]] Status Validate() const;

  bool operator==(const Scope&) const = default;
};

constexpr auto jsonFields(json::Tag<Scope>) {
  using json::field;
  return json::record<Scope>("Scope", field("projectId", &Scope::projectId),
                             field("profileId", &Scope::profileId), field("migrationId", &Scope::migrationId),
                             field("legacyRequestId", &Scope::legacyRequestId));
}

struct Metadata {
  json::Int formatVersion = 0;
  // Written inline.
  Scope scope;
  std::string snapshotId;
  // SHA-256 of the encrypted snapshot file.
  std::string sha256;
  std::int64_t bytes = 0;
  // The key of the possession proof.
  std::string challenge;

  [[nodiscard]] Status Validate(const Scope& expected) const;

  bool operator==(const Metadata&) const = default;
};

constexpr auto jsonFields(json::Tag<Metadata>) {
  using json::field;
  using M = Metadata;
  return json::record<M>("Metadata", field("formatVersion", &M::formatVersion), json::embed(&M::scope),
                         field("snapshotId", &M::snapshotId), field("sha256", &M::sha256),
                         field("bytes", &M::bytes), field("challenge", &M::challenge));
}

struct Receipt {
  Metadata metadata;
  std::string proof;

  [[nodiscard]] Status Validate(const Scope& expected) const;

  bool operator==(const Receipt&) const = default;
};

constexpr auto jsonFields(json::Tag<Receipt>) {
  using json::field;
  return json::record<Receipt>("Receipt", field("metadata", &Receipt::metadata),
                               field("proof", &Receipt::proof));
}

}  // namespace zorv::recoverycopy
