#pragma once

// The JSON field tables of the archive's lines (package-internal).

#include "base/json/record.hpp"
#include "core/database/archive.hpp"

namespace zorv::database {

constexpr auto jsonFields(json::Tag<ArchiveCell>) {
  using namespace json;
  return record<ArchiveCell>("backupCell", field("kind", &ArchiveCell::kind),
                             field("value", &ArchiveCell::value, omitEmpty));
}

constexpr auto jsonFields(json::Tag<ArchiveRecord>) {
  using namespace json;
  using R = ArchiveRecord;
  return record<R>("archiveRecord",
                   field("recipeCombinationsVersion", &R::recipeCombinationsVersion, omitEmpty),
                   field("internalVariablesVersion", &R::internalVariablesVersion, omitEmpty),
                   field("historyMappingsVersion", &R::historyMappingsVersion, omitEmpty),
                   field("format", &R::format, omitEmpty), field("table", &R::table, omitEmpty),
                   field("columns", &R::columns, omitEmpty), field("row", &R::row, omitEmpty),
                   field("end", &R::end, omitEmpty), field("sequences", &R::sequences, omitEmpty));
}

// The contract versions this system writes.
inline constexpr std::int64_t kArchiveFormat = 2;

}  // namespace zorv::database

namespace zorv::database::detail {

// The strict token walk of one archive line (nesting, delimiters, repeated
// or unreadable keys, early end).
Status checkArchiveLine(std::string_view line);

}  // namespace zorv::database::detail
