#pragma once

// Helpers of this package's tests (header only; not part of the library).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/database/sql.hpp"

namespace zorv::database {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/zorv-database-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline Context bg() { return Context::background(); }

// The first cell of the first row as text ("" and a test failure on error).
inline std::string scalar(Queryer& q, std::string_view sql, std::vector<Value> args = {}) {
  auto row = queryRow(bg(), q, sql, args);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().text());
  if (!row) return "";
  if (isNull((*row)[0])) return "NULL";
  auto t = cellText((*row)[0]);
  return t ? *t : "";
}

inline std::vector<std::string> resultColumns(Queryer& q, std::string_view sql) {
  auto rows = q.query(bg(), sql);
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
  if (!rows) return {};
  auto cols = (*rows)->columns();
  (void)(*rows)->close();
  return cols;
}

inline void mustExec(Queryer& q, std::string_view sql, std::vector<Value> args = {}) {
  auto r = q.exec(bg(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

}  // namespace zorv::database
