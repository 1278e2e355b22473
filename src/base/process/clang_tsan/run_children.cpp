// Runs /bin/true through the process layer 50 times, then from two threads
// at once, with no account or as the account given as "uid:gid". Exit 0 when
// every run succeeded.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/process/process.hpp"

namespace {

using zorv::process::Command;
using zorv::process::Credential;

bool runOnce(const Command& cmd) {
  const zorv::process::RunOptions opts(zorv::process::Capture(4096, zorv::Error::msg("output limit")));
  auto res = zorv::process::run(zorv::Context::background(), cmd, opts);
  if (res.status) return true;
  std::fprintf(stderr, "run %s: %s\n", cmd.program.c_str(), res.status.error().text().c_str());
  return false;
}

bool runMany(const Command& cmd, int times) {
  bool good = true;
  for (int i = 0; i < times; ++i) good = runOnce(cmd) && good;
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  Command cmd{.program = "/bin/true"};
  if (argc > 1) {
    unsigned uid = 0, gid = 0;
    if (std::sscanf(argv[1], "%u:%u", &uid, &gid) != 2) {
      std::fprintf(stderr, "usage: %s [uid:gid]\n", argv[0]);
      return 2;
    }
    cmd.credential = Credential{.uid = uid, .gid = gid, .groups = {}, .noSetGroups = false};
  }
  bool good = runMany(cmd, 50);
  bool first = false, second = false;
  {
    std::jthread a([&] { first = runMany(cmd, 25); });
    std::jthread b([&] { second = runMany(cmd, 25); });
  }
  return good && first && second ? 0 : 1;
}
