#pragma once

#include <string>
#include <string_view>

namespace zorv::text {

// A double-quoted form of a value for a diagnostic line, as Go's %q writes
// it: quotes, backslashes and control characters escaped, invalid UTF-8 as
// \xNN, so the value can never break the line or document it stands in.
std::string quote(std::string_view s);

}  // namespace zorv::text
