#pragma once

// Link resolution done by hand, one path element at a time, so that a
// failure names the element and the call that failed ("lstat /usr/bin/x: no
// such file or directory"); realpath(3) reports only the error number.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::fs {

// The absolute path with every symbolic link along it replaced by its
// target, "." and ".." resolved; the final element must exist. More than 255
// links fail with "too many links". A relative path fails with "absolute path
// required: <path>".
Result<std::string> resolveLinks(std::string_view path);

}  // namespace zorv::fs
