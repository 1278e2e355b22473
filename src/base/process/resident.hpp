#pragma once

// What a long-lived process keeps resident of its own executable.

#include <cstddef>

namespace zorv::process {

// Gives back the pages of this executable's code that are mapped now, and
// has later faults map one page each instead of the runs the kernel maps
// around a fault. For a daemon past its start-up or a rare task: the code it
// ran once (and the code next to it) stops counting as its memory, while
// what it keeps running comes back page by page from the file. The executable's data is
// not touched. The number of bytes of code given back; 0 when there were
// none or the kernel refused.
std::size_t releaseStartupCode();

}  // namespace zorv::process
