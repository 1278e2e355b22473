/*
 * Decides whether a release file's compatibility record fits a host. Info::CheckCompatibility
 * chooses the path: no policy passes, a present record is checked, and a missing record fails only
 * under requireMetadata. Compatibility::Check tests schema, OS, architecture, variant, libc,
 * minimum OS version and guard protocol in that order, and returns the first failure. Each failure
 * goes through incompatible(), so its text starts with ErrIncompatible's and its cause is that
 * sentinel. Text fields compare with sameOptionalValue and versions with compareNumericVersion.
 */
#include "selfupdate/compatibility.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"

namespace zorv::selfupdate {
namespace {

Error incompatible(std::string_view detail) {
  return Error::withCause(fmt::format("{}: {}", ErrIncompatible().text(), detail), ErrIncompatible());
}

bool blank(std::string_view s) { return text::trimSpace(s).empty(); }

// Collects each maximal run of ASCII digits, so "2.31-r4" gives [2, 31, 4]. A run that would pass
// the int64 maximum is clamped to it and stays clamped for its remaining digits.
std::vector<std::int64_t> numericRuns(std::string_view s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> runs;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    std::int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      const int digit = s[i] - '0';
      v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
    }
    runs.push_back(v);
  }
  return runs;
}

Status checkLibc(const LibcRequirement& libc, const HostCapabilities& host) {
  // Blank parts of a present requirement fail, even though a blank text elsewhere means "any".
  if (blank(libc.family) || blank(libc.version)) return fail(incompatible("incomplete libc requirement"));
  if (!sameOptionalValue(libc.family, host.libcFamily)) {
    return fail(incompatible(fmt::format("libc family {} is required", text::quote(libc.family))));
  }
  // A host with no libc version cannot meet a version requirement. Otherwise any host at or above
  // the requirement passes.
  if (blank(host.libcVersion) || compareNumericVersion(host.libcVersion, libc.version) < 0) {
    return fail(incompatible(fmt::format("{} {} or newer is required", libc.family, libc.version)));
  }
  return ok();
}

}  // namespace

const Error& ErrIncompatible() {
  static const Error err = Error::sentinel("update release is incompatible with this host");
  return err;
}

const Error& ErrCompatibilityMetadataRequired() {
  static const Error err = Error::sentinel("update compatibility metadata is required");
  return err;
}

Status Compatibility::Check(const HostCapabilities& host) const {
  // Only schema 1 is understood; a record that omits schema keeps 0 and is refused.
  if (schema != 1) return fail(incompatible(fmt::format("unsupported compatibility schema {}", schema)));
  if (!sameOptionalValue(os, host.os)) {
    return fail(incompatible(fmt::format("operating system {} is required", text::quote(os))));
  }
  if (!sameOptionalValue(arch, host.arch)) {
    return fail(incompatible(fmt::format("architecture {} is required", text::quote(arch))));
  }
  if (!sameOptionalValue(variant, host.variant)) {
    return fail(incompatible(fmt::format("variant {} is required", text::quote(variant))));
  }
  if (libc) ZORV_TRY(checkLibc(*libc, host));
  // Not trimmed: a minimum of white space alone still asks the host for a
  // version of its own.
  if (!minimumOsVersion.empty() &&
      (host.osVersion.empty() || compareNumericVersion(host.osVersion, minimumOsVersion) < 0)) {
    return fail(
        incompatible(fmt::format("operating system version {} or newer is required", minimumOsVersion)));
  }
  // Plain integer comparison: a requirement of 0 is met by any host value of 0 or more.
  if (host.updateGuardProtocol < updateGuardProtocol) {
    return fail(incompatible(fmt::format("update guard protocol {} is required", updateGuardProtocol)));
  }
  return ok();
}

Status Info::CheckCompatibility(const CompatibilityPolicy* policy) const {
  if (policy == nullptr) return ok();
  if (compatibility) return compatibility->Check(policy->host);
  if (policy->requireMetadata) return fail(ErrCompatibilityMetadataRequired());
  return ok();
}

bool sameOptionalValue(std::string_view required, std::string_view actual) {
  // Trimming and lowering make " GNU " match "gnu"; a requirement that trims to empty matches any
  // host value.
  const std::string want = text::simpleLower(text::trimSpace(required));
  if (want.empty()) return true;
  return want == text::simpleLower(text::trimSpace(actual));
}

int compareNumericVersion(std::string_view a, std::string_view b) {
  const std::vector<std::int64_t> x = numericRuns(a);
  const std::vector<std::int64_t> y = numericRuns(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0", and runs compare as numbers,
  // so "1.10" is above "1.9".
  for (std::size_t i = 0; i < x.size() || i < y.size(); ++i) {
    const std::int64_t p = i < x.size() ? x[i] : 0;
    const std::int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace zorv::selfupdate
