#include "core/database/mysql_library.hpp"

#include "base/shared_library.hpp"

namespace zorv::database::mysqlclient {

namespace {

Library loaded;

Result<const Library*> bindLibrary() {
  SharedLibrary lib = ZORV_TRY(SharedLibrary::open(ZORV_MARIADB_SONAME));
#define ZORV_MYSQL_BIND(name) ZORV_TRY(lib.bind(#name, loaded.name));
  ZORV_MYSQL_FUNCTIONS(ZORV_MYSQL_BIND)
#undef ZORV_MYSQL_BIND
  // The library's process-wide set-up, before the first connection of any
  // thread (mysql_library_init).
  loaded.mysql_server_init(0, nullptr, nullptr);
  return &loaded;
}

}  // namespace

Result<const Library*> loadLibrary() {
  static const Result<const Library*> once = bindLibrary();
  return once;
}

const Library& library() { return loaded; }

}  // namespace zorv::database::mysqlclient
