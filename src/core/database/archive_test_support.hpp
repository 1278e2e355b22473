/*
 * Gives the archive tests in-memory gzip and gunzip of text, a migrated SQLite database in a
 * temporary directory, and line splitting.
 */
#pragma once

// Helpers of the archive, digest and import tests (header only).

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/archive/gzip.hpp"
#include "core/database/archive.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/test_support.hpp"

namespace zorv::database {

// Compresses text as one gzip member in memory; a write or close failure is recorded as a test
// failure.
inline std::string gzipText(std::string_view text) {
  io::StringWriter sink;
  archive::GzipWriter gz(sink);
  EXPECT_TRUE(gz.write(text));
  EXPECT_TRUE(gz.close());
  return sink.out;
}

inline Result<std::string> gunzip(std::string_view compressed) {
  io::BytesReader raw(compressed);
  archive::GzipReader gz(raw);
  // Reads at most 1 << 30 bytes, 1 GiB, of decompressed data.
  auto all = ZORV_TRY(io::readAll(gz, 1 << 30));
  return std::string(all.begin(), all.end());
}

// A migrated SQLite archive in a temporary directory.
inline DB migratedSQLite(const TempDir& dir, std::string_view name = "a.sqlite") {
  // A failed open or migration is recorded as a test failure.
  auto db = OpenSQLite(dir / name, true);
  EXPECT_TRUE(db) << db.error().text();
  auto st = Migrate(bg(), *db);
  EXPECT_TRUE(st) << st.error().text();
  return std::move(*db);
}

// Splits on '\n' only, keeping any '\r'; a final line feed adds no empty entry, so "a\n\nb\n"
// gives "a", "", "b".
inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

}  // namespace zorv::database
