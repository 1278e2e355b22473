#pragma once

// Text rules shared by the wire documents and the packages they carry
// (compiled presentations, original and recovery copies): the patterns that
// identifiers, digests, versions, feature names, platforms and targets must
// match, and the accepted forms of a UUID. Compiled once, at load time.

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zorv::wirepatterns {

// A regular expression compiled once; a text passes only when the
// expression matches all of it.
class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  [[nodiscard]] bool matches(std::string_view text) const;
  // False only if the expression failed to compile (a programming fault).
  [[nodiscard]] bool compiled() const;

 private:
  std::unique_ptr<re2::RE2> re_;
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
