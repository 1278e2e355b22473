#pragma once

// What a long-lived process keeps resident of its code.

#include <cstddef>

namespace zorv::process {

// Gives back the pages of code that are mapped now, the executable's and
// every shared library's, and has later faults read no further ahead. For a
// daemon past its start-up or a rare task: the code it ran once (and the
// code next to it) stops counting as its memory, while what it keeps running
// comes back from the file. No data is touched. The number of bytes of code
// given back; 0 when there were none or the kernel refused.
std::size_t releaseStartupCode();

}  // namespace zorv::process
