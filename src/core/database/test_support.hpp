#pragma once

// Helpers of this package's tests (header only; not part of the library).

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/database/sql.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::database {

using TempDir = fs::testing::TestTree;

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
