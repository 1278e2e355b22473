#pragma once

// Lexical slash-separated path helpers. Unlike std::filesystem they never
// keep a trailing "/" and never answer "" for a parent.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::text {

// "/a/"->"/a", "/a//b"->"/a/b", "/a/./b"->"/a/b", "/../x"->"/x", ""->".".
std::string clean(std::string_view p);
// Everything but the last element, cleaned: "/a"->"/", "a"->".".
std::string dir(std::string_view p);
// The last element: "/a/b/"->"b", "/"->"/", ""->".".
std::string base(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string join(std::string_view a, std::string_view b);
// The path of target relative to basePath, compared element by element;
// nullopt when one is absolute and the other not, or when basePath has ".."
// elements that cannot be resolved.
std::optional<std::string> rel(std::string_view basePath, std::string_view target);
bool isAbs(std::string_view p);

}  // namespace zorv::text
