#pragma once

// What a long-lived process keeps resident of its code and read-only data.

#include <cstddef>

namespace zorv::process {

// Gives back the pages of code and read-only data that are mapped now, the
// executable's and every shared library's, and has later faults read no
// further ahead. For a daemon past its start-up or a rare task: what it ran
// and read once (the loader's symbol tables among it) stops counting as its
// memory, while what it keeps using comes back from the file. Data written
// since the start, relocated read-only data included, is not touched. The
// executable's pages that no process maps any longer also leave the page
// cache, so that a later fault maps back only the page it needs. The
// number of bytes given back; 0 when there were none or the kernel refused.
std::size_t releaseStartupCode();

}  // namespace zorv::process
