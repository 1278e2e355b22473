/*
 * Checks the readback documents. Request::Validate requires the exact protocol, bounded identity
 * lines, UUID operation and probe ids, a 64-digit hex fingerprint and a valid catalog.
 * Report::Validate recomputes the request catalog's digest and counts. It then demands that the
 * report echo every identity byte for byte and attest a read-only run with its sessions closed.
 */
#include "core/handover/readback.hpp"

#include <set>

#include "base/encoding/encoding.hpp"

namespace zorv::handover {
namespace {

bool boundedLine(std::string_view s) {
  return !s.empty() && s.size() <= 160 &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Checks the length first, then the text must decode fully as hex; the tests show either letter
// case passes.
bool digestText(std::string_view s, std::size_t hexDigits) {
  if (s.size() != hexDigits) return false;
  auto bytes = encoding::hexDecode(s);
  return bytes && bytes->size() * 2 == hexDigits;
}

// Counts distinct connection keys, so groups that differ only in id share one session; an empty
// catalog has none.
json::Int sessionCount(const Catalog& c) {
  if (!c.groups) return 0;
  std::set<std::string> keys;
  for (const auto& g : *c.groups) keys.insert(g.connection.Key());
  return static_cast<json::Int>(keys.size());
}

bool confirms(const Report& r, const Request& q) {
  if (!q.Validate()) return false;
  // The digest validates the catalog again, so its counts are sound.
  auto digest = q.catalog.Digest();
  if (!digest) return false;
  json::Int n = 0;
  json::Int groups = 0;
  if (q.catalog.groups) {
    groups = static_cast<json::Int>(q.catalog.groups->size());
    for (const auto& g : *q.catalog.groups) n += static_cast<json::Int>(g.leaves.size());
  }
  // Plain string equality: a UUID in another form, an upper-case fingerprint or an upper-case
  // digest fails here, though Request accepts the first two.
  return digestText(r.catalogSha256, 64) && r.protocol == kReadbackProtocol && r.projectId == q.projectId &&
         r.profileId == q.profileId && r.sourceBuildId == q.sourceBuildId &&
         r.candidateBuildId == q.candidateBuildId && r.operationId == q.operationId &&
         r.probeId == q.probeId && r.clientCertificateSha256 == q.clientCertificateSha256 &&
         r.catalogSha256 == *digest && r.commands == n && r.checked == n && r.connections == groups &&
         r.sessions == sessionCount(q.catalog) && r.readOnly && r.sessionsClosed;
}

}  // namespace

Status Request::Validate() const {
  if (protocol != kReadbackProtocol || !boundedLine(projectId) || !boundedLine(profileId) ||
      !boundedLine(sourceBuildId) || !boundedLine(candidateBuildId) || !encoding::isUuidText(operationId) ||
      !encoding::isUuidText(probeId)) {
    return fail("exact original/candidate handover and fresh probe identities required");
  }
  if (!digestText(clientCertificateSha256, 64)) {
    return fail("exact original OPC UA client certificate fingerprint required");
  }
  ZORV_TRY(catalog.Validate());
  return ok();
}

Status Report::Validate(const Request& request) const {
  if (!confirms(*this, request)) {
    return fail("read-only original release verification did not confirm the exact complete source");
  }
  return ok();
}

}  // namespace zorv::handover
