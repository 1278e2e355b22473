/*
 * Releases the calling thread's OpenSSL state through OPENSSL_thread_stop.
 */
#include "base/crypto/thread.hpp"

#include <openssl/crypto.h>

namespace zorv::crypto {

void endThreadState() { OPENSSL_thread_stop(); }

}  // namespace zorv::crypto
