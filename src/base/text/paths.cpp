/*
 * Works on paths purely as text, with "/" as the separator. elements splits a path into non-empty
 * pieces, and clean rebuilds a path from them. dir, join and rel all pass their results through
 * clean, so their outputs share its form. Nothing here touches the file system.
 */
#include "base/text/paths.hpp"

#include <vector>

namespace zorv::text {
namespace {

// Empty pieces from repeated, leading or trailing slashes are dropped, so "/a//b/" gives ["a",
// "b"]. Whether the path is rooted is left for isAbs to report.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// The shortest equivalent path by lexical rules only: repeated slashes
// collapse, "." elements go, ".." removes the element before it (and is
// dropped at the root), and no trailing slash is kept.
std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = isAbs(p);
  std::vector<std::string_view> kept;
  // A later ".." may pop only elements kept after these leading ones. For "../a/../..", the "a" is
  // popped, then the second ".." finds size 1, which equals leadingDotDots, so it is kept and the
  // result is "../..".
  std::size_t leadingDotDots = 0;  // ".." a relative path cannot resolve
  for (std::string_view e : elements(p)) {
    if (e == ".") continue;
    if (e == "..") {
      if (kept.size() > leadingDotDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
        ++leadingDotDots;
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string dir(std::string_view p) {
  std::size_t slash = p.rfind('/');
  // The slash itself is kept, so "/a" gives "/" rather than "". With no slash, the empty head
  // cleans to ".".
  std::string_view head = slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1);
  return clean(head);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string join(std::string_view a, std::string_view b) {
  // Both empty returns "" rather than the "." that clean would give.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string both(a);
  both += '/';
  // An absolute b does not reset the path: "a" and "/b" give "a//b", which cleans to "a/b".
  both += b;
  return clean(both);
}

std::optional<std::string> rel(std::string_view basePath, std::string_view target) {
  std::string b = clean(basePath);
  std::string t = clean(target);
  if (b == t) return ".";
  // An emptied "." yields no elements and is not absolute, so it pairs with any relative target.
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  if (isAbs(b) != isAbs(t)) return std::nullopt;
  std::vector<std::string_view> be = elements(b);
  std::vector<std::string_view> te = elements(t);
  // The shared prefix is measured in whole elements, so "/var/lib/a" and "/var/lib/ab" share two
  // elements, not a string prefix.
  std::size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Climbing out of a ".." of the base would need to know what it names.
  for (std::size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
  }
  std::string out;
  // Writes one ".." for each base element left after the shared prefix, then the target's
  // remaining elements.
  for (std::size_t i = common; i < be.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace zorv::text
