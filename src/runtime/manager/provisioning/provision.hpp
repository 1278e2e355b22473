#pragma once

// Host provisioning's primitives.

#include <sys/types.h>

#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// A private directory of an account: a missing one is created with mode
// 0700 and given to uid and gid; an existing one is never changed. Either
// way it must then be a real directory owned by uid with no group or other
// permission bits.
Status userDirectory(std::string_view path, uid_t uid, gid_t gid);

}  // namespace zorv::manager
