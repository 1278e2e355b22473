/*
 * Declares the JSON shape of the source inspection record and its loader. Each struct pairs with a
 * jsonFields mapping that names every member. Defaulted equality lets a loaded record be compared
 * whole against the one written. loadSourceInspection applies the scope rules that the types
 * themselves do not enforce.
 */
#pragma once

// The source inspection record the operator conversion tool leaves behind
// before a legacy installation is converted. This system never writes one;
// it reads and checks one by its id.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"

namespace zorv::manager {

struct legacySourceSchema {
  // The loader accepts the schema only when this is exactly 25.
  json::Int tables = 0;
  std::string schemaSha256{};

  friend bool operator==(const legacySourceSchema&, const legacySourceSchema&) = default;
};

constexpr auto jsonFields(json::Tag<legacySourceSchema>) {
  using json::field;
  using S = legacySourceSchema;
  return json::record<S>("legacySourceSchema", field("tables", &S::tables),
                         field("schemaSha256", &S::schemaSha256));
}

struct LegacySourceReport {
  std::string projectId{};
  std::string profileId{};
  std::string id{};
  // "inspected" or "auth-aligned".
  std::string phase{};
  // Must be true exactly when phase is "auth-aligned".
  bool authAligned = false;
  legacySourceSchema schema{};
  // Only its two digests are checked on load.
  LegacyPKIReceipt pki{};
  // An RFC 3339 timestamp that must carry a zone; the loader parses it but keeps the text as read.
  std::string observedAt{};

  friend bool operator==(const LegacySourceReport&, const LegacySourceReport&) = default;
};

constexpr auto jsonFields(json::Tag<LegacySourceReport>) {
  using json::field;
  using R = LegacySourceReport;
  return json::record<R>("LegacySourceReport", field("projectId", &R::projectId),
                         field("profileId", &R::profileId), field("id", &R::id), field("phase", &R::phase),
                         field("authAligned", &R::authAligned), field("schema", &R::schema),
                         field("pki", &R::pki), field("observedAt", &R::observedAt));
}

// The record's project, profile and id must equal those in its report, in the config and in the
// requested id, all compared case-sensitively.
struct sourceInspectionRecord {
  // Only format 1 is accepted.
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string id{};
  std::string policySha256{};
  std::string sourceSha256{};
  std::string beforeEnvironmentSha256{};
  std::string targetEnvironmentSha256{};
  LegacySourceReport report{};
  // May be true only when the report is auth-aligned.
  bool authAdopted = false;

  friend bool operator==(const sourceInspectionRecord&, const sourceInspectionRecord&) = default;
};

constexpr auto jsonFields(json::Tag<sourceInspectionRecord>) {
  using json::field;
  using R = sourceInspectionRecord;
  return json::record<R>(
      "sourceInspectionRecord", field("formatVersion", &R::formatVersion), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("id", &R::id), field("policySha256", &R::policySha256),
      field("sourceSha256", &R::sourceSha256), field("beforeEnvironmentSha256", &R::beforeEnvironmentSha256),
      field("targetEnvironmentSha256", &R::targetEnvironmentSha256), field("report", &R::report),
      field("authAdopted", &R::authAdopted));
}

// Largest accepted file in bytes; a 16385-byte file is refused.
inline constexpr std::size_t kSourceInspectionLimit = 16384;

// The record <stateRoot>/data/legacy-source-inspection-<id>.json, the id
// used in the name exactly as given; none when the file does not exist.
Result<std::optional<sourceInspectionRecord>> loadSourceInspection(std::string_view inspectionId,
                                                                   const Config& config);

}  // namespace zorv::manager
