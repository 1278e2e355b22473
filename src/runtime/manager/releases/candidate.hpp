#pragma once

// The initial candidate receipt: the preflight outside the Manager checks
// the release that is to take over a converted legacy installation and
// leaves <stateRoot>/data/initial-candidate-<request id>.json, binding the
// check to one migration request, one device and one signed release. The
// Manager only reads it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

struct Config;
struct Release;

struct candidateCheckReceipt {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string reportSha256;
  std::string checkedAt;
  // The checked candidate can read back the original installation.
  bool originalReadback = false;
};

constexpr auto jsonFields(json::Tag<candidateCheckReceipt>) {
  using namespace json;
  using R = candidateCheckReceipt;
  return record<R>("candidateCheckReceipt", field("formatVersion", &R::formatVersion),
                   field("projectId", &R::projectId), field("profileId", &R::profileId),
                   field("requestId", &R::requestId), field("releaseName", &R::releaseName),
                   field("buildId", &R::buildId), field("manifestSha256", &R::manifestSha256),
                   field("reportSha256", &R::reportSha256), field("checkedAt", &R::checkedAt),
                   field("originalReadback", &R::originalReadback, omitEmpty));
}

// The receipt for the request id (any accepted UUID form, used in the file
// name as given), or none when no receipt exists for it.
Result<std::optional<candidateCheckReceipt>> loadCandidateReceipt(std::string_view requestId,
                                                                  const Config& config);

// In production, a receipt for the request must name exactly this release;
// elsewhere nothing is read.
Status requireCandidateReceipt(std::string_view requestId, const Config& config, const Release& release);

// Collects a child check's output, at most 1,048,576 bytes not yet read; a
// write that would pass the bound keeps nothing of itself. Reading frees the
// room of what it took. Writes and reads may come from different threads.
class candidateOutput final : public io::Writer, public io::Reader {
 public:
  static constexpr std::size_t kLimit = 1048576;

  // The count taken: all of data, or 0 with "candidate check output exceeds
  // limit".
  Result<std::size_t> Write(std::span<const std::uint8_t> data);
  Status write(std::span<const std::uint8_t> data) override;
  // Takes held bytes from the front; 0 when nothing is held.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  // The held, unread bytes.
  [[nodiscard]] std::string Bytes() const;
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] std::size_t Cap() const;
  // Room before the storage must grow.
  [[nodiscard]] std::size_t Available() const;
  // Makes room for n more bytes without growing again; never past the bound.
  void Grow(std::size_t n);

 private:
  void compactLocked();

  mutable std::mutex mu_;
  std::vector<std::uint8_t> buf_;
  // Bytes before this offset were read.
  std::size_t off_ = 0;
};

}  // namespace zorv::manager
