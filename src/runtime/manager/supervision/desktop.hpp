#pragma once

// The desktop session's autostart entry that starts the Viewer at login.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// The entry text running `<executable> view` for this enrollment and state
// directory. Never development mode; equal inputs give identical bytes.
Result<std::string> DesktopEntry(std::string_view executable, std::string_view enrollment,
                                 std::string_view state);

}  // namespace zorv::manager
