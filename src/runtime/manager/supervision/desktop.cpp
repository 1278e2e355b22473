#include "runtime/manager/supervision/desktop.hpp"

#include <fmt/format.h>

#include "base/text/paths.hpp"

namespace zorv::manager {

namespace {

bool canonicalLaunchPath(std::string_view p) {
  return p.starts_with('/') && p != "/" && text::clean(p) == p &&
         p.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The Exec key is unquoted twice: once as a string value of the entry
// (backslash escapes), then as a quoted argument. So the argument escaping
// comes first, and every backslash of its result is doubled again.
std::string execQuoted(std::string_view path) {
  std::string arg;
  for (char c : path) {
    switch (c) {
      case '\\':
        arg += "\\\\";
        break;
      case '"':
        arg += "\\\"";
        break;
      case '`':
        arg += "\\`";
        break;
      case '$':
        arg += "\\$";
        break;
      case '%':
        arg += "%%";
        break;
      default:
        arg += c;
    }
  }
  std::string value = "\"";
  for (char c : arg) {
    value += c;
    if (c == '\\') value += '\\';
  }
  return value + "\"";
}

}  // namespace

Result<std::string> DesktopEntry(std::string_view executable, std::string_view enrollment,
                                 std::string_view state) {
  if (executable.find_first_of("%=") != std::string_view::npos) {
    return fail("desktop executable path cannot contain field codes or equals");
  }
  for (std::string_view p : {executable, enrollment, state}) {
    if (!canonicalLaunchPath(p)) return fail("absolute canonical desktop launch paths required");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Zorv Runtime\n"
      "Comment=Managed local HMI\n"
      "Exec={} view --viewer-enrollment {} --viewer-state {}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      execQuoted(executable), execQuoted(enrollment), execQuoted(state));
}

}  // namespace zorv::manager
