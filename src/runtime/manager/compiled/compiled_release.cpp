#include "runtime/manager/compiled/compiled_release.hpp"

#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

namespace {
constexpr int kCompiledFormat = 5;
}

std::string compiledPayloadRoot(const Config& config, const Release& release) {
  std::string dir = text::join(config.releaseRoot, release.name);
  if (release.manifest.formatVersion == kCompiledFormat) return text::join(dir, "payload");
  return dir;
}

}  // namespace zorv::manager

namespace zorv::manager {

Result<Release> validateCompiledReleaseForPurpose(const Context&, const CompiledReleaseCheck&) {
  return fail("compiled release validation unavailable");
}

}  // namespace zorv::manager
