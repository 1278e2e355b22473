#include "base/crypto/ossl.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorv::crypto {

void ossl::fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace zorv::crypto
