/*
 * Decides whether a slash-separated path is acceptable: at most 1024 bytes, already in clean form,
 * free of backslashes, and made of segments that match the identifier pattern, are not dot names,
 * do not end in a dot and are not Windows device names; the path must also not end in a listed
 * source suffix, and no segment may name a listed project file.
 */
#include <array>
#include <string>
#include <string_view>

#include "base/text/paths.hpp"
#include "core/presentation/manifest.hpp"
#include "base/text/unicode.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {
namespace {

constexpr std::size_t kMaxPathBytes = 1024;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Device names that Windows resolves in every directory, whatever follows
// the first dot.
bool reservedDeviceName(std::string_view segment) {
  // Only the part before the first dot counts, so "com1.txt" gives stem "COM1" and is reserved,
  // while "COM0" and "CONSOLE" are not.
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) c = upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

constexpr std::array<std::string_view, 11> kSourceSuffixes = {".go",  ".c",  ".h",   ".cc",  ".cpp", ".hpp",
                                                              ".vue", ".ts", ".tsx", ".jsx", ".map"};
constexpr std::array<std::string_view, 5> kProjectFiles = {"node_modules", "project.json", "toolchain.lock",
                                                           "package.json", "package-lock.json"};

template <class F>
bool eachSegment(std::string_view path, F&& f) {
  // Calls f on each '/'-separated piece, empty pieces included, and stops at the first false:
  // "a/b" yields "a" then "b".
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!f(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool SafePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || text::clean(path) != path) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  bool segmentsOk = eachSegment(path, [](std::string_view s) {
    return wirepatterns::identifierPattern.matches(s) && s != "." && s != ".." && !s.ends_with('.') && !reservedDeviceName(s);
  });
  if (!segmentsOk) return false;
  // The segments are ASCII by now, so lower-casing bytes is exact.
  std::string lower = text::asciiLower(path);
  // The suffixes are matched against the whole lower-cased path, so "App.TSX" is refused just as
  // "app.tsx" is.
  for (std::string_view suffix : kSourceSuffixes) {
    if (std::string_view(lower).ends_with(suffix)) return false;
  }
  // A segment equal to a listed project name refuses the path at any depth, so "x/node_modules/y"
  // fails.
  return eachSegment(lower, [](std::string_view s) {
    for (std::string_view name : kProjectFiles) {
      if (s == name) return false;
    }
    return true;
  });
}

}  // namespace zorv::presentation
