/*
 * Checks the tool and host path inventories of the original installation's capture policy, and
 * turns a policy's compact encoding into its digest. validateOriginalTools picks one of two rule
 * sets by whether the capture names an unmanaged Compose source, checks each tool path and digest
 * against it, then requires every listed tool name. validateOriginalPathInventory returns a sorted
 * copy of the host paths once none repeats or lies inside another. Every broken rule returns the
 * same kDamaged message.
 */
#include "runtime/manager/legacy/migration_source.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/text/paths.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {

namespace {

// The inventories tell nobody which of their rules failed.
constexpr const char* kDamaged = "original source enrollment is incomplete or damaged";

// A path passes only if it starts with "/" and text::clean returns it unchanged, so any path that
// cleaning would rewrite fails.
bool normalisedAbsolute(std::string_view p) { return p.starts_with("/") && text::clean(p) == p; }

struct ToolRules {
  std::size_t minimum;
  std::string_view prefix;
  std::vector<std::string_view> directories;
  std::vector<std::string_view> required;
};

// A capture with `unmanaged` set gets the compose rules: at least one tool, the "r4417-" prefix,
// three allowed directories and one required name; any other capture needs at least three tools
// under /usr/local/libexec, including all three runtime tools.
const ToolRules& toolRules(bool unmanaged) {
  static const ToolRules managed{3,
                                 "zorv-runtime",
                                 {"/usr/local/libexec"},
                                 {"zorv-runtime", "zorv-runtime-maintenance", "zorv-runtime-recovery.py"}};
  static const ToolRules compose{
      1, "r4417-", {"/usr/local/libexec", "/usr/local/bin", "/usr/local/sbin"}, {"r4417-update"}};
  return unmanaged ? compose : managed;
}

}  // namespace

std::string originalPolicyDigestOf(std::string_view compact) { return manifestDigest(compact); }

Status validateOriginalTools(const Config& config, const originalInstallationPolicy& capture) {
  const bool unmanaged = capture.unmanaged.has_value();
  const ToolRules& rules = toolRules(unmanaged);
  // The count must lie between the rule's minimum and 32, so a managed capture listing two tools
  // fails before any path is examined.
  if (capture.tools.size() < rules.minimum || capture.tools.size() > 32) {
    return fail(kDamaged);
  }
  // Tools are keyed by full path, so two entries in different directories may share a base name;
  // the set keeps each name once, and only the presence of the required names is checked.
  std::set<std::string, std::less<>> names;
  for (const auto& [path, digest] : capture.tools) {
    const std::string name = text::base(path);
    bool nameOK = name.starts_with(rules.prefix) && (!unmanaged || identifierPattern.matches(name));
    // The directory rule binds only in production; elsewhere a tool may sit in any directory that
    // passes the other rules.
    bool dirOK = !config.production() ||
                 std::ranges::find(rules.directories, text::dir(path)) != rules.directories.end();
    if (!normalisedAbsolute(path) || path == "/" || !nameOK || !dirOK || digest.size() != 64 ||
        !sha256Pattern.matches(digest)) {
      return fail(kDamaged);
    }
    names.insert(name);
  }
  for (std::string_view name : rules.required) {
    if (!names.contains(name)) return fail(kDamaged);
  }
  return ok();
}

Result<std::vector<std::string>> validateOriginalPathInventory(const std::vector<std::string>& paths,
                                                               std::size_t limit) {
  if (paths.empty() || paths.size() > limit) return fail(kDamaged);
  std::vector<std::string> sorted = paths;
  std::ranges::sort(sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string& p = sorted[i];
    if (!normalisedAbsolute(p) || p == "/" || p.size() > 4096 || p.find('\0') != p.npos) {
      return fail(kDamaged);
    }
    // Sorting puts a parent before its children ("/a" before "/a/b"), so comparing each path with
    // the earlier ones finds every nesting; the '/' test keeps "/ab" from counting as inside "/a".
    for (std::size_t j = 0; j < i; ++j) {
      const std::string& earlier = sorted[j];
      if (p == earlier || (p.size() > earlier.size() && p.starts_with(earlier) && p[earlier.size()] == '/')) {
        return fail(kDamaged);
      }
    }
  }
  return sorted;
}

}  // namespace zorv::manager
