#include <unistd.h>

#include "runtime/cmd/zorv-runtime-manager/cli.hpp"

namespace zorv::cli {

Io::Io() : Io(STDOUT_FILENO, STDERR_FILENO) {}

Io::Io(int out, int err) : stdout_(UniqueFd(out), "/dev/stdout"), stderr_(UniqueFd(err), "/dev/stderr") {}

// The descriptors are borrowed: they stay open for whatever runs after us.
Io::~Io() {
  (void)stdout_.release().release();
  (void)stderr_.release().release();
}

}  // namespace zorv::cli
