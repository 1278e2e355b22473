// The binary delta frame check: a patch whose header passes the check for a
// declared size, and that then decodes without error against its base,
// decodes to exactly the declared size; a patch that is not one zstd frame is
// caught by that size (as the store does, reading one byte past it).
//
// Input: one byte giving the base's length in 64-byte units, the base, then
// the patch. The declared size is the one the frame header states, so that
// the check passes often enough to reach the decoder.

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <vector>

#include "core/presentation/zstd_frame.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

// Declared sizes above this are not decoded: a frame may claim gigabytes.
constexpr std::uint64_t kDecodeLimit = 8 << 20;

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  if (size < 1) return 0;
  std::size_t baseBytes = std::min<std::size_t>(std::size_t{data[0]} * 64, size - 1);
  std::span<const std::uint8_t> base(data + 1, baseBytes);
  std::span<const std::uint8_t> patch(data + 1 + baseBytes, size - 1 - baseBytes);

  unsigned long long declared = ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN) declared = 1;
  if (declared > fuzz::kDecodeLimit) return 0;
  auto declaredBytes = static_cast<std::int64_t>(declared);
  if (!presentation::checkDeltaFrame(patch, declaredBytes)) return 0;

  io::BytesReader compressed(patch);
  auto decoder = presentation::ZstdReader::open(compressed, base);
  ZORV_FUZZ_REQUIRE(decoder.has_value());
  io::LimitReader bounded(**decoder, declared + 1);
  std::vector<std::uint8_t> buf(4096);
  std::uint64_t total = 0;
  for (;;) {
    auto n = bounded.read(buf);
    if (!n) return 0;
    if (*n == 0) break;
    total += *n;
  }
  bool oneFrame = ZSTD_findFrameCompressedSize(patch.data(), patch.size()) == patch.size();
  if (oneFrame) ZORV_FUZZ_REQUIRE(total == declared);
  return 0;
}
