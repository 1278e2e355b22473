// The live-image proof of the Manager software checks, as a program that
// tests run under the Manager service's capability bound:
//
//   zorv-fake-live-prover <pid>
//
// prints the digest of the image the process runs, or the error; exit 0 or 1.

#include <cstdio>
#include <cstdlib>

#include "base/context.hpp"
#include "runtime/manager/software/software_linux.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zorv-fake-live-prover <pid>\n", stderr);
    return 2;
  }
  auto sha =
      zorv::manager::liveManagerSHA(zorv::Context::background(), static_cast<pid_t>(std::atol(argv[1])));
  std::printf("%s\n", sha ? sha->c_str() : sha.error().text().c_str());
  return sha ? 0 : 1;
}
