#pragma once

// Table digests: per table its row count, a SHA-256 over its column line and
// its rows in key order, and, for the automatic-key tables, the high-water
// mark. Lists of them prove a database's content across backups, restores
// and migrations.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/database/schema.hpp"
#include "core/database/sequences.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

struct TableDigest {
  std::string table;
  std::int64_t rows = 0;
  std::string sha256;
  std::string sequenceHighWater;  // automatic-key tables only
  bool operator==(const TableDigest&) const = default;
};

constexpr auto jsonFields(json::Tag<TableDigest>) {
  using namespace json;
  return record<TableDigest>("TableDigest", field("table", &TableDigest::table),
                             field("rows", &TableDigest::rows), field("sha256", &TableDigest::sha256),
                             field("sequenceHighWater", &TableDigest::sequenceHighWater, omitEmpty));
}

// The 30 digests of a live database, from one consistent read.
Result<std::vector<TableDigest>> Fingerprint(const Context& ctx, DB& db);
// One digest per statement, in order, over an open snapshot.
Result<std::vector<TableDigest>> fingerprintSnapshot(const Context& ctx, ArchiveSnapshot& snap,
                                                     int formatVersion,
                                                     std::span<const Statement> statements);
// Shape of a stored list (28, 29 or 30 entries).
Status ValidateDigests(std::span<const TableDigest> list);
// Both lists validated, padded to 30 and compared entry by entry.
Status Compare(std::span<const TableDigest> expected, std::span<const TableDigest> actual);
// A 28- or 29-entry list padded with the legacy-empty digests of the rest.
std::vector<TableDigest> withLegacyEmptyDigests(std::vector<TableDigest> list);
// The columns of an SQLite table declared INTEGER, in any letter case.
Result<std::set<std::string>> sqliteIntegerColumns(const Context& ctx, Queryer& q, std::string_view table);

}  // namespace zorv::database
