#pragma once

// Test-only: keys and signatures made at test time by Debian's python3 with
// python3-cryptography, an implementation independent of ours.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"

namespace zorv::crypto::testing {

// Runs the script; each output line "name hex" becomes an entry. An empty
// map means the oracle could not run.
inline std::map<std::string, std::vector<std::uint8_t>> runPythonOracle(const std::string& script) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  char path[] = "/tmp/zorv-oracle-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return out;
  bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  if (written) {
    std::string cmd = std::string("/usr/bin/python3 ") + path;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char name[128];
      std::string hex;
      int c = 0;
      while (std::fscanf(p, "%127s", name) == 1) {
        hex.clear();
        while ((c = std::fgetc(p)) == ' ') {
        }
        for (; c != EOF && c != '\n'; c = std::fgetc(p)) hex += static_cast<char>(c);
        if (auto bytes = encoding::hexDecode(hex)) out[name] = std::move(*bytes);
      }
      if (::pclose(p) != 0) out.clear();
    }
  }
  ::unlink(path);
  return out;
}

}  // namespace zorv::crypto::testing
