#pragma once

// The portable SQL archive: one gzip member of JSON lines holding a header
// (contract versions, format 2, automatic-key high-water marks), then for
// each table of the schema a table record and its row records, then an end
// record. Written from a consistent snapshot of SQLite or MySQL and read back
// strictly: the reader accepts what the exporter writes, with the reduced
// table sets the header's contract versions allow, and refuses all else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "base/json/record.hpp"
#include "core/database/sequences.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

struct TableDigest;

// Both the compressed stream and the text stop at 2 GiB.
inline constexpr std::uint64_t kArchiveLimit = 2147483648ULL;

struct ArchiveCell {
  std::string kind;  // "null", "text" or "bytes" (base64)
  std::string value;
  bool operator==(const ArchiveCell&) const = default;
};

// One line of the archive; every member is left out when empty.
struct ArchiveRecord {
  json::Int recipeCombinationsVersion = 0;
  json::Int internalVariablesVersion = 0;
  json::Int historyMappingsVersion = 0;
  json::Int format = 0;
  std::string table;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::vector<ArchiveCell>> row;
  bool end = false;
  std::optional<SequenceMap> sequences;
};

// Writes the archive of one consistent snapshot of the database.
Status Export(const Context& ctx, DB& db, io::Writer& dest);
// The same, with the source checks repeated inside the snapshot; gives the
// table digests of the very snapshot archived.
Result<std::vector<TableDigest>> ExportVerified(const Context& ctx, DB& db, io::Writer& dest);

class ArchiveReader;

namespace detail {
// newArchiveReader with smaller windows, for tests of the size limits.
Result<std::unique_ptr<ArchiveReader>> newArchiveReaderWithLimit(const Context& ctx, io::Reader& source,
                                                                 std::uint64_t limit);
}  // namespace detail

// Positioned after a checked header. The caller closes it (or lets it go).
Result<std::unique_ptr<ArchiveReader>> newArchiveReader(const Context& ctx, io::Reader& source);

class ArchiveReader {
 public:
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next table, row or end record; nullptr once the whole stream,
  // trailer and end of input included, has been checked (and on every call
  // after that).
  Result<const ArchiveRecord*> next();
  [[nodiscard]] const ArchiveRecord& header() const;
  // Closes the gzip reader.
  void close();

  struct State;

 private:
  friend Result<std::unique_ptr<ArchiveReader>> detail::newArchiveReaderWithLimit(const Context& ctx,
                                                                                  io::Reader& source,
                                                                                  std::uint64_t limit);
  explicit ArchiveReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct ArchiveSummary {
  std::int64_t tables = 0;
  std::int64_t rows = 0;
  json::Int format = 0;
  SequenceMap sequences;
};

// Reads a whole archive strictly and discards the data. The counts so far
// are in `out` also on failure.
Status Verify(const Context& ctx, io::Reader& source, ArchiveSummary& out);

// The stored columns of a table in order: SQLite without hidden or generated
// columns, MySQL without generated ones.
Result<std::vector<std::string>> columns(const Context& ctx, Queryer& q, std::string_view table, bool sqlite);

}  // namespace zorv::database
