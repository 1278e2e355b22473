/*
 * Works out where a component's per-user application-data tree lives, then creates it. The root
 * comes from an override, else from $XDG_STATE_HOME, else from $HOME/.local/state. UserPaths only
 * builds and checks the paths. Paths::Initialize, called on its result, creates the directories.
 */
#include "core/platform/application.hpp"

#include <cstdlib>

#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"

namespace zorv::platform {

namespace {

// An unset variable and an empty one both give an empty view, and callers treat them the same.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view{} : std::string_view(v);
}

Result<std::string> homeDir() {
  std::string_view home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return std::string(home);
}

// A relative path is joined to the working directory at the time of the call. For example,
// "rel/dir" under /w becomes "/w/rel/dir". An absolute path is only cleaned, so "/srv//studio/"
// becomes "/srv/studio".
Result<std::string> absolute(std::string_view path) {
  if (text::isAbs(path)) return text::clean(path);
  std::string cwd = ZORV_TRY(fs::getcwd());
  return text::join(cwd, path);
}

// The match is exact and case-sensitive, so "runtime" and "Runtime " are refused.
Result<std::string> componentDirName(std::string_view component) {
  if (component == "Connector") return std::string("zorv-connector");
  if (component == "Runtime") return std::string("zorv-runtime");
  if (component == "Studio") return std::string("zorv-studio");
  return fail("invalid component");
}

}  // namespace

Result<Paths> UserPaths(std::string_view component, std::string_view rootOverride) {
  // The component is checked first, so a bad name fails even when an override is given.
  std::string dirName = ZORV_TRY(componentDirName(component));
  std::string root(rootOverride);
  if (root.empty()) {
    std::string base(env("XDG_STATE_HOME"));
    // $HOME is needed here only when both the override and $XDG_STATE_HOME are empty.
    if (base.empty()) base = text::join(ZORV_TRY(homeDir()), ".local/state");
    root = text::join(base, dirName);
  }
  root = ZORV_TRY(absolute(root));

  // The directory of a path equals the path only at "/"; "/.." cleans to "/" and is caught here
  // too.
  if (text::dir(root) == root) return fail("filesystem root is not an application data directory");
  // A missing $HOME skips this check instead of failing, so an override still works without one.
  if (auto home = homeDir()) {
    // Compared in the same absolute, cleaned form as the root, so "/home/u/"
    // is the home directory too.
    if (auto absHome = absolute(*home); absHome && *absHome == root) {
      return fail("home itself is not an application data directory");
    }
  }
  std::string_view tmp = env("TMPDIR");
  // Only an exact match is refused, so "/tmp/runtime" is allowed. When TMPDIR is set, "/tmp"
  // itself is allowed.
  if (root == (tmp.empty() ? std::string_view("/tmp") : tmp)) {
    return fail("shared temporary root is not an application data directory");
  }
  return Paths{.Root = root,
               .Data = text::join(root, "data"),
               .Logs = text::join(root, "logs"),
               .Cache = text::join(root, "cache"),
               .Releases = text::join(root, "releases"),
               .Backups = text::join(root, "backups")};
}

Status Paths::Initialize() const {
  // exactMode false leaves any existing directory's mode as it is; only Root is set afterwards.
  const fs::NewDirectory how{.mode = 0700, .exactMode = false, .owner = std::nullopt};
  fs::File root = ZORV_TRY(fs::makeDirectories(Root, how));
  // The subdirectories are made by path. Only the root's handle is kept, for the chmod below.
  for (const std::string* dir : {&Data, &Logs, &Cache, &Releases, &Backups}) {
    ZORV_TRY(fs::makeDirectories(*dir, how));
  }
  // Through the handle of the directory that was made or found, never
  // through a link put in its place since.
  return root.chmod(0700);
}

}  // namespace zorv::platform
