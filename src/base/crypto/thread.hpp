#pragma once

// What the crypto library keeps for each thread that used it.

namespace zorv::crypto {

// Frees the calling thread's crypto state now rather than when the thread
// exits: a thread that ends after giving back its code and memory
// (process::releaseStartupCode) would otherwise run the library's clean-up
// code again and keep it resident. The state is made anew if the thread
// uses the library again.
void endThreadState();

}  // namespace zorv::crypto
