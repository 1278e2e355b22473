#pragma once

// Test-only: a stand-in for a new Manager executable, a /bin/sh script whose
// bytes a test signs like a real executable's. Its behaviour is written into
// it: what it prints on which stream, how it ends, what it creates, and what
// it records about how it was started.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::testing {

struct StandInWrite {
  int fd = 1;  // 1 standard output, 2 standard error
  std::string text{};
  // When set, this many bytes of `fill` instead of text.
  std::uint64_t repeat = 0;
  char fill = 'x';
  // When set, the script's own directory follows text, and then this.
  std::optional<std::string> afterOwnDirectory{};
  // When set, what this shell command prints, after text.
  std::string command{};
};

struct StandInManager {
  // The first line; a missing interpreter makes the start fail.
  std::string interpreter = "/bin/sh";
  std::vector<StandInWrite> writes{};
  int exitStatus = 0;
  // Sleeps this long (seconds) after its writes.
  int sleepSeconds = 0;
  // Leaves a child behind that holds both streams open this long (seconds)
  // after the script itself has exited.
  int lingeringChildSeconds = 0;
  // Made (with mkdir -p) before anything else.
  std::string createPath{};
  // Each run appends one line here.
  std::string logPath{};
  // Where the run records its arguments ("args", one a line), working
  // directory ("cwd"), open descriptors ("fds", the script's own left out)
  // and environment ("env", one entry a line).
  std::string recordDir{};
};

std::string standInManagerScript(const StandInManager& m);

}  // namespace zorv::testing
