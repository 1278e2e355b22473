#pragma once

// The shared platform writer: replaces a file's content through a temporary
// file in the same directory. It syncs the file but not the directory.

#include <sys/types.h>

#include <string_view>

#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::platform {

// Writes content to path with exactly mode whatever the umask, creating the
// missing parent directories (mode 0700 requested). A failure leaves the
// previous file intact and no temporary file behind.
Status AtomicWrite(std::string_view path, std::string_view content, mode_t mode);

// Writes the value as JSON indented by two spaces plus a newline, mode 0600.
template <class T>
Status AtomicJSON(std::string_view path, const T& value) {
  std::string text = json::encode(value, true);
  text += '\n';
  return AtomicWrite(path, text, 0600);
}

}  // namespace zorv::platform
