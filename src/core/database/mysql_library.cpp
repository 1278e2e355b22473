#include "core/database/mysql_library.hpp"

#include <atomic>

#include "base/shared_library.hpp"

namespace zorv::database::mysqlclient {

namespace {

std::atomic<const Library*> gStandIn{nullptr};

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

const Library& library() {
  if (const Library* standIn = gStandIn.load(std::memory_order_acquire)) return *standIn;
  // Relies on loadLibrary having already succeeded, as the header requires, and gets back the same
  // table it stored then.
  return **loadLibrary();
}

void standInLibrary(const Library* table) { gStandIn.store(table, std::memory_order_release); }

}  // namespace zorv::database::mysqlclient
