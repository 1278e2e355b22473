#pragma once

// Text rules shared by the wire documents and the packages they carry
// (compiled presentations, original and recovery copies): the patterns that
// identifiers, digests, versions, feature names, platforms and targets must
// match, and the accepted forms of a UUID. Each is compiled on its first
// use, so that a command that never checks a text pays nothing for them.

#include <mutex>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zorv::wirepatterns {

// A regular expression compiled once, on first use; a text passes only when
// the expression matches all of it. The expression is not copied: it must
// outlive the pattern (every pattern is a namespace-scope literal).
class Pattern {
 public:
  constexpr explicit Pattern(std::string_view expression) : expression_(expression) {}
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  [[nodiscard]] bool matches(std::string_view text) const;
  // False only if the expression failed to compile (a programming fault).
  [[nodiscard]] bool compiled() const;

 private:
  const re2::RE2& expression() const;

  std::string_view expression_;
  mutable std::once_flag once_;
  // Owned; a plain pointer keeps the constructor a constant expression
  // while RE2 stays an incomplete type here.
  mutable re2::RE2* re_ = nullptr;
};

// Project, profile, release, build and key ids.
extern const Pattern identifierPattern;
// Every SHA-256 digest: lower-case hex only.
extern const Pattern sha256Pattern;
// Manager versions.
extern const Pattern versionPattern;
// Feature names.
extern const Pattern featurePattern;
// Platform names.
extern const Pattern platformPattern;
// Release targets.
extern const Pattern targetPattern;

// The four accepted UUID forms: 8-4-4-4-12 hex with hyphens, the same in
// braces, the same after "urn:uuid:" (prefix in any case), or 32 bare hex
// digits. Hex in either case; version and variant bits are not checked.
bool validUUID(std::string_view text);

}  // namespace zorv::wirepatterns
