#pragma once

// Reading zip archives over libzip. The archive is opened from a descriptor
// the caller already holds, never again by path, and its members are listed
// in central-directory order with their names as raw bytes: a name that is
// repeated, oddly encoded or unsafe is shown as it is, for the caller to
// judge. Errors are our own texts, never libzip's.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::archive {

// "zip: not a valid zip file", "zip: checksum error",
// "zip: unsupported compression algorithm" (encrypted members too).
const Error& ErrZipFormat();
const Error& ErrZipChecksum();
const Error& ErrZipAlgorithm();

struct ZipMember {
  std::string name{};      // raw bytes, as the central directory holds them
  std::uint64_t size = 0;  // declared uncompressed size
  // Type and permission bits as st_mode. Unix and macOS creators give them
  // in the high 16 bits of the external attributes; FAT, NTFS and VFAT
  // creators only tell a directory (0777) from a file (0666, 0444 when
  // read-only); other creators give 0. A name ending in "/" is a directory.
  mode_t mode = 0;

  [[nodiscard]] bool isDir() const { return S_ISDIR(mode); }
  [[nodiscard]] bool isSymlink() const { return S_ISLNK(mode); }
};

class ZipArchive;

// The content of one member. It ends (read returns 0) only after libzip has
// read past the member's last byte, which is when the checksum is proven.
class ZipMemberReader final : public io::Reader {
 public:
  ~ZipMemberReader() override;
  ZipMemberReader(const ZipMemberReader&) = delete;
  ZipMemberReader& operator=(const ZipMemberReader&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipMemberReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class ZipArchive {
 public:
  // Opens the archive through a duplicate of fd, read from its start; fd
  // stays the caller's. `name` stands for the archive in system errors.
  static Result<ZipArchive> open(int fd, std::string name);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // The number of members in the central directory.
  [[nodiscard]] std::uint64_t size() const;
  Result<ZipMember> member(std::uint64_t index) const;
  // The member's content; the archive must outlive the reader.
  Result<std::unique_ptr<ZipMemberReader>> openMember(std::uint64_t index) const;

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zorv::archive
