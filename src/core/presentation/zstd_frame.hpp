#pragma once

// The zstd side of binary deltas: the frame header check made before any
// decoding, and a streaming decoder over a raw-content dictionary.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::presentation {

// At most this many leading bytes of a patch are examined before decoding.
inline constexpr std::size_t kFrameHeaderProbe = 17;

// Checks the header of a patch frame, given its first bytes, against the
// declared output size: "invalid binary delta frame: %w", "binary delta
// frame does not match its declared output", or ErrDeltaUnavailable for a
// window above 64 MiB without Single_Segment.
Status checkDeltaFrame(std::span<const std::uint8_t> head, std::int64_t outputBytes);

// Decodes the frames that `compressed` yields with `dictionary` as raw
// content (id 0), a window of at most 64 MiB and the content checksum
// verified. The dictionary must outlive the reader.
class ZstdReader final : public io::Reader {
 public:
  static Result<std::unique_ptr<ZstdReader>> open(io::Reader& compressed,
                                                  std::span<const std::uint8_t> dictionary);
  ~ZstdReader() override;
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  struct State;

 private:
  explicit ZstdReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zorv::presentation
