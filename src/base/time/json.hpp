#pragma once

// Instants as JSON members: RFC 3339 text with nanoseconds, trailing zeros of
// the fraction dropped; the zero instant reads and writes as
// "0001-01-01T00:00:00Z". A member left unset stays the zero instant.

#include "base/json/record.hpp"
#include "base/time/time.hpp"

namespace zorv::json {

template <>
struct Codec<time::Instant> {
  static constexpr std::string_view typeName = "time.Time";
  static void write(Writer& w, const time::Instant& t) { w.string(time::formatRfc3339(t)); }
  static Status read(TokenKind kind, std::string_view text, time::Instant& out) {
    if (kind != TokenKind::string) return fail(ErrWrongKind());
    out = ZORV_TRY(time::parseRfc3339(text));
    return ok();
  }
  static bool isEmpty(const time::Instant& t) { return t.isZero(); }
};

}  // namespace zorv::json
