// The tar reader: reading with the caller's buffers of any size, over a
// source that hands out its bytes in pieces of any size, gives the same
// entries or the same refusal; every entry read to its end holds exactly the
// bytes its header announced, except a link, device, directory or FIFO,
// whose size describes what it names and which carries no bytes; and an
// archive of regular files, written out again with our writer, reads back as
// the same entries.
//
// Input: one byte picking the size of the source's pieces and of the
// caller's reads, then the archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/archive/tar.hpp"
#include "base/archive/tar_writer.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

// More content than any archive of the corpus holds; an archive that
// announces more is read only as far as its headers go.
constexpr std::int64_t kContentLimit = 1 << 20;

// Hands out at most `piece` bytes a read, as a pipe or a slow socket does.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

struct Entry {
  archive::TarHeader header;
  std::string content;
};

struct Listing {
  std::vector<Entry> entries;
  std::optional<std::string> error;  // the refusal, when there is one
};

bool operator==(const Entry& a, const Entry& b) {
  return a.header.name == b.header.name && a.header.linkName == b.header.linkName &&
         a.header.size == b.header.size && a.header.type == b.header.type && a.content == b.content;
}

bool operator==(const Listing& a, const Listing& b) { return a.entries == b.entries && a.error == b.error; }

// Hard and symbolic links, devices, directories and FIFOs: their size field
// may be set, but no bytes follow their header.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

Listing list(std::string_view archiveBytes, std::size_t piece, std::size_t chunk) {
  Listing out;
  PieceReader source(archiveBytes, piece);
  archive::TarReader tar(source);
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto header = tar.next();
    if (!header) {
      if (!is(header.error(), io::ErrEOF())) out.error = header.error().text();
      return out;
    }
    Entry entry{*header, {}};
    // A header may announce far more than the input holds; the read then
    // fails at the input's end, but only a bounded prefix is kept.
    for (;;) {
      auto n = tar.read(buf);
      if (!n) {
        out.error = n.error().text();
        return out;
      }
      if (*n == 0) break;
      if (static_cast<std::int64_t>(entry.content.size()) < kContentLimit)
        entry.content.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (headerOnly(header->type)) {
      ZORV_FUZZ_REQUIRE(entry.content.empty());
    } else if (header->size <= kContentLimit) {
      ZORV_FUZZ_REQUIRE(static_cast<std::int64_t>(entry.content.size()) == header->size);
    }
    out.entries.push_back(std::move(entry));
  }
}

bool regular(const Entry& e) {
  return (e.header.type == '0' || e.header.type == '\0') && e.header.linkName.empty() &&
         e.header.size <= kContentLimit;
}

// The entries as our writer lays them out, or nothing when a name does not
// fit its header.
std::optional<std::string> rewrite(const std::vector<Entry>& entries) {
  io::StringWriter sink;
  archive::TarWriter writer(sink);
  for (const Entry& e : entries) {
    if (!writer.writeHeader(e.header.name, e.content.size())) return std::nullopt;
    ZORV_FUZZ_REQUIRE(writer.write(bytes(e.content)));
  }
  ZORV_FUZZ_REQUIRE(writer.close());
  return sink.out;
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  if (size < 1) return 0;
  std::size_t piece = 1 + data[0] % 16;
  std::size_t chunk = 1 + data[0] * 37;
  std::string_view archiveBytes = fuzz::text(data + 1, size - 1);

  fuzz::Listing whole = fuzz::list(archiveBytes, archiveBytes.size() + 1, 1 << 16);
  fuzz::Listing pieces = fuzz::list(archiveBytes, piece, chunk);
  ZORV_FUZZ_REQUIRE(pieces == whole);
  if (whole.error || whole.entries.empty()) return 0;
  for (const fuzz::Entry& e : whole.entries) {
    if (!fuzz::regular(e)) return 0;
  }
  auto written = fuzz::rewrite(whole.entries);
  if (!written) return 0;
  fuzz::Listing again = fuzz::list(*written, written->size() + 1, 1 << 16);
  ZORV_FUZZ_REQUIRE(!again.error);
  ZORV_FUZZ_REQUIRE(again.entries.size() == whole.entries.size());
  for (std::size_t i = 0; i < again.entries.size(); ++i) {
    const fuzz::Entry& a = again.entries[i];
    const fuzz::Entry& w = whole.entries[i];
    ZORV_FUZZ_REQUIRE(a.header.name == w.header.name && a.content == w.content);
  }
  return 0;
}
