/*
 * Declares the Request given to the candidate release and the Report it returns, each with a
 * json::record field table whose member names match the struct fields one to one. Defaulted
 * equality compares every field, the catalog included.
 */
#pragma once

// The two documents of the read-only readback: the Request the Manager gives
// the candidate release and the Report the candidate must return.

#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/handover/catalog.hpp"

namespace zorv::handover {

// Both documents must carry exactly this value; Request::Validate refuses any other, a v2
// included.
inline constexpr std::string_view kReadbackProtocol = "unmanaged-readback-v1";

struct Request {
  std::string protocol{};
  std::string projectId{};
  std::string profileId{};
  std::string sourceBuildId{};
  std::string candidateBuildId{};
  // operationId and probeId must be UUID text; the tests accept braces, a urn prefix, no hyphens
  // and either case.
  std::string operationId{};
  std::string probeId{};
  // Exactly 64 hex digits, in either case.
  std::string clientCertificateSha256{};
  Catalog catalog{};

  [[nodiscard]] Status Validate() const;

  bool operator==(const Request&) const = default;
};

constexpr auto jsonFields(json::Tag<Request>) {
  using json::field;
  using R = Request;
  return json::record<R>("Request", field("protocol", &R::protocol), field("projectId", &R::projectId),
                         field("profileId", &R::profileId), field("sourceBuildId", &R::sourceBuildId),
                         field("candidateBuildId", &R::candidateBuildId),
                         field("operationId", &R::operationId), field("probeId", &R::probeId),
                         field("clientCertificateSha256", &R::clientCertificateSha256),
                         field("catalog", &R::catalog));
}

struct Report {
  std::string protocol{};
  std::string projectId{};
  std::string profileId{};
  std::string sourceBuildId{};
  std::string candidateBuildId{};
  std::string operationId{};
  std::string probeId{};
  std::string clientCertificateSha256{};
  // Must match Catalog::Digest's text exactly; an upper-case copy fails.
  std::string catalogSha256{};
  // commands and checked must each equal the total leaf count, connections the group count, and
  // sessions the number of distinct connection keys.
  json::Int commands = 0;
  json::Int connections = 0;
  json::Int sessions = 0;
  json::Int checked = 0;
  // Both must be true for the report to confirm.
  bool readOnly = false;
  bool sessionsClosed = false;

  // Whether this report confirms exactly `request`'s catalog.
  [[nodiscard]] Status Validate(const Request& request) const;

  bool operator==(const Report&) const = default;
};

constexpr auto jsonFields(json::Tag<Report>) {
  using json::field;
  using R = Report;
  return json::record<R>(
      "Report", field("protocol", &R::protocol), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("sourceBuildId", &R::sourceBuildId),
      field("candidateBuildId", &R::candidateBuildId), field("operationId", &R::operationId),
      field("probeId", &R::probeId), field("clientCertificateSha256", &R::clientCertificateSha256),
      field("catalogSha256", &R::catalogSha256), field("commands", &R::commands),
      field("connections", &R::connections), field("sessions", &R::sessions), field("checked", &R::checked),
      field("readOnly", &R::readOnly), field("sessionsClosed", &R::sessionsClosed));
}

}  // namespace zorv::handover
