#pragma once

// The host's main sudo policy must include the Manager's own sudoers file
// for the operator's rule to take effect. The include is appended after the
// general account grants without ever losing or silently replacing the
// host's policy: the policy as it was is kept once, the new one is checked
// by visudo before it is installed, and a policy that changed meanwhile is
// never replaced.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::process {
struct Tools;
}

namespace zorv::manager {

// The policy with the include of paths' Manager sudoers file appended, or
// the policy unchanged when its last rule line is already that include.
std::string appendManagerSudoersInclude(std::string_view policy,
                                        const SoftwarePaths& paths = SoftwarePaths::production());

// Installs the include into paths' sudo policy. beforeRecheck, when set,
// runs between the check of the new policy and the second read of the old
// one: where another writer of the policy would land.
Status provisionSudoersInclude(const Context& ctx, const SoftwarePaths& paths, const process::Tools& tools,
                               const std::function<void()>& beforeRecheck = {});

}  // namespace zorv::manager
