#pragma once

// The state controller's records that other documents carry.

#include <string>

#include "base/json/record.hpp"

namespace zorv::manager {

// The reference to one verified state archive.
struct Snapshot {
  std::string id;
  // SHA-256 of the whole encrypted archive file.
  std::string sha256;
  json::Int schemaVersion = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

constexpr auto jsonFields(json::Tag<Snapshot>) {
  using json::field;
  return json::record<Snapshot>("Snapshot", field("id", &Snapshot::id), field("sha256", &Snapshot::sha256),
                                field("schemaVersion", &Snapshot::schemaVersion));
}

// One file of a state inventory: the value of the file maps of the archive
// manifest, the restore journal, the online inventory and the migration
// journal.
struct stateFile {
  json::Int bytes = 0;
  // 64 lower-case hex digits of the content.
  std::string sha256;
  friend bool operator==(const stateFile&, const stateFile&) = default;
};

constexpr auto jsonFields(json::Tag<stateFile>) {
  using json::field;
  return json::record<stateFile>("stateFile", field("bytes", &stateFile::bytes),
                                 field("sha256", &stateFile::sha256));
}

}  // namespace zorv::manager
