#pragma once

// Instants as JSON members: RFC 3339 text with up to nine fraction digits in
// the instant's own offset. The zero instant is a value like any other and
// is written out ("0001-01-01T00:00:00Z"), never left out as empty.

#include <string_view>

#include "base/json/record.hpp"
#include "base/time/time.hpp"

namespace zorv::json {

template <>
struct Codec<time::Instant> {
  static constexpr std::string_view typeName = "time.Time";
  static void write(Writer& w, const time::Instant& v) { w.string(time::formatRfc3339(v)); }
  static Status read(TokenKind kind, std::string_view text, time::Instant& out) {
    if (kind != TokenKind::string) return fail(ErrWrongKind());
    out = ZORV_TRY(time::parseRfc3339(text));
    return ok();
  }
};

}  // namespace zorv::json
