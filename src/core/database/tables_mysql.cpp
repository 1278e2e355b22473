/*
 * Supplies the MySQL CREATE TABLE statements for the two tables kept apart from the compiled-in
 * schema document. Each is a fixed InnoDB statement with one column or key per line.
 */
#include "core/database/tables.hpp"

namespace zorv::database {

std::string_view mysqlInternalValuesStatement() {
  // IF NOT EXISTS lets this run on a schema that already has the table, and an existing table
  // keeps its columns unchanged.
  return "CREATE TABLE IF NOT EXISTS runtime_internal_values_v1 (\n"
         "  project_id VARCHAR(160) NOT NULL,\n"
         "  machine_id VARCHAR(160) NOT NULL,\n"
         "  variable_id VARCHAR(120) NOT NULL,\n"
         "  data_type VARCHAR(16) NOT NULL,\n"
         "  value_json LONGTEXT NOT NULL,\n"
         "  PRIMARY KEY (project_id, machine_id, variable_id)\n"
         ") ENGINE=InnoDB";
}

std::string_view mysqlRecipeCombinationsStatement() {
  // Because the key has four parts, one combination id can repeat under another project, line or
  // recipe.
  return "CREATE TABLE IF NOT EXISTS recipe_combinations (\n"
         "  project_id VARCHAR(120) NOT NULL,\n"
         "  line_id VARCHAR(120) NOT NULL,\n"
         "  recipe_id VARCHAR(120) NOT NULL,\n"
         "  id CHAR(36) NOT NULL,\n"
         "  name VARCHAR(160) NOT NULL,\n"
         "  revision BIGINT NOT NULL,\n"
         "  choices_json JSON NOT NULL,\n"
         "  PRIMARY KEY (project_id, line_id, recipe_id, id)\n"
         ") ENGINE=InnoDB";
}

}  // namespace zorv::database
