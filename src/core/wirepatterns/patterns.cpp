#include "core/wirepatterns/patterns.hpp"

#include <re2/re2.h>

#include "base/encoding/encoding.hpp"

namespace zorv::wirepatterns {
namespace {

// The patterns are ASCII-only: read every byte as one character so that a
// non-ASCII or invalid UTF-8 byte can never satisfy a character class.
RE2::Options latin1Options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

Pattern::~Pattern() { delete re_; }

const re2::RE2& Pattern::expression() const {
  std::call_once(once_, [this] {
    re_ = new re2::RE2(re2::StringPiece(expression_.data(), expression_.size()), latin1Options());
  });
  return *re_;
}

bool Pattern::matches(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), expression());
}

bool Pattern::compiled() const { return expression().ok(); }

const Pattern identifierPattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$");
const Pattern sha256Pattern("^[a-f0-9]{64}$");
const Pattern versionPattern(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
const Pattern featurePattern("^[a-z][a-z0-9-]{0,79}$");
const Pattern platformPattern("^(linux-(amd64|arm64|arm)|windows-(amd64|arm64))$");
const Pattern targetPattern("^(web|native|both)-(linux-(amd64|arm64|arm)|windows-(amd64|arm64))$");

bool validUUID(std::string_view text) { return encoding::isUuidText(text); }

}  // namespace zorv::wirepatterns
