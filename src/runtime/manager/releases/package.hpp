#pragma once

// The signed project package: one tar stream, optionally one gzip member,
// read once with a bound on every size. The manifest is verified before any
// artifact is accepted; artifacts land in a private verification directory,
// hashed while they are written. The opener, its end check and the writer of
// exact-size files serve every other archive the Manager reads.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/archive/gzip.hpp"
#include "base/archive/tar.hpp"
#include "base/context.hpp"
#include "base/crypto/hash.hpp"
#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {

// Feeds every byte it passes on to a SHA-256.
class HashingReader final : public io::Reader {
 public:
  explicit HashingReader(io::Reader& inner) : inner_(inner) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  crypto::Sha256 hash;

 private:
  io::Reader& inner_;
};

// A fresh directory in parent named prefix and 16 random hex digits, mode
// exactly 0700 whatever the umask; its path.
Result<std::string> createPrivateDirectory(std::string_view parent, std::string_view prefix);

// Removes a directory tree on every way out unless it was kept.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(std::string path) : path_(std::move(path)) {}
  ~DirectoryGuard();
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Decompressed bytes a stream may still yield; a read once none remain fails
// with "archive uncompressed size limit exceeded".
class archiveBudget final : public io::Reader {
 public:
  archiveBudget(io::Reader& inner, std::int64_t remaining) : inner_(inner), remaining_(remaining) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::Reader& inner_;
  std::int64_t remaining_;
};

// A tar stream behind its raw limit, the operation's context, a 4096-byte
// buffer, the gzip decompressor when the stream starts with its magic, and
// the decompressed budget. The pieces refer to each other: it stays where
// openTar put it.
class tarInput {
 public:
  // Use openTar.
  tarInput(const Context& ctx, io::Reader& raw, std::uint64_t rawLimit);
  tarInput(const tarInput&) = delete;
  tarInput& operator=(const tarInput&) = delete;

  archive::TarReader& archive() { return *archive_; }
  // The end check once the tar reader has reported the end of the archive:
  // at most 1 MiB of zero bytes may follow, and for gzip input nothing after
  // its one member.
  Status finish();
  // Closes the decompressor; safe to call more than once.
  void close();

 private:
  friend Result<std::unique_ptr<tarInput>> openTar(const Context&, io::Reader&, std::uint64_t, std::int64_t);
  io::LimitReader limited_;
  io::ContextReader cancellable_;
  io::BufferedReader buffer_;
  std::unique_ptr<archive::GzipReader> zip_;
  std::unique_ptr<archiveBudget> content_;
  std::unique_ptr<archive::TarReader> archive_;
};

Result<std::unique_ptr<tarInput>> openTar(const Context& ctx, io::Reader& raw, std::uint64_t rawLimit,
                                          std::int64_t budget);

// The next entry, which must be the regular file `name` of 1 to 1 MiB; its bytes.
Result<std::string> metadataEntry(archive::TarReader& tar, std::string_view name);

struct VerifiedPackage {
  Manifest manifest;
  // The private verification directory; the caller removes it.
  std::string directory;
  std::string rawManifest;
  std::string signature;
};

// The sizes a package stream is held to. Production uses the defaults; tests
// pass small ones.
struct PackageLimits {
  std::uint64_t rawLimit = 3221225472;     // 3 GiB
  std::int64_t budget = 2151677952;        // 2 GiB + 4 MiB of decompressed bytes
  std::int64_t entrySize = 1073741824;     // 1 GiB per artifact
  std::int64_t total = 2147483648;         // 2 GiB of artifacts
  std::uint64_t spaceReserve = 268435456;  // 256 MiB left free beside an artifact
};

// Reads and verifies the package stream into a fresh ".package-*" directory
// of cacheDir; on failure nothing of that directory remains.
Result<VerifiedPackage> VerifyPackage(const Context& ctx, io::Reader& raw, std::string_view cacheDir,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId);

namespace detail {
Result<VerifiedPackage> verifyPackage(const Context& ctx, io::Reader& raw, std::string_view cacheDir,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId,
                                      const PackageLimits& limits);
}  // namespace detail

// Creates path exclusively and fills it with exactly size bytes of the
// reader, mode exactly `mode`, flushed before it is closed. On any failure
// after the create the file is removed; a failed create removes nothing.
Status writeNewFile(std::string_view path, io::Reader& reader, std::uint64_t size, mode_t mode);

}  // namespace zorv::manager
