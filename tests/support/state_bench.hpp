#pragma once

// Benchmark-only: the state benchmarks' shared fixtures and the machine's
// own cost they are measured against.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/crypto/aead.hpp"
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

// The machine's own cost of an encrypted copy: each file read in 64 KiB
// blocks into SHA-256, each block sealed with AES-256-GCM under its own
// nonce and written with its length to out, a new file. The bytes read, or
// 0 on a failure; out is removed afterwards.
inline std::uint64_t bareSealLoop(const std::vector<std::string>& files, const std::string& out) {
  const std::vector<std::uint8_t> key(32, 0x5a);
  auto aead = crypto::Aes256Gcm::create(key);
  int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!aead || sink < 0) return 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::vector<std::uint8_t> sealed(buf.size() + crypto::kGcmTagSize + 4);
  std::uint8_t nonce[crypto::kGcmNonceSize] = {};
  std::uint64_t sequence = 0;
  std::uint64_t total = 0;
  bool good = true;
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      good = false;
      break;
    }
    crypto::Sha256 h;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) {
        good = n == 0;
        break;
      }
      std::span<const std::uint8_t> block(buf.data(), static_cast<std::size_t>(n));
      h.update(block);
      ++sequence;
      std::memcpy(nonce, &sequence, sizeof sequence);
      auto l = aead->seal(nonce, block, {}, std::span(sealed).subspan(4));
      if (!l) {
        good = false;
        break;
      }
      std::memcpy(sealed.data(), &*l, 4);
      if (::write(sink, sealed.data(), *l + 4) != static_cast<ssize_t>(*l + 4)) {
        good = false;
        break;
      }
      total += static_cast<std::uint64_t>(n);
    }
    benchmark::DoNotOptimize(h.finish());
    ::close(fd);
    if (!good) break;
  }
  ::close(sink);
  ::unlink(out.c_str());
  return good ? total : 0;
}

}  // namespace zorv::testing
