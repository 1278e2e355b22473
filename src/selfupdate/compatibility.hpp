#pragma once

// Update metadata: one release file of a product update and the hosts it may
// run on, and the check of such a record against the host at hand. Plain
// records and pure functions; nothing is logged or stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::selfupdate {

// Every failure of Compatibility::Check wraps this error, so that a caller can
// tell an incompatible release from any other refusal.
const Error& ErrIncompatible();                   // "update release is incompatible with this host"
const Error& ErrCompatibilityMetadataRequired();  // "update compatibility metadata is required"

// What a host offers. Built in memory only.
struct HostCapabilities {
  std::string os{};
  std::string arch{};
  std::string variant{};
  std::string libcFamily{};
  std::string libcVersion{};
  std::string osVersion{};
  json::Int updateGuardProtocol = 0;

  bool operator==(const HostCapabilities&) const = default;
};

constexpr auto jsonFields(json::Tag<HostCapabilities>) {
  using json::field;
  using json::omitEmpty;
  using H = HostCapabilities;
  return json::record<H>(
      "HostCapabilities", field("os", &H::os), field("arch", &H::arch),
      field("variant", &H::variant, omitEmpty), field("libcFamily", &H::libcFamily, omitEmpty),
      field("libcVersion", &H::libcVersion, omitEmpty), field("osVersion", &H::osVersion, omitEmpty),
      field("updateGuardProtocol", &H::updateGuardProtocol, omitEmpty));
}

// The C library family and its least version; both are required when the
// requirement is present.
struct LibcRequirement {
  std::string family{};
  std::string version{};

  bool operator==(const LibcRequirement&) const = default;
};

constexpr auto jsonFields(json::Tag<LibcRequirement>) {
  using json::field;
  using L = LibcRequirement;
  return json::record<L>("LibcRequirement", field("family", &L::family), field("version", &L::version));
}

// The hosts a release file may run on. An empty text means "any".
struct Compatibility {
  json::Int schema = 0;
  std::string os{};
  std::string arch{};
  std::string variant{};
  std::optional<LibcRequirement> libc{};
  std::string minimumOsVersion{};
  json::Int updateGuardProtocol = 0;
  // Carried with the record; the check does not consult it.
  std::vector<std::string> features{};

  bool operator==(const Compatibility&) const = default;

  // The first rule the host fails, as an error wrapping ErrIncompatible().
  [[nodiscard]] Status Check(const HostCapabilities& host) const;
};

constexpr auto jsonFields(json::Tag<Compatibility>) {
  using json::field;
  using json::omitEmpty;
  using C = Compatibility;
  return json::record<C>("Compatibility", field("schema", &C::schema), field("os", &C::os, omitEmpty),
                         field("arch", &C::arch, omitEmpty), field("variant", &C::variant, omitEmpty),
                         field("libc", &C::libc, omitEmpty),
                         field("minimumOsVersion", &C::minimumOsVersion, omitEmpty),
                         field("updateGuardProtocol", &C::updateGuardProtocol, omitEmpty),
                         field("features", &C::features, omitEmpty));
}

// How a release's compatibility record is judged. In memory only.
struct CompatibilityPolicy {
  HostCapabilities host;
  // A release without a compatibility record is refused.
  bool requireMetadata = false;
};

// One release file of a product update.
struct Info {
  std::string version{};
  // The file's path in its feed; carried, never consulted here.
  std::string path{};
  json::Bytes sha256{};
  json::Bytes signature{};
  std::int64_t size = 0;
  // RFC 3339 text as written; carried, never consulted here. Readers that
  // need the instant take it with time::parseRfc3339.
  std::string modTime{};
  std::optional<Compatibility> compatibility{};

  bool operator==(const Info&) const = default;

  // No policy passes everything; a record present is checked against the
  // policy's host; a record missing fails only a policy that requires one.
  [[nodiscard]] Status CheckCompatibility(const CompatibilityPolicy* policy) const;
};

constexpr auto jsonFields(json::Tag<Info>) {
  using json::field;
  using I = Info;
  return json::record<I>("Info", field("version", &I::version), field("path", &I::path),
                         field("sha256", &I::sha256), field("signature", &I::signature),
                         field("size", &I::size), field("modTime", &I::modTime),
                         field("compatibility", &I::compatibility, json::omitEmpty));
}

// Whether `actual` satisfies `required`, both trimmed and lowered code point
// by code point; an empty requirement is always satisfied.
bool sameOptionalValue(std::string_view required, std::string_view actual);

// Compares the runs of decimal digits of two versions position by position
// (every other byte only separates them, a missing run counts as 0, a run too
// large for int64 as its largest value): -1, 0 or 1.
int compareNumericVersion(std::string_view a, std::string_view b);

}  // namespace zorv::selfupdate
