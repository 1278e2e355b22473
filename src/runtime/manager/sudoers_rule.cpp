#include "runtime/manager/sudoers_rule.hpp"

#include <array>

#include <fmt/format.h>

namespace zorv::manager {
namespace {

bool aliasForm(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool accountPattern(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || name.size() > 64 || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

// Words sudoers reads as something other than one account: every account,
// a User_Alias's members, a line that grants nothing to a user, a command's
// digest or the sudoedit command. visudo refuses a rule that begins with
// one of the last.
bool sudoersKeyword(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kKeywords = {
      "Defaults", "Host_Alias", "User_Alias", "Runas_Alias", "Cmnd_Alias", "Cmd_Alias",
      "sha224",   "sha256",     "sha384",     "sha512",      "sudoedit"};
  for (std::string_view k : kKeywords) {
    if (name == k) return true;
  }
  return aliasForm(name);
}

}  // namespace

Result<std::string> SudoersRule(std::string_view account) {
  if (!accountPattern(account) || sudoersKeyword(account)) {
    return fail("explicit SSH operator account required");
  }
  return fmt::format("{} ALL=(root) NOPASSWD: {} \"\"\n", account, kDeviceHelperPath);
}

}  // namespace zorv::manager
