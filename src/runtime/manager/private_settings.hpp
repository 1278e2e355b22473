#pragma once

// The reader of the owner-only private settings.

#include <string_view>

#include "base/error.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// Reads the owner-only private settings. No field is validated here.
Result<PrivateSettings> ReadPrivateSettings(std::string_view path);

}  // namespace zorv::manager
