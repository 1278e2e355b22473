/*
 * Test helpers that produce delta inputs: deterministic incompressible noise, an edited copy of a
 * base, a real patch from the zstd binary run with --patch-from, and a BinaryDelta describing the
 * three byte strings. zstdPatch writes base and new into the directory it is given and reads the
 * patch back from there, so that directory must already exist and be writable. describe fills
 * every field from sizes and hexOf digests and does not validate the result.
 */
#pragma once

// Test-only: bases, new versions and patches made by the real zstd tool.

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "core/presentation/delta.hpp"
#include "core/presentation/manifest_fixture.hpp"

namespace zorv::presentation::testing {

// Incompressible bytes from a fixed seed.
inline std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  // The +1 keeps the xorshift state non-zero for seed 0 (0 × K + 1 = 1); a state of zero would
  // stay zero forever.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each output byte is the top 8 bits of the state after one xorshift step with shifts 13, 7
    // and 17.
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The base with a few regions rewritten and a block inserted.
inline std::string edited(const std::string& base) {
  std::string out = base;
  // Rewrites 64 bytes every size/5 + 1 bytes starting at offset 100, keeping the length unchanged.
  // For a 1000-byte base the step is 201, so regions start at 100, 301, 502, 703 and 904. A base
  // of 164 bytes or fewer gets no rewrite.
  for (std::size_t at = 100; at + 64 < out.size(); at += out.size() / 5 + 1) {
    out.replace(at, 64, noise(64, at));
  }
  // The 500 inserted bytes shift everything after the middle, so the patch must handle a moved
  // region as well as changed ones.
  out.insert(out.size() / 2, noise(500, 99));
  return out;
}

inline Status writeFile(const std::string& path, const std::string& content) {
  fs::File f = ZORV_TRY(fs::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return f.write(content);
}

inline Result<std::string> readFile(const std::string& path) {
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY));
  // Reads at most 1 << 30 bytes, which is ample for the patches these tests make.
  return f.readAtMost(1 << 30);
}

// zstd --patch-from=<dir>/base <dir>/new with extra flags; the patch bytes.
inline Result<std::string> zstdPatch(const std::string& dir, const std::string& base, const std::string& next,
                                     std::vector<std::string> flags = {}) {
  ZORV_TRY(writeFile(dir + "/base", base));
  ZORV_TRY(writeFile(dir + "/new", next));
  std::vector<std::string> args = {"-q",         "-f", "--patch-from=" + dir + "/base",
                                   dir + "/new", "-o", dir + "/patch"};
  // Extra flags go before the fixed arguments, ahead of the input and -o.
  args.insert(args.begin(), flags.begin(), flags.end());
  process::Command cmd{.program = "/usr/bin/zstd", .args = args};
  // Captured output is capped at 1 << 16 bytes, with the given message used as the error beyond
  // that.
  process::RunResult r = process::run(Context::background(), cmd,
                                      process::RunOptions({1 << 16, Error::msg("zstd output too long")}));
  // The wrapped error carries zstd's own output so that a failing tool run explains itself.
  if (!r.status) return fail(r.status.error().wrap("zstd " + r.output));
  return readFile(dir + "/patch");
}

inline BinaryDelta describe(const std::string& base, const std::string& next, const std::string& patch) {
  return BinaryDelta{.formatVersion = 1,
                     .algorithm = "zstd-raw-dictionary-v1",
                     .baseSha256 = hexOf(base),
                     .baseBytes = static_cast<std::int64_t>(base.size()),
                     .outputSha256 = hexOf(next),
                     .outputBytes = static_cast<std::int64_t>(next.size()),
                     .patchSha256 = hexOf(patch),
                     .patchBytes = static_cast<std::int64_t>(patch.size())};
}

}  // namespace zorv::presentation::testing
