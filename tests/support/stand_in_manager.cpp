#include "tests/support/stand_in_manager.hpp"

namespace zorv::testing {

namespace {

// A single-quoted shell word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string standInManagerScript(const StandInManager& m) {
  std::string s = "#!" + m.interpreter + "\n";
  if (!m.createPath.empty()) s += "mkdir -p " + quoted(m.createPath) + "\n";
  if (!m.logPath.empty()) s += "echo run >> " + quoted(m.logPath) + "\n";
  if (!m.recordDir.empty()) {
    std::string d = quoted(m.recordDir);
    s += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + d + "/args\n";
    s += "pwd > " + d + "/cwd\n";
    // The list is taken by the shell itself, before any redirection; the
    // descriptor it reads this script from is left out, and so is the one
    // its glob held while it listed (gone by the time it is looked at).
    s += "fds=''\nfor f in /proc/$$/fd/*; do\n"
         "  [ -e \"$f\" ] && ! [ \"$f\" -ef \"$0\" ] && fds=\"$fds ${f##*/}\"\ndone\n";
    s += "echo $fds > " + d + "/fds\n";
    s += "tr '\\0' '\\n' < /proc/$$/environ > " + d + "/env\n";
  }
  for (const StandInWrite& w : m.writes) {
    std::string to = w.fd == 2 ? " >&2" : "";
    if (w.repeat > 0) {
      s += "head -c " + std::to_string(w.repeat) + " /dev/zero | tr '\\0' " + quoted(std::string(1, w.fill)) +
           to + "\n";
    } else {
      s += "printf '%s' " + quoted(w.text) + to + "\n";
    }
    if (!w.command.empty()) s += "{ " + w.command + "; }" + to + "\n";
    if (w.afterOwnDirectory) {
      // $0 is the absolute path it was started by: its directory without
      // a dirname process.
      s += "printf '%s' \"${0%/*}\"" + to + "\n";
      s += "printf '%s' " + quoted(*w.afterOwnDirectory) + to + "\n";
    }
  }
  if (m.sleepSeconds > 0) s += "sleep " + std::to_string(m.sleepSeconds) + "\n";
  if (m.lingeringChildSeconds > 0) s += "sleep " + std::to_string(m.lingeringChildSeconds) + " &\n";
  s += "exit " + std::to_string(m.exitStatus) + "\n";
  return s;
}

}  // namespace zorv::testing
