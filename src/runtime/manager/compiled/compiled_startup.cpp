/*
 * Picks which compiled presentation a starting backend of a format-5 release serves, builds the
 * three environment entries naming it, and records that choice as the presentation pointer.
 * prepareCompiledStartup runs the steps in a fixed order: startupSelection chooses (a staged
 * activation's base, the pointer already held for this backend, or the release's own
 * presentation), compiledStartupEnvironment checks the choice against the starting release, and
 * only then is the pointer written, so a refused start leaves the pointer file untouched.
 * Generations move forward by one and fail instead of wrapping.
 */
#include "runtime/manager/compiled/compiled_startup.hpp"

#include <limits>
#include <string>

#include "base/text/paths.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

// Refuses rather than wrapping, so a generation is never reused: the uint64 maximum yields an
// error, any other value its successor, e.g. 9 gives 10.
Result<std::uint64_t> nextGeneration(std::uint64_t generation) {
  if (generation == kLastGeneration)
    return fail("presentation generation exhausted; no activation performed");
  return generation + 1;
}

// The release's own packaged presentation, with the release named both as the served release and
// as the backend.
PresentationPointer ownSelection(const Release& release, std::string presentationId,
                                 std::uint64_t generation) {
  return {.formatVersion = 1,
          .releaseName = release.name,
          .backendReleaseName = release.name,
          .manifestSha256 = release.manifestSha256,
          .base = {release.manifestSha256, std::move(presentationId), generation}};
}

Result<PresentationPointer> startupSelection(const Context& ctx, const Config& config,
                                             const Release& release) {
  const auto staged = ctx.value<StagedPresentationKey>();
  // A staged activation for this very release wins and its planned generation is served unchanged;
  // an empty value, as a compensating start sets, or another release's name falls through to the
  // ordinary rules.
  if (staged && *staged && (*staged)->releaseName == release.name) {
    const presentation::Base& base = (*staged)->base;
    return ownSelection(release, base.presentationId, base.generation);
  }
  PresentationPointer selection = ZORV_TRY(compiledStartupSelection(config, release));
  const auto pointer = ZORV_TRY(readPresentationPointerWithTrust(checkTrustedPath, config));
  // compiledStartupSelection returns the stored pointer as is when it already belongs to this
  // backend, so equal generations mean a restart, which must still advance: pointer (a, a, 4)
  // gives 5. A pointer of another backend already got its +1 there and is not bumped again.
  if (pointer && pointer->base.generation == selection.base.generation) {
    selection.base.generation = ZORV_TRY(nextGeneration(selection.base.generation));
  }
  return selection;
}

}  // namespace

Result<PresentationPointer> compiledStartupSelection(const Config& config, const Release& release) {
  const auto pointer = ZORV_TRY(readPresentationPointerWithTrust(checkTrustedPath, config));
  // A pointer kept for this backend stays selected even when it names a presentation swapped in
  // from another release.
  if (pointer && pointer->backendReleaseName == release.name) return *pointer;
  const presentation::Manifest graph =
      ZORV_TRY(readCompiledGraphWithTrust(checkTrustedPath, config, release));
  // No pointer yet starts at 1; otherwise one past the pointer's generation, whichever backend it
  // served.
  const std::uint64_t generation = pointer ? ZORV_TRY(nextGeneration(pointer->base.generation)) : 1;
  return ownSelection(release, graph.presentationId, generation);
}

Result<std::vector<std::string>> compiledStartupEnvironment(
    const std::optional<PresentationPointer>& selection, const TrustCheck& trust, const Config& config,
    const Release& release) {
  const Manifest& started = release.manifest;
  // Only a non-compiled release without a selection gets no entries; a format and selection that
  // disagree, an invalid selection or one made for another backend are refused below.
  if (started.formatVersion != 5 && !selection) return std::vector<std::string>{};
  if (started.formatVersion != 5 || !selection || !selection->valid() ||
      selection->backendReleaseName != release.name) {
    return fail("compiled backend launch requires its protected presentation selection");
  }
  const Release selected = ZORV_TRY(
      readCompiledSelectionWithTrust(selection->releaseName, selection->manifestSha256, trust, config));
  const Manifest& m = selected.manifest;
  // The selected presentation may live in another release, but it must share project, profile,
  // build and target with the release being started.
  if (m.projectId != started.projectId || m.profileId != started.profileId || m.buildId != started.buildId ||
      m.target != started.target) {
    return fail("compiled startup selection differs from the backend control contract");
  }
  const auto graph = m.hashes.find("compiled-presentation.json");
  return std::vector<std::string>{
      "ZORV_PRESENTATION_DIRECTORY=" + text::join(config.releaseRoot, selection->releaseName),
      "ZORV_PRESENTATION_MANIFEST_SHA256=" + (graph == m.hashes.end() ? std::string() : graph->second),
      "ZORV_PRESENTATION_GENERATION=" + std::to_string(selection->base.generation)};
}

Result<CompiledStartup> prepareCompiledStartup(const Context& ctx, const Config& config,
                                               const Release& release) {
  if (release.manifest.formatVersion != 5) return CompiledStartup{};
  CompiledStartup out;
  out.selection = ZORV_TRY(startupSelection(ctx, config, release));
  out.environment = ZORV_TRY(compiledStartupEnvironment(out.selection, checkTrustedPath, config, release));
  // Written last, read-only, after every check has passed; a launch that fails afterwards still
  // leaves it, and the next start bumps past it.
  ZORV_TRY(atomicJSON(presentationPointerPath(config), *out.selection, 0444, kMaxPresentationPointerBytes));
  return out;
}

}  // namespace zorv::manager
