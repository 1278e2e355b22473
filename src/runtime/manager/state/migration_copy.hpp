#pragma once

// The recovery-copy journal of an initial migration,
// <stateRoot>/data/initial-migration-copy-<id>.json: the transfer of the
// migration's encrypted snapshot to the operator and, once the operator
// saved it, the receipt of the saved copy. Written by the conversion tool
// only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/recoverycopy/copy.hpp"

namespace zorv::manager {

struct Config;
struct migrationJournal;

struct migrationCopyJournal {
  json::Int formatVersion = 0;
  recoverycopy::Metadata transfer;
  std::optional<recoverycopy::Receipt> copy;
};

constexpr auto jsonFields(json::Tag<migrationCopyJournal>) {
  using namespace json;
  using J = migrationCopyJournal;
  return record<J>("migrationCopyJournal", field("formatVersion", &J::formatVersion),
                   field("transfer", &J::transfer), field("copy", &J::copy, omitEmpty));
}

// Attaches the transfer and, when present, the saved copy to the journal. A
// missing copy journal attaches nothing and is no error.
Status loadMigrationRecoveryCopy(migrationJournal& journal, const Config& config);

// Whether the saved copy of the migration's snapshot is confirmed for this
// migration; every gate that lets the migrated state be installed needs it.
Status requireMigrationRecoveryCopy(const migrationJournal& journal);

namespace detail {
// The owner-only documents of the conversion tool: the trust rule on their
// directory, the bounded read, the trust rule on the file and no permission
// bit for group or others (else notOwnerOnly). A missing file is none.
Result<std::optional<std::string>> readMigrationDocument(const std::string& path, std::size_t limit,
                                                         const Config& config, std::string_view notOwnerOnly);
}  // namespace detail

}  // namespace zorv::manager
