/*
 * Builds the child command that runs a copied Manager executable for remote Web enrollment. It
 * only does so when the config's three roots equal the production paths, the executable sits at a
 * clean path under the code root with the Manager's name, the backend account is neither the
 * operator nor id 0 nor kNoId, and remoteweb::Validate accepts the setup.
 * provisionRemoteWebCommand takes its arguments from provisionRemoteWebArguments, so any refusal
 * there stops the command from being built. It then adds an environment built only from the data
 * root and the backend uid and gid through configureProcessAccount.
 */
#include "runtime/manager/provisioning/provision_remote_web.hpp"

#include <cstdint>

#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/backend_account_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
namespace {

// The largest 32-bit value; backendAccount refuses it as either uid or gid.
constexpr std::uint32_t kNoId = 4294967295U;

bool fixedEnrollment(const Config& c, const SoftwarePaths& paths) {
  return c.production() && c.runtimeDataRoot == paths.runtimeDataRoot && c.releaseRoot == paths.releaseRoot &&
         c.stateRoot == paths.stateRoot;
}

bool codeRootExecutable(std::string_view executable, const SoftwarePaths& paths) {
  // The clean-path test refuses forms such as code/./r/…, and the trailing slash keeps a sibling
  // like code2 from passing as the code root.
  return text::clean(executable) == executable && executable.starts_with(paths.codeRoot + "/") &&
         text::base(executable) == "zorv-runtime-manager";
}

bool backendAccount(const PrivateSettings& s, const Config& c) {
  return s.uid != c.operatorUid && s.uid != 0 && s.uid != kNoId && s.gid != 0 && s.gid != kNoId;
}

}  // namespace

Result<std::vector<std::string>> provisionRemoteWebArguments(std::string_view executable,
                                                             const remoteweb::Setup& setup,
                                                             const Config& config,
                                                             const PrivateSettings& settings,
                                                             const SoftwarePaths& paths) {
  if (!fixedEnrollment(config, paths) || !codeRootExecutable(executable, paths) ||
      !backendAccount(settings, config) || !remoteweb::Validate(setup)) {
    return fail("fixed enrolled remote Web provisioning required");
  }
  return std::vector<std::string>{"remote-web-enroll", "--data-root", paths.runtimeDataRoot};
}

Result<process::Command> provisionRemoteWebCommand(std::string_view executable, const remoteweb::Setup& setup,
                                                   const Config& config, const PrivateSettings& settings,
                                                   const SoftwarePaths& paths) {
  process::Command command;
  command.args = ZORV_TRY(provisionRemoteWebArguments(executable, setup, config, settings, paths));
  command.program = std::string(executable);
  // The empty first argument means nothing of this process's environment is passed on; only
  // variables derived from the data root reach the child.
  command.env = processEnvironment({}, paths.runtimeDataRoot);
  ProcessOptions account;
  account.UID = settings.uid;
  account.GID = settings.gid;
  ZORV_TRY(configureProcessAccount(command, config, account));
  return command;
}

}  // namespace zorv::manager
