#pragma once

// The stand-ins report what they saw as one JSON line, written without the
// house's JSON layer so that they stay free of it: a string and a list of
// strings are all they need.

#include <cstdio>
#include <string>
#include <vector>

namespace zorv::fakes {

inline std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <class T, class F>
std::string jsonList(const std::vector<T>& items, F f) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += f(items[i]);
  }
  return out + "]";
}

}  // namespace zorv::fakes
