#pragma once

// Per-user application-data trees of the product's components, under the
// user's state directory.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::platform {

struct Paths {
  std::string Root;
  std::string Data;
  std::string Logs;
  std::string Cache;
  std::string Releases;
  std::string Backups;

  // Creates the six directories (mode 0700 requested, subject to the umask;
  // existing ones left as they are), then sets Root to exactly 0700.
  [[nodiscard]] Status Initialize() const;
};

// The tree of component ("Connector", "Runtime" or "Studio") under
// rootOverride when it is non-empty, else under $XDG_STATE_HOME or
// $HOME/.local/state. Trees on "/", on the home directory itself or on the
// shared temporary directory are refused. Nothing is created.
Result<Paths> UserPaths(std::string_view component, std::string_view rootOverride = {});

}  // namespace zorv::platform
