// The SQL archive reader over JSON lines (gzipped here, so that the fuzzer
// works on the text): an archive it accepts, written out again one record a
// line, is accepted again with the same records, and writing those gives the
// same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "base/archive/gzip.hpp"
#include "base/json/record.hpp"
#include "core/database/archive.hpp"
#include "core/database/archive_json.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

std::string gzip(std::string_view text) {
  io::StringWriter sink;
  archive::GzipWriter gz(sink);
  ZORV_FUZZ_REQUIRE(gz.write(text));
  ZORV_FUZZ_REQUIRE(gz.close());
  return sink.out;
}

// The header and every record, or nothing when the archive is refused.
std::optional<std::vector<database::ArchiveRecord>> readArchive(std::string_view text) {
  std::string compressed = gzip(text);
  io::BytesReader source(compressed);
  auto reader = database::newArchiveReader(Context::background(), source);
  if (!reader) return std::nullopt;
  std::vector<database::ArchiveRecord> records{(*reader)->header()};
  for (;;) {
    auto record = (*reader)->next();
    if (!record) return std::nullopt;
    if (*record == nullptr) break;
    records.push_back(**record);
  }
  // Once the end was checked, the reader stays at its end.
  auto after = (*reader)->next();
  ZORV_FUZZ_REQUIRE(after && *after == nullptr);
  return records;
}

std::string lines(const std::vector<database::ArchiveRecord>& records) {
  std::string out;
  for (const auto& r : records) out += json::encode(r) + "\n";
  return out;
}

bool same(const database::ArchiveRecord& a, const database::ArchiveRecord& b) {
  return json::encode(a) == json::encode(b);
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  auto records = fuzz::readArchive(fuzz::text(data, size));
  if (!records) return 0;
  std::string written = fuzz::lines(*records);
  auto again = fuzz::readArchive(written);
  ZORV_FUZZ_REQUIRE(again.has_value());
  ZORV_FUZZ_REQUIRE(again->size() == records->size());
  for (std::size_t i = 0; i < records->size(); ++i) ZORV_FUZZ_REQUIRE(fuzz::same((*again)[i], (*records)[i]));
  ZORV_FUZZ_REQUIRE(fuzz::lines(*again) == written);
  return 0;
}
