#pragma once

// Retirement of the backend an abnormal end left recorded: the proof that its
// process no longer exists anywhere on the host, and the safety backup of its
// ownership record. Nothing here signals, kills or waits for a process; a
// process that still exists stops the recovery.

#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// Creates path exclusively with mode 0600, writes all bytes, and makes the
// file and its directory entry durable.
Status writeAbnormalBackup(std::string_view path, std::string_view bytes);

}  // namespace zorv::manager
