/*
 * Checks a binary-delta patch's zstd frame header before decoding, then streams the decoded
 * frames. checkDeltaFrame reads only the first bytes of the patch. It wants one regular frame
 * whose known content size equals the declared output, with a checksum, dictionary id 0 and a
 * bounded window. ZstdReader keeps its context in State, refills a fixed input buffer from the
 * compressed reader and attaches the dictionary again as a prefix at every frame start.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "core/presentation/zstd_frame.hpp"

#include <zstd.h>

#include <vector>

#include "core/presentation/delta.hpp"

namespace zorv::presentation {
namespace {

// Set as ZSTD_d_windowLogMax, so the decoder itself refuses a larger window; kMaxWindow is the
// same limit in bytes for the header check.
constexpr int kWindowLogMax = 26;  // 64 MiB
constexpr std::uint64_t kMaxWindow = 1ULL << kWindowLogMax;
// The Single_Segment bit of the frame header descriptor, the byte that follows the 4-byte magic
// number.
constexpr std::uint8_t kSingleSegment = 0x20;
constexpr std::size_t kMagicBytes = 4;

Error zstdError(std::size_t code) { return Error::msg(std::string("zstd: ") + ZSTD_getErrorName(code)); }

Error invalidFrame(Error cause) {
  return Error::withCause("invalid binary delta frame: " + cause.text(), cause);
}

}  // namespace

Status checkDeltaFrame(std::span<const std::uint8_t> head, std::int64_t outputBytes) {
  // ZSTD_getFrameHeader sees no more than the probe, so a header needing more bytes than it holds
  // ends in ErrUnexpectedEOF below.
  head = head.first(std::min(head.size(), kFrameHeaderProbe));
  ZSTD_frameHeader h{};
  std::size_t r = ZSTD_getFrameHeader(&h, head.data(), head.size());
  if (ZSTD_isError(r)) return fail(invalidFrame(zstdError(r)));
  // A positive result is the number of bytes the header still lacks.
  if (r > 0) return fail(invalidFrame(io::ErrUnexpectedEOF()));
  // Checked only when the 3-byte block header after the frame header lies inside the probe.
  if (h.frameType == ZSTD_frame && h.headerSize + 3 <= head.size()) {
    // The first block's header: its type 3 is reserved.
    std::uint8_t blockType = (head[h.headerSize] >> 1) & 3;
    if (blockType == 3) return fail(invalidFrame(Error::msg("zstd: reserved block type")));
  }
  if (h.frameType == ZSTD_skippableFrame || h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      h.frameContentSize != static_cast<unsigned long long>(outputBytes) || h.checksumFlag == 0 ||
      h.dictID != 0) {
    return fail("binary delta frame does not match its declared output");
  }
  // The header parsed, so the descriptor byte at offset kMagicBytes is present; only a frame
  // without Single_Segment is held to kMaxWindow.
  bool singleSegment = (head[kMagicBytes] & kSingleSegment) != 0;
  if (!singleSegment && h.windowSize > kMaxWindow) return fail(ErrDeltaUnavailable());
  return ok();
}

struct ZstdReader::State {
  io::Reader* compressed = nullptr;
  std::span<const std::uint8_t> dictionary;
  ZSTD_DCtx* dctx = nullptr;
  std::vector<std::uint8_t> in;
  ZSTD_inBuffer input{nullptr, 0, 0};
  bool inputEnded = false;
  // 0 once the current frame is complete (and before the first one).
  std::size_t frameRemaining = 0;
  bool inFrame = false;

  ~State() { ZSTD_freeDCtx(dctx); }

  Status startFrame() {
    // A prefix serves one frame only; each frame gets the base again.
    std::size_t r = ZSTD_DCtx_refPrefix(dctx, dictionary.data(), dictionary.size());
    if (ZSTD_isError(r)) return fail(zstdError(r));
    inFrame = true;
    return ok();
  }
};

ZstdReader::ZstdReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZstdReader::~ZstdReader() = default;

Result<std::unique_ptr<ZstdReader>> ZstdReader::open(io::Reader& compressed,
                                                     std::span<const std::uint8_t> dictionary) {
  auto s = std::make_unique<State>();
  s->compressed = &compressed;
  s->dictionary = dictionary;
  s->dctx = ZSTD_createDCtx();
  if (s->dctx == nullptr) return fail("zstd: allocation failed");
  std::size_t r = ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(r)) return fail(zstdError(r));
  s->in.resize(ZSTD_DStreamInSize());
  return std::unique_ptr<ZstdReader>(new ZstdReader(std::move(s)));
}

Result<std::size_t> ZstdReader::read(std::span<std::uint8_t> buf) {
  State& s = *s_;
  ZSTD_outBuffer out{buf.data(), buf.size(), 0};
  // Loops until some output appears, so a call returns 0 only for an empty buf or at the end of
  // input between frames.
  while (out.pos == 0 && !buf.empty()) {
    if (s.input.pos == s.input.size && !s.inputEnded) {
      std::size_t n = ZORV_TRY(s.compressed->read(s.in));
      if (n == 0) {
        s.inputEnded = true;
      } else {
        s.input = ZSTD_inBuffer{s.in.data(), n, 0};
      }
    }
    bool pending = s.input.pos < s.input.size;
    if (!s.inFrame) {
      // A clean end: the input ran out outside any frame.
      if (!pending) return std::size_t{0};
      ZORV_TRY(s.startFrame());
    }
    std::size_t r = ZSTD_decompressStream(s.dctx, &out, &s.input);
    if (ZSTD_isError(r)) return fail(zstdError(r));
    // A zero result means the frame is fully decoded and flushed, so the next input starts a new
    // frame.
    if (r == 0) {
      s.inFrame = false;
    } else if (s.inputEnded && out.pos == 0 && s.input.pos == s.input.size) {
      // The input ended inside a frame and nothing more can come out.
      return fail(io::ErrUnexpectedEOF());
    }
  }
  return out.pos;
}

}  // namespace zorv::presentation
