#pragma once

// The documents that travel between the device and the operator conversion
// tool while the original installation is handed over: the scope of a
// capture, the reference to its encrypted copy, the transfer metadata and
// the receipt of a saved copy. Digests and proofs are computed over their
// compact JSON by both sides, so the member order is binding.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::fs {
class File;
}  // namespace zorv::fs

namespace zorv::originalcopy {

struct Scope {
  std::string projectId;
  std::string profileId;
  std::string captureId;

  [[nodiscard]] Status Validate() const;

  bool operator==(const Scope&) const = default;
};

constexpr auto jsonFields(json::Tag<Scope>) {
  using json::field;
  return json::record<Scope>("Scope", field("projectId", &Scope::projectId),
                             field("profileId", &Scope::profileId), field("captureId", &Scope::captureId));
}

// The encrypted original copy.
struct Reference {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  // The legacy build.
  std::string buildId;
  std::string protocolVersion;
  std::int64_t bytes = 0;
  // SHA-256 of the encrypted file.
  std::string sha256;

  bool operator==(const Reference&) const = default;
};

constexpr auto jsonFields(json::Tag<Reference>) {
  using json::field;
  using R = Reference;
  return json::record<R>(
      "Reference", field("formatVersion", &R::formatVersion), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("id", &R::id), field("buildId", &R::buildId),
      field("protocolVersion", &R::protocolVersion), field("bytes", &R::bytes), field("sha256", &R::sha256));
}

// The transfer.
struct Metadata {
  json::Int formatVersion = 0;
  // Written inline.
  Scope scope;
  Reference reference;
  // Key id to PEM public key text.
  std::map<std::string, std::string> trustedKeys;
  // 32 bytes in hex, chosen by the issuer: the key of the saved-copy proof.
  std::string challenge;

  [[nodiscard]] Status Validate(const Scope& expected) const;

  bool operator==(const Metadata&) const = default;
};

constexpr auto jsonFields(json::Tag<Metadata>) {
  using json::field;
  using M = Metadata;
  return json::record<M>("Metadata", field("formatVersion", &M::formatVersion), json::embed(&M::scope),
                         field("reference", &M::reference), field("trustedKeys", &M::trustedKeys),
                         field("challenge", &M::challenge));
}

// A saved copy confirmed.
struct Receipt {
  Metadata metadata;
  // The saved-copy proof.
  std::string proof;

  [[nodiscard]] Status Validate(const Scope& expected) const;

  bool operator==(const Receipt&) const = default;
};

constexpr auto jsonFields(json::Tag<Receipt>) {
  using json::field;
  return json::record<Receipt>("Receipt", field("metadata", &Receipt::metadata),
                               field("proof", &Receipt::proof));
}

// SHA-256 of the metadata's compact JSON, as 64 hex, once the metadata is
// valid for its own scope.
Result<std::string> TransferDigest(const Metadata& metadata);

// The receipt the private copy at `path` yields: its size and SHA-256 are
// the reference's, and the proof is the saved-copy proof over its bytes. The
// file is read once, and never written.
Result<Receipt> VerifyFile(const Context& ctx, std::string_view path, const Metadata& metadata);

// The private copy at `path` opened as VerifyFile opens it: a regular file
// of 1 byte to 33 GiB, opened without following a link, the very file
// looked at, owner-only and owned by the effective user. A caller that
// opens the copy itself can then judge the open file before it is read.
Result<fs::File> OpenCopyFile(std::string_view path);

// VerifyFile of a copy that OpenCopyFile opened, read from its start.
Result<Receipt> VerifyOpenedFile(const Context& ctx, const fs::File& file, const Metadata& metadata);

namespace detail {
// Test seams of VerifyFile; empty members do nothing.
struct VerifyFileSeams {
  // Between the look at the path and its opening.
  std::function<void()> beforeOpen{};
  // Once the size was compared, before the first read.
  std::function<void()> afterSizeCheck{};
  // After each read of the file, with the number of bytes asked for.
  std::function<void(std::size_t)> afterRead{};
};
void setVerifyFileSeams(VerifyFileSeams seams);
}  // namespace detail

}  // namespace zorv::originalcopy
