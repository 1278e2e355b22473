#pragma once

// Test-only: an SQLite archive in rollback-journal mode whose writer died
// inside a transaction, as a backend killed mid-write leaves it.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/error.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::testing {

// Makes `file` with a table t holding one committed row and, in a child
// that ends without closing the archive, adds 2000 rows to t in a
// transaction that never commits. Its pages come from the free list, inside
// the size the file's header gives; a cache of a few pages spills them into
// the file long before the end, and what is written to u after t pushes out
// t's pages, its root among them. The pages they replaced are in a hot
// "-journal"; only a rollback makes the file whole again.
inline Status leaveHotRollbackJournal(const std::string& file) {
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) ::_exit(2);
    const char* sql =
        "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 10;"
        "CREATE TABLE t (x BLOB); CREATE TABLE u (x BLOB); CREATE TABLE z (x BLOB);"
        "INSERT INTO t VALUES (zeroblob(10));"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
        " INSERT INTO z SELECT zeroblob(1000) FROM n;"
        "DELETE FROM z;"
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
        " INSERT INTO t SELECT zeroblob(100) FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
        " INSERT INTO u SELECT zeroblob(1000) FROM n;";
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", error != nullptr ? error : "?");
      ::_exit(3);
    }
    ::_exit(0);
  }
  const int code = exitCodeWithin(pid, std::chrono::seconds(20));
  if (code != 0) return fail("the dying writer ended with " + std::to_string(code));
  if (::access((file + "-journal").c_str(), F_OK) != 0) return fail("no hot journal left");
  return ok();
}

}  // namespace zorv::testing
