#pragma once

// The Viewer close request: root writes it into the release root whenever
// the Runtime asks for the local display to close, and the Viewer, running as
// the desktop user, closes once the file's bytes change.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/instant_json.hpp"
#include "base/time/time.hpp"

namespace zorv::manager {

struct Config;
struct ViewerEnrollment;

struct viewerClose {
  json::Int formatVersion = 1;
  std::string projectId{};
  std::string profileId{};
  std::string requestId{};
  time::Instant requestedAt{};
};

constexpr auto jsonFields(json::Tag<viewerClose>) {
  using namespace json;
  using V = viewerClose;
  return record<V>("viewerClose", field("formatVersion", &V::formatVersion),
                   field("projectId", &V::projectId), field("profileId", &V::profileId),
                   field("requestId", &V::requestId), field("requestedAt", &V::requestedAt));
}

inline constexpr std::string_view kViewerCloseFile = "viewer-close.json";
// The Viewer's reader takes no more.
inline constexpr std::size_t kViewerCloseLimit = 16384;

// <releaseRoot>/viewer-close.json
std::string viewerClosePath(const Config& config);

// Replaces the close request with a new one for requestId, stamped with
// now(); readable by everyone, written only by root.
Status requestViewerClose(std::string_view requestId, const Config& config,
                          const std::function<time::Instant()>& now = {});

// The close request as read from the release root: its exact bytes, empty
// when there is no file. Anything but a trusted request of this device's
// identity is an error, so a foreign or damaged file never passes for
// "no request".
Result<std::string> readViewerClose(std::string_view mode, std::string_view projectId,
                                    std::string_view profileId, std::string_view releaseRoot);
Result<std::string> readViewerClose(const ViewerEnrollment& enrollment);

}  // namespace zorv::manager
