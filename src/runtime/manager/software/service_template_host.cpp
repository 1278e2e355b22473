#include "runtime/manager/software/service_template_host.hpp"

#include <string>

#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_project.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kEnrollmentLimit = 65536;

bool bounded(const json::Bytes& b) { return !b.empty() && b.size() <= kEnrollmentLimit; }

std::string_view textOf(const json::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Result<HostControlConfigs> hostControlServiceChange::configs(const Config& running) const {
  HostControlConfigs out;
  if (!bounded(before) || !bounded(after) || !managerwire::sha256Pattern.matches(privateSha256) ||
      !strictJSON(textOf(before), out.before) || !strictJSON(textOf(after), out.after)) {
    return fail("bounded reviewed host enrollment required");
  }
  if (out.before.hostControl || !out.after.hostControl || !out.before.platform.starts_with("linux-") ||
      !Validate(out.before) || !Validate(out.after)) {
    return fail("only explicit Linux host-control enrollment is permitted");
  }
  // The running enrollment is the after state once the change was
  // published; the same reviewed change must still verify then.
  Config switched = out.before;
  switched.hostControl = true;
  Config idle = running;
  idle.hostControl = false;
  if (out.after != switched || out.before != idle) {
    return fail("host setup may not change project, accounts, protocols, paths or trust");
  }
  return out;
}

Status SoftwareUpdater::verifyHostControlPair(const Context& ctx, const SoftwareState& state) const {
  // The recovery copy must be the very release whose features are probed,
  // so that one probe answers for both executables.
  std::string hash;
  auto recovery = knownRecoveryRelease(*this, ctx, state, hash);
  if (!recovery || !*recovery || hash != state.current.sha256)
    return fail("align the protected recovery to the current Manager before host setup");
  return verifyProjectRequirements(*this, ctx, {"managed-host-control-v1"}, state.current);
}

}  // namespace zorv::manager
