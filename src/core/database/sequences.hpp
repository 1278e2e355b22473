#pragma once

// Automatic-key high-water marks and the archive snapshot in which export
// and digests read one consistent state of the database.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

// Table name to high-water mark, canonical decimal text.
using SequenceMap = std::map<std::string, std::string>;

// Table name to its automatic-key column, from the schema definition.
Result<std::map<std::string, std::string>> automaticColumns();
// The value of a canonical non-negative signed 64-bit decimal.
Result<std::int64_t> sequenceNumber(std::string_view s);
// A complete set with canonical values.
Status validateSequences(const SequenceMap& m);
// The database's high-water marks, checked against the keys present.
Result<SequenceMap> sequences(const Context& ctx, Queryer& q, bool sqlite);

// One reserved connection and one read-only transaction. close() (also run
// by the destructor) ends the transaction, restores the MySQL session and
// gives the connection back, or discards it when the session could not be
// restored.
class ArchiveSnapshot {
 public:
  ~ArchiveSnapshot() { close(); }
  ArchiveSnapshot(const ArchiveSnapshot&) = delete;
  ArchiveSnapshot& operator=(const ArchiveSnapshot&) = delete;

  Status commit(const Context& ctx);
  void close();

  [[nodiscard]] Tx& tx() { return *tx_; }
  [[nodiscard]] bool sqlite() const { return sqlite_; }
  [[nodiscard]] const SequenceMap& sequenceMap() const { return sequences_; }

 private:
  friend Result<std::unique_ptr<ArchiveSnapshot>> beginArchiveSnapshot(const Context& ctx, DB& db);
  explicit ArchiveSnapshot(Lease conn, bool sqlite) : conn_(std::move(conn)), sqlite_(sqlite) {}
  Status start(const Context& ctx);

  std::optional<Lease> conn_;
  std::optional<Tx> tx_;
  bool sqlite_;
  SequenceMap sequences_;
  std::uint64_t stats_ = 0;
  std::uint64_t sortBuffer_ = 0;
  bool reset_ = false;
};

Result<std::unique_ptr<ArchiveSnapshot>> beginArchiveSnapshot(const Context& ctx, DB& db);

}  // namespace zorv::database
