#include "runtime/manager/releases/payload.hpp"

#include <array>

#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/releases/project_features.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kMaxPayloadName = 240;

constexpr std::array<std::string_view, 4> kTopDirectories = {"bin", "lib", "web", "licenses"};

// Sources, scripts and project files belong to the build, never to what runs.
constexpr std::array<std::string_view, 16> kForbiddenSuffixes = {
    ".vue", ".ts", ".tsx", ".go",  ".c",   ".h",   ".rs",         ".map",
    ".py",  ".sh", ".ps1", ".bat", ".mjs", ".cjs", ".zorvstudio", ".zorvproject"};

constexpr std::array<std::string_view, 3> kForbiddenNames = {"project.json", "toolchain.lock",
                                                             "runtime-inventory.json"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view item : list) {
    if (item == s) return true;
  }
  return false;
}

}  // namespace

bool validPayloadName(std::string_view name) {
  if (name == "build-report.json") return true;
  if (name.size() > kMaxPayloadName) return false;
  // Each element must be an identifier, which already keeps out "/" at
  // either end, empty, "." and ".." elements and the backslash.
  std::vector<std::string_view> elements;
  for (std::size_t at = 0;;) {
    std::size_t slash = name.find('/', at);
    std::string_view element = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!wirepatterns::identifierPattern.matches(element)) return false;
    elements.push_back(element);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (elements.size() < 2 || !among(kTopDirectories, elements.front())) return false;
  std::string_view last = elements.back();
  for (std::string_view suffix : kForbiddenSuffixes) {
    if (last.ends_with(suffix)) return false;
  }
  return !among(kForbiddenNames, last);
}

Status validateReportInitialization(const BuildReport& report, const Manifest& manifest) {
  if (!report.initialization) return ok();
  ZORV_TRY(report.initialization->Validate());
  return requireProjectFeatures({"runtime-initialization-v1"}, manifest.RuntimeFeatures());
}

}  // namespace zorv::manager
