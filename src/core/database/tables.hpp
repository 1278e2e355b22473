#pragma once

// The archive database's tables in their two forms: the MySQL table
// statements (28 in the compiled-in schema document, two held apart) and the
// SQLite schema text. Every table statement keeps one item per line: the
// column checks read the column names from that layout.

#include <string_view>

namespace zorv::database {

// The JSON schema document exactly as compiled in.
std::string_view schemaDocument();

// The MySQL statements of the two tables that came after the document.
std::string_view mysqlInternalValuesStatement();
std::string_view mysqlRecipeCombinationsStatement();

// The SQLite form: 52 statements (30 tables including zorv_go_schema, 20
// indexes, 2 triggers), run as one batch, then the statement of
// runtime_internal_values_v1.
std::string_view sqliteSchemaText();
std::string_view sqliteInternalValuesStatement();

}  // namespace zorv::database
