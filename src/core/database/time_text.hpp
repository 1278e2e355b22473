#pragma once

// Points in time as the engines deliver them in text: SQLite keeps whatever
// text the writer chose in a column declared DATE, DATETIME or TIMESTAMP;
// MySQL sends its own DATE and DATETIME forms (read under session time zone
// +00:00). The row readers turn such texts into instants, so that exports and
// digests see one kind for one value.

#include <optional>
#include <string_view>

#include "base/time/time.hpp"

namespace zorv::database {

// A column declared DATE, DATETIME or TIMESTAMP, in any letter case.
bool sqliteTimeColumn(std::string_view declaredType);

// The forms tried, in order: a clock-reading text ("2006-01-02 15:04:05.5
// -0700 MST m=+0.1", the " m=" part optional); then, after one final "Z" is
// dropped, date and time with an offset +hh:mm, the same without offset
// (UTC), date and hours:minutes, the date alone. The separator may be a
// space or "T", the hour one or two digits, the fraction after "." or ","
// (digits past the ninth dropped). An impossible date or time matches no
// form.
std::optional<time::Instant> sqliteTimeText(std::string_view text);

// "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss[.f]", UTC; the all-zero date is the
// zero instant.
std::optional<time::Instant> mysqlTimeText(std::string_view text);

}  // namespace zorv::database
