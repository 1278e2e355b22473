// The gzip member reader against zlib's one-shot inflate of the same bytes:
// both accept or both refuse, with the same output, and the reader sees input
// after the member exactly when zlib leaves some unread.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/archive/gzip.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

// More than any member of the corpus expands to; a member that would exceed
// it is not compared.
constexpr std::size_t kOutputLimit = 1 << 20;

struct OneShot {
  bool ok = false;
  bool exceeded = false;
  std::string output;
  std::size_t unread = 0;
};

OneShot inflateWhole(std::span<const std::uint8_t> in) {
  // One buffer for every run: a fresh megabyte each time costs more than the
  // inflation.
  static std::vector<std::uint8_t> out(kOutputLimit);
  OneShot r;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  r.ok = rc == Z_STREAM_END;
  r.exceeded = !r.ok && z.avail_out == 0;
  r.output.assign(reinterpret_cast<const char*>(out.data()), z.total_out);
  r.unread = z.avail_in;
  inflateEnd(&z);
  return r;
}

struct Streamed {
  bool ok = false;
  std::string output;
  bool trailing = false;
};

Streamed readMember(std::span<const std::uint8_t> in, std::size_t chunk) {
  Streamed r;
  io::BytesReader raw(in);
  archive::GzipReader gz(raw);
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = gz.read(buf);
    if (!n) return r;
    if (*n == 0) break;
    r.output.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (r.output.size() > kOutputLimit) return r;
  }
  r.ok = true;
  r.trailing = gz.trailingInput();
  return r;
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  if (size < 1) return 0;
  // The first byte picks the size of the caller's reads.
  std::size_t chunk = 1 + data[0] * 67;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  fuzz::OneShot whole = fuzz::inflateWhole(in);
  if (whole.exceeded) return 0;
  fuzz::Streamed streamed = fuzz::readMember(in, chunk);
  ZORV_FUZZ_REQUIRE(streamed.ok == whole.ok);
  if (!whole.ok) return 0;
  ZORV_FUZZ_REQUIRE(streamed.output == whole.output);
  ZORV_FUZZ_REQUIRE(streamed.trailing == (whole.unread > 0));
  return 0;
}
