#include "core/database/mysql_library.hpp"

#include "base/shared_library.hpp"

namespace zorv::database::mysqlclient {

namespace {

Status bindAll(const SharedLibrary& lib, Library& table) {
#define ZORV_MYSQL_BIND(name) ZORV_TRY(lib.bind(#name, table.name));
  ZORV_MYSQL_FUNCTIONS(ZORV_MYSQL_BIND)
#undef ZORV_MYSQL_BIND
  // The library's process-wide set-up, before the first connection of any
  // thread (mysql_library_init).
  table.mysql_server_init(0, nullptr, nullptr);
  return ok();
}

}  // namespace

Result<const Library*> loadLibrary() { return boundOnce<Library>(ZORV_MARIADB_SONAME, bindAll); }

const Library& library() { return **loadLibrary(); }

}  // namespace zorv::database::mysqlclient
