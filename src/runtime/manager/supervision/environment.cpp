/*
 * Builds and checks the backend process environment. The settings must use names from a seven-name
 * list, name at most one database provider and carry a frame-origin policy that parses.
 * loadBackendEnvironment replaces the caller's settings wholesale with the JSON file under the
 * state root when that file exists, then validates them and binds host control. processEnvironment
 * puts fixed PATH, LANG, HOME and TMPDIR entries before the settings.
 */
#include "runtime/manager/supervision/environment.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text/paths.hpp"
#include "core/webframes/policy.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

constexpr std::string_view kSQLiteFile = "ZORV_GO_SQLITE_FILE";
constexpr std::string_view kDatabaseURL = "ZORV_GO_DATABASE_URL";

bool allowed(std::string_view name) {
  static constexpr std::array<std::string_view, 7> names = {
      "ZORV_GO_AUTH_SECRET",
      kSQLiteFile,
      kDatabaseURL,
      kHostControlEnableVariable,
      kSystemActionDirVariable,
      kNetworkControlDirVariable,
      kFrameOriginsVariable,
  };
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// A missing name reads as empty, so the checks below treat unset and empty alike.
std::string_view valueOf(const BackendEnvironment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string backendEnvironmentPath(const Config& config) {
  return text::join(config.stateRoot, "data/backend-environment.json");
}

Status validateBackendEnvironment(const BackendEnvironment& settings) {
  for (const auto& [name, value] : settings) {
    // Each value must fit kBackendSettingLimit and hold no NUL byte, and each name must be on the
    // list.
    if (!allowed(name) || value.size() > kBackendSettingLimit || value.find('\0') != std::string::npos) {
      return fail("unsupported backend environment setting");
    }
  }
  // Only both providers being non-empty fails; one set with the other empty or absent passes.
  if (!valueOf(settings, kSQLiteFile).empty() && !valueOf(settings, kDatabaseURL).empty()) {
    return fail("one backend database provider required");
  }
  // An unset policy reaches the parser as an empty string.
  if (!webframes::Parse(valueOf(settings, kFrameOriginsVariable))) {
    return fail("invalid backend frame origin policy");
  }
  return ok();
}

Result<BackendEnvironment> loadBackendEnvironment(const BackendEnvironment& settings, const Config& config) {
  BackendEnvironment env = settings;
  std::string path = backendEnvironmentPath(config);
  Result<std::string> data = readBoundedFile(path, kBackendEnvironmentReadLimit);
  if (data) {
    // The file is trust-checked only in production, and only after it has been read.
    if (config.production()) ZORV_TRY(checkTrustedPath(path, true));
    BackendEnvironment override;
    ZORV_TRY(strictJSON(*data, override));
    // The file replaces the passed settings entirely and does not merge with them.
    env = std::move(override);
  } else if (!data.error().isNotFound()) {
    return fail(data.error());
  }
  ZORV_TRY(validateBackendEnvironment(env));
  ZORV_TRY(bindHostControlEnvironment(env, config));
  return env;
}

std::vector<std::string> processEnvironment(const BackendEnvironment& settings,
                                            std::string_view runtimeDataRoot) {
  std::vector<std::string> entries = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
      "HOME=" + text::join(runtimeDataRoot, "home"),
      "TMPDIR=" + text::join(runtimeDataRoot, "cache"),
  };
  for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
  return entries;
}

Result<std::vector<std::string>> nativeProcessEnvironment(const Config&, const ProcessOptions& options) {
  if (!options.WindowsRendererSID.empty()) return fail("Windows desktop SID is not a Unix account override");
  // Without a socket directory the backend gets no native renderer variables.
  if (options.NativeSocketDirectory.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{
      "ZORV_GO_NATIVE_SOCKET_DIRECTORY=" + options.NativeSocketDirectory,
      fmt::format("ZORV_GO_NATIVE_RENDERER_UID={}", options.RendererUID),
      fmt::format("ZORV_GO_NATIVE_RENDERER_GID={}", options.RendererGID),
  };
}

}  // namespace zorv::manager
