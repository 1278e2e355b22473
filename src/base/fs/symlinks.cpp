#include "base/fs/symlinks.hpp"

#include <deque>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::fs {
namespace {

constexpr int kMaxLinks = 255;

// Pushes the elements of p in front of the pending ones, in order.
void prependElements(std::deque<std::string>& pending, std::string_view p) {
  std::deque<std::string> elements;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) elements.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), elements.begin(), elements.end());
}

}  // namespace

Result<std::string> resolveLinks(std::string_view path) {
  if (!text::isAbs(path)) return fail(fmt::format("absolute path required: {}", path));
  std::deque<std::string> pending;
  prependElements(pending, path);
  // `resolved` never holds a link: each element is examined before it is
  // appended, so ".." may be taken lexically.
  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      resolved = text::dir(resolved);
      continue;
    }
    std::string candidate = text::join(resolved, element);
    FileInfo info = ZORV_TRY(lstat(candidate));
    if (!info.isSymlink()) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return fail("too many links");
    std::string target = ZORV_TRY(readlink(candidate));
    if (text::isAbs(target)) resolved.assign(1, '/');
    prependElements(pending, target);
  }
  return resolved;
}

}  // namespace zorv::fs
