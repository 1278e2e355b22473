#pragma once

// Shared between the Linux and Windows halves of the provider profile checks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::managerwire {

inline constexpr std::string_view kWindowsPlatform = "windows-amd64";

// Same length and equal element by element: order matters.
bool sameFeatures(const std::optional<std::vector<std::string>>& have,
                  std::span<const std::string_view> want);

// A list member read as its elements: absent (null) holds none.
template <class T>
const std::vector<T>& listOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

}  // namespace zorv::managerwire
