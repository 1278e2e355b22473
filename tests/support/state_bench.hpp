#pragma once

// Benchmark-only: the state benchmarks' shared fixtures and the machine's
// own cost they are measured against.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/crypto/hash.hpp"
#include "base/error.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"

namespace zorv::testing {

// A migrated SQLite archive of about `bytes`, in rows of `rowBytes` of text
// gzip cannot shrink much, each value one JSON string, as the column holds
// JSON: export and import both carry the full size.
inline Status fillBenchDatabase(const std::string& path, std::size_t bytes, std::size_t rowBytes) {
  database::DB db = ZORV_TRY(database::OpenSQLite(path, true));
  ZORV_TRY(database::Migrate(Context::background(), db));
  std::string value(rowBytes, '"');
  std::uint64_t seed = 7;
  for (std::size_t row = 0; row < bytes / rowBytes; ++row) {
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      value[i] = static_cast<char>('a' + (seed >> 60));
    }
    const std::vector<database::Value> args = {database::Value(fmt::format("p{}", row)),
                                               database::Value(value)};
    ZORV_TRY(db.exec(Context::background(),
                     "INSERT INTO runtime_maintenance(project_id,state_json) VALUES (?,?)", args));
  }
  db.close();
  return ok();
}

// The machine's own cost: open, read in 64 KiB blocks into SHA-256, close.
inline bool bareHashLoop(const std::vector<std::string>& files) {
  std::vector<char> buf(64 * 1024);
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    crypto::Sha256 h;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    benchmark::DoNotOptimize(h.finish());
    ::close(fd);
  }
  return true;
}

}  // namespace zorv::testing
