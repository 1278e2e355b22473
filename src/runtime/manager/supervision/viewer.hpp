#pragma once

// The Viewer enrollment: the public, root-protected part of the device
// enrollment that the desktop Viewer needs. The Viewer runs as the desktop
// user and trusts nothing that user could change, so this file, the close
// request and the Viewer's own state directory are checked here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

struct Config;
struct PrivateSettings;
struct ProcessOptions;

struct ViewerWindowsAccounts {
  std::string backendSid;
  std::string rendererSid;
  friend bool operator==(const ViewerWindowsAccounts&, const ViewerWindowsAccounts&) = default;
};

constexpr auto jsonFields(json::Tag<ViewerWindowsAccounts>) {
  using namespace json;
  using W = ViewerWindowsAccounts;
  return record<W>("ViewerWindowsAccounts", field("backendSid", &W::backendSid),
                   field("rendererSid", &W::rendererSid));
}

struct ViewerEnrollment {
  json::Int formatVersion = 0;
  std::string mode;
  std::string platform;
  std::string projectId;
  std::string profileId;
  std::string releaseRoot;
  // Absent and empty stay apart, as in the enrollment they are copied from.
  std::optional<std::map<std::string, std::string>> trustedKeys;
  std::optional<std::vector<std::string>> backendProtocols;
  std::optional<std::vector<json::Int>> nativeProtocols;
  std::uint32_t backendUid = 0;
  std::uint32_t rendererUid = 0;
  std::string nativeSocketDirectory;
  std::string webUrl;
  std::optional<ViewerWindowsAccounts> windows;

  [[nodiscard]] bool production() const { return mode == "production"; }
  friend bool operator==(const ViewerEnrollment&, const ViewerEnrollment&) = default;
};

constexpr auto jsonFields(json::Tag<ViewerEnrollment>) {
  using namespace json;
  using V = ViewerEnrollment;
  return record<V>("ViewerEnrollment", field("formatVersion", &V::formatVersion), field("mode", &V::mode),
                   field("platform", &V::platform), field("projectId", &V::projectId),
                   field("profileId", &V::profileId), field("releaseRoot", &V::releaseRoot),
                   field("trustedKeys", &V::trustedKeys), field("backendProtocols", &V::backendProtocols),
                   field("nativeProtocols", &V::nativeProtocols), field("backendUid", &V::backendUid),
                   field("rendererUid", &V::rendererUid),
                   field("nativeSocketDirectory", &V::nativeSocketDirectory), field("webUrl", &V::webUrl),
                   field("windows", &V::windows, omitEmpty));
}

inline constexpr std::size_t kViewerEnrollmentLimit = 1048576;

// The document the enrollment and the backend options give; the options are
// first validated as the backend supervisor would take them.
Result<ViewerEnrollment> NewViewerEnrollment(const Config& config, const ProcessOptions& options);

// The document of the current enrollment and private settings. A Windows
// renderer account is refused from either source.
Result<ViewerEnrollment> viewerEnrollmentFromSettings(std::string_view windowsRendererSid,
                                                      const Config& config, const PrivateSettings& settings);

// Reads and checks the enrollment for a Viewer run; `development` must match
// the document's mode.
Result<ViewerEnrollment> loadViewer(std::string_view path, bool development);

// Only the enrolled desktop user, never root, may run a Viewer for it.
Status validateViewerIdentity(const ViewerEnrollment& enrollment);

// The trust rule of the files the Viewer reads from root: in production the
// whole path is root-protected; in development only the file itself must be
// safe from other accounts.
Status trustedViewerFile(std::string_view path, bool production);

// The trust check the Viewer hands to the release and pointer readers.
Status viewerTrustPath(std::string_view path, bool production);

// Creates the Viewer's state directory where missing and checks that it is
// the effective user's alone.
Status privateViewerState(std::string_view path);

}  // namespace zorv::manager
