#pragma once

// Staging's branches for the Connector and the engineering tool, whose
// releases are installed application bundles in the release's
// "Application" directory rather than a lone executable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/installation/installation.hpp"
#include "core/updates/release.hpp"

namespace zorv::updates {

inline constexpr std::string_view kBundleDirectory = "Application";

// What the Connector's "check-installation" reports.
struct ConnectorProbe {
  std::string version{};
  installation::CompilerHostBinding compilerHost{};
  std::optional<bool> installedPayloadVerified{};
};

constexpr auto jsonFields(json::Tag<ConnectorProbe>) {
  using json::field;
  using P = ConnectorProbe;
  return json::record<P>("ConnectorProbe", field("version", &P::version),
                         field("compilerHost", &P::compilerHost),
                         field("installedPayloadVerified", &P::installedPayloadVerified));
}

// "zorv-" and the component, "zorv-studio-desktop" for the engineering
// tool, with ".exe" on a "windows-" platform.
std::string executableName(const Release& r);

// A release with a Connector or Studio contract: extracted into, and run
// from, the Application directory.
inline bool isBundle(const Release& r) { return r.connector.has_value() || r.studio.has_value(); }

// The bundle at dir is the one the signed contract describes.
Status verifyBundle(const std::string& dir, const Release& r);

// The self-test's arguments for a component other than the Manager.
std::vector<std::string> selfTestArguments(const Release& r);

// The Connector's report must name this release, a verified payload and
// the compiler Host beside the executable that the contract signs.
Status checkConnectorProbe(std::string_view output, const Release& r, const std::string& executable);

// A retained directory's binary.json must name the signed bundle launcher.
Status checkRetainedBundle(const binaryIdentity& identity, const Release& r);

// Flushes every file beneath dir and returns its directories, relative to
// base, for the flush of directories before the rename.
Result<std::vector<std::string>> flushFiles(const std::string& base, std::string_view dir);

}  // namespace zorv::updates
