#pragma once

// Restores an SQL archive into an empty database of the current schema,
// SQLite or MySQL, with the automatic-key counters set to the archive's
// high-water marks, so that the target hands out exactly the keys the
// source would have handed out next.

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "core/database/archive.hpp"
#include "core/database/sequences.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

// The target must carry the current schema (Migrate first) and hold no rows,
// and its counters must never have been used.
Status Import(const Context& ctx, DB& db, io::Reader& source);

// The insert loop of both engines, ending with the counter check.
Status importRows(const Context& ctx, Queryer& tx, ArchiveReader& reader, bool sqlite);
// Every high-water mark of the target must be "0".
Status requireUnusedSequences(const Context& ctx, Queryer& q, bool sqlite);
// Sets SQLite's counters to the archive's marks and checks the result.
Status restoreSQLiteSequences(const Context& ctx, Queryer& tx, const SequenceMap& archived);

}  // namespace zorv::database
