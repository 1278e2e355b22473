#pragma once

// The manifest of a state archive: the first member, manifest.json, that
// names the enrollment, the snapshot and every other member with its size and
// digest, and the table digests the database had when it was archived.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/database/digest.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::manager {

inline constexpr json::Int kStateManifestFormat = 2;
inline constexpr std::string_view kStateManifestKind = "zorv-managed-state";
// manifest.json holds 1 byte to this many.
inline constexpr std::uint64_t kStateManifestLimit = 1 << 20;
// Members besides manifest.json: database.gz, private-environment.json and
// at most 4094 data files.
inline constexpr std::size_t kStateArchiveMembers = 4096;
// The total of the member sizes: 2 GiB less 8 MiB.
inline constexpr std::uint64_t kStateArchiveBytes = 2139095040;
// One member, and the decrypted tar stream, at most 2 GiB.
inline constexpr std::uint64_t kStateArchiveStream = std::uint64_t{1} << 31;

struct stateManifest {
  json::Int formatVersion = 0;
  std::string kind;
  std::string projectId;
  std::string profileId;
  std::string snapshotId;
  // The current release's buildId, or "initial" without one.
  std::string sourceBuildId;
  // RFC 3339 in UTC, up to nine fractional digits without trailing zeros.
  std::string createdAt;
  json::Int schemaVersion = 0;
  // "mysql", or empty (left out) for SQLite.
  std::string storageProvider{};
  // Member name to size and digest, for every member but manifest.json.
  std::map<std::string, stateFile> files{};
  std::vector<database::TableDigest> tables{};

  friend bool operator==(const stateManifest&, const stateManifest&) = default;
};

constexpr auto jsonFields(json::Tag<stateManifest>) {
  using json::field;
  using M = stateManifest;
  return json::record<M>("stateManifest", field("formatVersion", &M::formatVersion), field("kind", &M::kind),
                         field("projectId", &M::projectId), field("profileId", &M::profileId),
                         field("snapshotId", &M::snapshotId), field("sourceBuildId", &M::sourceBuildId),
                         field("createdAt", &M::createdAt), field("schemaVersion", &M::schemaVersion),
                         field("storageProvider", &M::storageProvider, json::omitEmpty),
                         field("files", &M::files), field("tables", &M::tables));
}

// The bytes of manifest.json: compact, keys in the record's order, the files
// map sorted, `<`, `>` and `&` escaped.
std::string encodeStateManifest(const stateManifest& manifest);

}  // namespace zorv::manager
