#pragma once

// Binary delta objects: a changed object sent as one zstd frame compressed
// against an object the store already holds, used whole as a raw-content
// dictionary.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"

namespace zorv::io {
class Reader;
}

namespace zorv::presentation {

// "binary delta unavailable; transfer the full object". Recognise it with
// is(), through any wrapping; never by its text.
const Error& ErrDeltaUnavailable();

inline constexpr char kDeltaAlgorithm[] = "zstd-raw-dictionary-v1";
inline constexpr std::int64_t kMaxDeltaObjectBytes = 64LL << 20;
inline constexpr std::int64_t kMaxDeltaPatchBytes = 8LL << 20;

struct BinaryDelta {
  json::Int formatVersion = 0;
  std::string algorithm;
  std::string baseSha256;
  std::int64_t baseBytes = 0;
  std::string outputSha256;
  std::int64_t outputBytes = 0;
  std::string patchSha256;
  std::int64_t patchBytes = 0;

  // "invalid binary delta descriptor" for a malformed descriptor;
  // ErrDeltaUnavailable when well formed but beyond the delta limits.
  [[nodiscard]] Status Validate() const;

  bool operator==(const BinaryDelta&) const = default;
};

constexpr auto jsonFields(json::Tag<BinaryDelta>) {
  using json::field;
  using D = BinaryDelta;
  return json::record<D>("BinaryDelta", field("formatVersion", &D::formatVersion),
                         field("algorithm", &D::algorithm), field("baseSha256", &D::baseSha256),
                         field("baseBytes", &D::baseBytes), field("outputSha256", &D::outputSha256),
                         field("outputBytes", &D::outputBytes), field("patchSha256", &D::patchSha256),
                         field("patchBytes", &D::patchBytes));
}

struct Artifact;

// The base object's content, read whole (at most 64 MiB) through ctx and
// checked against the artifact's bytes and sha256.
Result<std::vector<std::uint8_t>> readDeltaDictionary(const Context& ctx, io::Reader& reader,
                                                      const Artifact& artifact);

// Opens a content-addressed input file in place, read-only and positioned at
// its start, after checking that it is a regular file of the artifact's size
// under plain directories. The caller hashes the content.
Result<fs::File> openPresentationAsset(std::string_view path, const Artifact& artifact);

}  // namespace zorv::presentation
