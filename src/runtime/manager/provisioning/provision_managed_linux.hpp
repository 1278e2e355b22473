#pragma once

// Managed provisioning: the first installation chained with the bootstrap
// of a signed inactive Manager and recovery pair. The running executable
// must be exactly the executable of the signed release the request names;
// everything the two steps need is written into a private workspace that
// is gone when the operation ends, whatever its outcome.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"
#include "core/remoteweb/config.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/provisioning/provision_request.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "runtime/manager/software/software_recovery_status.hpp"
#include "runtime/manager/software/software_status.hpp"

namespace zorv::process {
struct Users;
}

namespace zorv::manager {

inline constexpr std::size_t kManagedProvisionRequestLimit = 1048576;

struct ManagedProvisionRequest {
  json::Int formatVersion = 0;
  ProvisionRequest provision{};
  // The release key; the bootstrap makes it the only key of later Manager
  // self-updates.
  std::string publicKey{};
  managerwire::ManagerSoftwareUpdate software{};
};

constexpr auto jsonFields(json::Tag<ManagedProvisionRequest>) {
  using json::field;
  using R = ManagedProvisionRequest;
  return json::record<R>("ManagedProvisionRequest", field("formatVersion", &R::formatVersion),
                         field("provision", &R::provision), field("publicKey", &R::publicKey),
                         field("software", &R::software));
}

struct ManagedProvisionResult {
  bool installed = false;
  bool recovered = false;
  std::string managerVersion{};
  bool serviceEnabled = false;
  bool backendStarted = false;
  bool desktopChanged = false;
  std::optional<SoftwareRecoveryStatus> recovery{};
  std::optional<remoteweb::Report> remoteWeb{};
};

constexpr auto jsonFields(json::Tag<ManagedProvisionResult>) {
  using json::field;
  using R = ManagedProvisionResult;
  return json::record<R>(
      "ManagedProvisionResult", field("installed", &R::installed), field("recovered", &R::recovered),
      field("managerVersion", &R::managerVersion), field("serviceEnabled", &R::serviceEnabled),
      field("backendStarted", &R::backendStarted), field("desktopChanged", &R::desktopChanged),
      field("recovery", &R::recovery, json::omitEmpty), field("remoteWeb", &R::remoteWeb, json::omitEmpty));
}

using ManagedBootstrap = std::function<Result<SoftwareBootstrapResult>(
    const Context& ctx, std::string_view requestPath, std::string_view version, bool recover)>;
using ManagedSoftwareStatus =
    std::function<Result<SoftwareStatus>(const Context& ctx, const Config&, const PrivateSettings&)>;

// What managed provisioning finds the host through. The installation's own
// host (paths, tools, accounts, the daemon's unpinned control client) is
// handed on to provisioning; the bootstrap and the updater of the final
// verification ask each Manager through the client pinned to its process.
struct ManagedProvisionHost {
  ProvisionHost provision{};
  ManagerControl pinnedControl{};
  // The running executable's digest; empty: this process's own image.
  std::function<Result<std::string>(const Context&)> executableDigest{};
  // The bootstrap; empty: BootstrapSoftwareLinux on this host.
  ManagedBootstrap bootstrap{};
  // The final status; empty: the Linux updater of the enrollment.
  ManagedSoftwareStatus status{};
  // Test seam: runs after provisioning returns, before its receipt is read
  // again.
  std::function<void()> afterProvision{};
};

// With recover set, only an interrupted initial software enrollment is
// restored.
Result<ManagedProvisionResult> ProvisionManagedLinux(const Context& ctx, std::string_view requestPath,
                                                     std::string_view version, bool recover,
                                                     const ManagedProvisionHost& host);

// The owner-only request at a canonical path, opened once without following
// a link; its owner must be root or the operator it enrolls.
Result<ManagedProvisionRequest> readManagedProvisionRequest(std::string_view path,
                                                            const process::Users& users);

Result<ManagedProvisionRequest> DecodeManagedProvisionRequest(std::string_view bytes);

// Proves that the signed release is the running executable and that its
// archive in the inbox stages; the staged copy in the workspace is only
// that proof.
Status verifyManagedProvisionArtifact(const Context& ctx, std::string_view version,
                                      std::string_view executableSha256, std::string_view platform,
                                      const ManagedProvisionRequest& request, std::string_view inbox,
                                      std::string_view workspace);

// The installation receipt, when it belongs to exactly this request,
// version and executable.
Result<provisionReceipt> matchingProvisionReceipt(std::string_view receiptBytes, std::string_view version,
                                                  std::string_view executableSha256,
                                                  const ProvisionRequest& provision);

SoftwareBootstrapRequest managedBootstrapRequest(std::string_view receiptBytes, const ProvisionFiles& files,
                                                 const ManagedProvisionRequest& request);

// Writes bytes as a new owner-only file dir/name, durably; returns its path.
Result<std::string> writeInstallerFile(std::string_view dir, std::string_view name, std::string_view bytes);

// The document as compact JSON and a line feed, in a new file of mode 0600.
template <class T>
Result<std::string> writeInstallerRequest(std::string_view dir, std::string_view name, const T& document) {
  return writeInstallerFile(dir, name, json::encode(document) + "\n");
}

}  // namespace zorv::manager
