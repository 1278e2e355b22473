#pragma once

// The MariaDB client library, loaded when the first MySQL connection opens:
// only the commands that reach a MySQL server need it. Internal to the
// package.

#include <mysql.h>

#include "base/error.hpp"

namespace zorv::database::mysqlclient {

// clang-format off
#define ZORV_MYSQL_FUNCTIONS(X) \
  X(mysql_server_init) \
  X(mysql_init) \
  X(mysql_optionsv) \
  X(mysql_real_connect) \
  X(mysql_close) \
  X(mysql_ping) \
  X(mysql_get_socket) \
  X(mysql_thread_id) \
  X(mysql_errno) \
  X(mysql_error) \
  X(mysql_sqlstate) \
  X(mysql_real_query) \
  X(mysql_use_result) \
  X(mysql_store_result) \
  X(mysql_free_result) \
  X(mysql_num_fields) \
  X(mysql_field_count) \
  X(mysql_fetch_fields) \
  X(mysql_fetch_row) \
  X(mysql_fetch_lengths) \
  X(mysql_affected_rows) \
  X(mysql_insert_id) \
  X(mysql_stmt_init) \
  X(mysql_stmt_prepare) \
  X(mysql_stmt_param_count) \
  X(mysql_stmt_bind_param) \
  X(mysql_stmt_send_long_data) \
  X(mysql_stmt_execute) \
  X(mysql_stmt_result_metadata) \
  X(mysql_stmt_field_count) \
  X(mysql_stmt_bind_result) \
  X(mysql_stmt_store_result) \
  X(mysql_stmt_fetch) \
  X(mysql_stmt_fetch_column) \
  X(mysql_stmt_free_result) \
  X(mysql_stmt_affected_rows) \
  X(mysql_stmt_insert_id) \
  X(mysql_stmt_errno) \
  X(mysql_stmt_error) \
  X(mysql_stmt_sqlstate) \
  X(mysql_stmt_close) \
  X(mariadb_cancel)
// clang-format on

// The client library's functions this package calls, by their own names.
struct Library {
#define ZORV_MYSQL_MEMBER(name) decltype(&::name) name = nullptr;
  ZORV_MYSQL_FUNCTIONS(ZORV_MYSQL_MEMBER)
#undef ZORV_MYSQL_MEMBER
};

// Loads, binds and initialises the library once per process; later calls
// return the same table or the same error.
Result<const Library*> loadLibrary();

// The table, once loadLibrary has succeeded: every handle the functions
// take comes from mysql_init, which only the loaded table offers.
const Library& library();

// Tests put a table of their own in front of the loaded one (nullptr takes
// it away again), to make a call fail the way only a server under load or a
// broken network makes it fail. The stand-in forwards to the loaded table
// what it does not fake, since the handles are the loaded library's.
void standInLibrary(const Library* table);

}  // namespace zorv::database::mysqlclient
