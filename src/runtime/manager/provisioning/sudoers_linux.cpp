/*
 * Appends the include of the Manager's sudoers file to the host's sudo policy. lastRuleLine picks
 * the last line that is neither blank nor starts with #, and the block is appended unless that
 * line already is the include. provisionSudoersInclude checks the policy path, reads it within the
 * bound and keeps the old bytes as a 0600 backup. replacePolicy then writes, syncs and
 * visudo-checks a temporary beside the policy, and commits it only if a reread still matches the
 * old bytes. A last visudo -c checks the policy in place.
 */
#include "runtime/manager/provisioning/sudoers_linux.hpp"

#include <cstddef>

#include "base/fs/temp_file.hpp"
#include "base/process/tools.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/provisioning/provision.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// Both the first read and the recheck stop at this bound, 1048576 bytes.
constexpr std::size_t kPolicyLimit = 1048576;
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimmed(std::string_view line) {
  const std::size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Example: " \troot ALL\r" trims to "root ALL"; a line of white space only gives an empty view.
  return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

std::string includeLine(const SoftwarePaths& paths) { return "@include " + paths.sudoersInclude; }

// Lines written with "#" are comments, or directives of the old form:
// neither ever counts as the last rule.
std::string_view lastRuleLine(std::string_view policy) {
  std::string_view last;
  std::size_t start = 0;
  // The <= lets a final line without a line feed be scanned; an empty policy yields one empty line
  // and no rule.
  while (start <= policy.size()) {
    std::size_t end = policy.find('\n', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view line = trimmed(policy.substr(start, end - start));
    if (!line.empty() && !line.starts_with('#')) last = line;
    start = end + 1;
  }
  return last;
}

Error policyChanged() { return Error::msg("sudo policy changed during provisioning; no replacement"); }

// The new policy lands in a temporary file beside the policy, checked by
// visudo, and replaces the policy only while the policy still holds the
// bytes it was made from.
Status replacePolicy(const Context& ctx, const SoftwarePaths& paths, const process::Tools& tools,
                     std::string_view old, std::string_view policy,
                     const std::function<void()>& beforeRecheck) {
  fs::TempFile temp = ZORV_TRY(fs::TempFile::create(text::dir(paths.sudoersPolicy), ".zorv-sudoers-", 0440));
  // chmod sets exactly 0440, whatever the umask left at creation.
  ZORV_TRY(temp.file().chmod(0440));
  ZORV_TRY(temp.write(policy));
  ZORV_TRY(temp.file().sync());
  ZORV_TRY(provisionCommand(ctx, tools.visudo, {"-c", "-f", temp.path()}));
  if (beforeRecheck) beforeRecheck();
  Result<std::string> again = readBoundedFile(paths.sudoersPolicy, kPolicyLimit);
  // A failed reread counts as a change too: either way nothing is replaced.
  if (!again || *again != old) return fail(policyChanged());
  return temp.commit(paths.sudoersPolicy, fs::DirSync::yes);
}

}  // namespace

std::string appendManagerSudoersInclude(std::string_view policy, const SoftwarePaths& paths) {
  const std::string include = includeLine(paths);
  std::string out(policy);
  if (lastRuleLine(policy) == include) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n# Zorv Runtime Manager fixed helper, after general account grants.\n" + include + "\n";
  return out;
}

Status provisionSudoersInclude(const Context& ctx, const SoftwarePaths& paths, const process::Tools& tools,
                               const std::function<void()>& beforeRecheck) {
  ZORV_TRY(checkTrustedPath(paths.sudoersPolicy, true));
  const std::string old = ZORV_TRY(readBoundedFile(paths.sudoersPolicy, kPolicyLimit));
  const std::string policy = appendManagerSudoersInclude(old, paths);
  // Nothing to add: only the policy in place is checked, and no backup is written.
  if (policy == old) return provisionCommand(ctx, tools.visudo, {"-c"});
  ZORV_TRY(provisionFile(paths.sudoersBackup, old, 0600));
  ZORV_TRY(replacePolicy(ctx, paths, tools, old, policy, beforeRecheck));
  return provisionCommand(ctx, tools.visudo, {"-c"});
}

}  // namespace zorv::manager
