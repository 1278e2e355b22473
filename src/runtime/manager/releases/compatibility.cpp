/*
 * Decides whether a signed manifest's runtime contract may run on this device under this Manager.
 * compatibleManifestWithSupport checks, in order, the package format and platform target, then
 * feature support and the provider contract. It then checks the provider qualification, the
 * native-protocol feature sets and, when asked, host control, and finally the backend and native
 * protocol lists. Each step returns the first failure, so an earlier rule hides any later one. The
 * three wrappers fix the defaults: no feature support list, the provider check on, and host
 * control checked.
 */
#include "runtime/manager/releases/compatibility.hpp"

#include <algorithm>
#include <string_view>

#include "core/managerwire/provider_profile.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/provider_contract.hpp"

namespace zorv::manager {
namespace {

// True when every wanted name appears in list; an empty wanted list is always satisfied.
bool hasAll(const std::vector<std::string>& list, std::initializer_list<std::string_view> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  });
}

Error compilerUpgrade(std::string message) {
  return Error::operation("runtime_compiler_upgrade_required", std::move(message));
}

// Protocol 33 needs two declared features. Protocol 34 needs six, plus a verified provider profile
// and exactly one "runtime" artifact whose application version equals the profile's runtime
// version. Any other protocol passes this step.
Status checkNativeFeatures(const RuntimeContract& c, const Manifest& m,
                           const managerwire::Native34ProviderProfileResult& profile) {
  const auto& f = c.requiredFeatures();
  if (c.nativeProtocol == 33 &&
      !hasAll(f, {"native-protocol-33-v1", "manager-native-numeric-compatibility-v1"})) {
    return fail(compilerUpgrade(
        "Il progetto nativo33 deve dichiarare i requisiti firmati del Manager numerico. Ricompilare con il "
        "compilatore compatibile."));
  }
  if (c.nativeProtocol != 34) return ok();
  if (!hasAll(f, {"native-protocol-34-v1", "native-protocol-33-v1", "compiled-presentation-abi2-v1",
                  "manager-native-state-compatibility-v1", "manager-project-feature-catalog-v2",
                  "manager-project-feature-catalog-v3"})) {
    return fail(
        compilerUpgrade("Il progetto nativo34 deve dichiarare i requisiti firmati protocollo34, protocollo33 "
                        "e ABI2 del Manager. "
                        "Ricompilare con il compilatore compatibile."));
  }
  // A failed profile lookup blocks protocol 34 here even when the contract names no provider
  // qualification.
  if (!profile.status || m.artifacts.size() != 1 || m.artifacts[0].component != "runtime" ||
      m.artifacts[0].applicationVersion != profile.profile.runtimeVersion) {
    return fail(compilerUpgrade(
        "Il progetto Native34 deve usare l'App del profilo provider verificato e il catalogo V3 firmato."));
  }
  return ok();
}

// Both directions are refused: a device with host control needs a project that declares it, and a
// declared project needs a device with host control set up. Each direction returns its own error
// code.
Status checkHostControl(const Config& config, const RuntimeContract& c) {
  const bool declared = hasAll(c.requiredFeatures(), {"managed-host-control-v1"});
  if (config.hostControl && !declared) {
    return fail(
        compilerUpgrade("Il dispositivo richiede un progetto compilato con il controllo host gestito. "
                        "Aggiornare il compilatore "
                        "del progetto."));
  }
  if (!config.hostControl && declared) {
    return fail(
        Error::operation("runtime_host_setup_required",
                         "Predisporre il controllo host gestito nel Manager prima di installare questo "
                         "progetto."));
  }
  return ok();
}

