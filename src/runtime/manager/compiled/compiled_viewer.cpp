#include "runtime/manager/compiled/compiled_viewer.hpp"

#include "base/process/process.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"

namespace zorv::manager {

namespace {
constexpr std::size_t kPointerLimit = 65536;
}  // namespace

Result<std::string> viewerSelectionBytes(std::string_view releaseRoot) {
  std::string selection = ZORV_TRY(readBoundedFile(text::join(releaseRoot, "current.json"), kPointerLimit));
  selection.push_back('\0');
  auto presentation = readBoundedFile(text::join(releaseRoot, "presentation-current.json"), kPointerLimit);
  if (presentation) {
    selection += *presentation;
  } else if (!presentation.error().isNotFound()) {
    return fail(presentation.error());
  }
  return selection;
}

Result<process::Command> compiledRendererCommand(std::string_view /*stateDirectory*/,
                                                 const ViewerEnrollment& /*enrollment*/,
                                                 const Release& /*release*/) {
  return fail("compiled release validation unavailable");
}

}  // namespace zorv::manager
