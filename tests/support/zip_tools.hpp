#pragma once

// Test-only: zip archives laid out by tools other than ours, Debian's python3
// zipfile (creator system, attributes and method chosen per member, names
// repeated at will, contents damaged after the fact) and the zip tool.

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::testing {

struct ZipEntry {
  std::string name{};
  std::string content{};
  // The creator system (high byte of "version made by") and the external
  // attributes as written; Unix with a regular 0644 file unless set.
  int creator = 3;
  std::uint32_t attributes = 0100644u << 16;
  bool deflate = true;
  // Written stored and then changed on disk: one content byte flipped (the
  // checksum no longer fits), the method field replaced, or the encryption
  // flag set.
  bool damageContent = false;
  int method = -1;
  bool encrypted = false;
  // When set, the uncompressed size both headers declare.
  std::int64_t declaredSize = -1;
};

// The archive python3's zipfile writes for the entries, in their order.
std::string pythonZip(const std::vector<ZipEntry>& entries);

// Makes the archives of many entry lists in one python3 run, so that the
// pythonZip calls of a table that follow take them from memory.
void pythonZipAhead(const std::vector<std::vector<ZipEntry>>& lists);

// A file, or a symbolic link when `linkTarget` is set, to lay down for the
// zip tool.
struct ZipToolFile {
  std::string name{};
  std::string content{};
  std::string linkTarget{};
};

// The archive the zip tool writes from these files with "-y" (links stored
// as links), in their order.
std::string zipTool(const std::vector<ZipToolFile>& files);

}  // namespace zorv::testing