Status checkProtocols(const Config& config, const Manifest& m, const RuntimeContract& c) {
  // A missing list counts as empty, so then no backend protocol is supported and every manifest
  // fails.
  const auto& backends = config.backendProtocols ? *config.backendProtocols : std::vector<std::string>{};
  const auto& natives = config.nativeProtocols ? *config.nativeProtocols : std::vector<json::Int>{};
  const std::string unsupported = "backend/native protocol unsupported by this Manager";
  if (std::find(backends.begin(), backends.end(), m.protocolVersion) == backends.end())
    return fail(unsupported);
  // A native protocol of 0 asks for no native support and passes once the backend protocol is
  // listed.
  if (c.nativeProtocol == 0 || std::find(natives.begin(), natives.end(), c.nativeProtocol) != natives.end()) {
    return ok();
  }
  // Only on linux-amd64 do protocols 32, 33 and 34 get their own refresh codes; any other
  // platform, or any other protocol there, gets the generic message.
  if (config.platform != "linux-amd64") return fail(unsupported);
  switch (c.nativeProtocol) {
    case 32:
      return fail(Error::operation(
          "runtime_native_compatibility_refresh_required",
          "Il dispositivo accetta il protocollo nativo31. Aggiornare Manager e recupero, riaprire Zorv "
          "Runtime dal "
          "desktop e autorizzare la migrazione compatibilita31 -> 32. Nessun progetto modificato."));
    case 33:
      return fail(Error::operation("runtime_native_numeric_compatibility_refresh_required",
                                   "Il progetto richiede protocollo nativo33 e ABI2. Aggiornare Manager, "
                                   "recupero e Viewer e autorizzare "
                                   "esplicitamente la compatibilita numerica. Nessun progetto modificato."));
    case 34:
      return fail(Error::operation("runtime_native_state_compatibility_refresh_required",
                                   "Il progetto richiede protocollo nativo34 e ABI2. Qualificare Manager, "
                                   "recupero e Viewer e autorizzare "
                                   "esplicitamente la migrazione33 -> 34. Nessun progetto modificato."));
    default:
      return fail(unsupported);
  }
}

}  // namespace

Status compatibleManifestWithSupport(const Config& config, bool hostControl,
                                     const std::optional<std::vector<std::string>>& supported,
                                     bool skipProvider, const Manifest& m) {
  // Only format versions 4 and 5 pass. With platform "linux-amd64", a target must end in
  // "-linux-amd64", and a manifest without a runtime contract is refused.
  if ((m.formatVersion != 4 && m.formatVersion != 5) || !m.runtime ||
      !m.target.ends_with("-" + config.platform)) {
    return fail("managed Go package for the enrolled platform required");
  }
  const RuntimeContract& c = *m.runtime;
  ZORV_TRY(requireRuntimeContractFeaturesWithSupport(&c, supported));
  if (!skipProvider) ZORV_TRY(validateRuntimeProviderContract(m));
  // The profile is looked up for every manifest but matters only when the contract names a
  // qualification id or uses native protocol 34.
  auto profile = managerwire::ReviewedNative34ProviderProfileForPlatform("0.47.32", config.platform);
  if (!c.providerQualificationId.empty() &&
      (!profile.status || profile.profile.qualificationId != c.providerQualificationId)) {
    return fail(Error::operation("runtime_manager_upgrade_required",
                                 "Il progetto richiede il profilo provider Manager V3 verificato per questa "
                                 "piattaforma."));
  }
  ZORV_TRY(checkNativeFeatures(c, m, profile));
  // The host-control rule runs only when the caller asks for it.
  if (hostControl) ZORV_TRY(checkHostControl(config, c));
  return checkProtocols(config, m, c);
}

// Uses no explicit feature support list and always runs the provider contract check.
Status compatibleManifest(const Config& config, bool hostControl, const Manifest& manifest) {
  return compatibleManifestWithSupport(config, hostControl, std::nullopt, false, manifest);
}

// Always includes the host-control check.
Status Compatible(const Config& config, const Manifest& manifest) {
  return compatibleManifest(config, true, manifest);
}

Status compatibleCompiledStage(const Config& config, const Manifest& manifest) {
  return Compatible(config, manifest);
}

}  // namespace zorv::manager
