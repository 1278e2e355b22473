#pragma once

// The Linux side of the native compatibility step: the Viewer that must run
// from the verified Manager executable, found on the process table, and the
// canonical command line it must have been started with.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::manager {

class processObserver;

inline constexpr std::string_view kNativeViewerPolicy = "/etc/zorv-runtime-manager/viewer.json";

// Whether the NUL-separated command line is "<program> view" and the two
// flag pairs of the Viewer's policy and state directory, in either order.
bool nativeViewerArguments(std::string_view cmdline, std::string_view stateDirectory);

// What the scan works on. The seams stay empty in production.
struct NativeViewerScan {
  std::string procRoot = "/proc";
  uid_t rendererUid = 0;
  std::string stateDirectory{};
  std::string expectedSha256{};
  std::function<Result<std::unique_ptr<processObserver>>(pid_t)> observe{};
  // Runs between the two examinations of a process.
  std::function<void(pid_t)> betweenExaminations{};
  std::function<Result<fs::File>(const std::string& path)> openCommandLine{};
};

// Passes when at least one Viewer of the renderer account runs from an
// executable of the expected digest and no Viewer of that account fails a
// check.
Status scanNativeViewers(const Context& ctx, const NativeViewerScan& scan);

}  // namespace zorv::manager
