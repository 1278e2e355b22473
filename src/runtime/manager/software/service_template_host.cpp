#include "runtime/manager/software/service_template_host.hpp"

#include <string>

#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"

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

}  // namespace zorv::manager
