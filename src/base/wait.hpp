#pragma once

// Blocking waits on descriptors that wake when their context ends, so that a
// connection or an accept loop stops at shutdown instead of holding it up.
// Callers wait here and then make the call that would have blocked
// (accept, read, recv, connect's completion).

#include <string_view>

#include "base/context.hpp"

namespace zorv {

// Returns once fd is readable (or has hung up or failed, so that the next
// call reports it) or with ctx.err() once ctx ends, whichever comes first.
Status waitReadable(const Context& ctx, int fd);
// The same for writability.
Status waitWritable(const Context& ctx, int fd);

// Writes all of data to a socket, waiting while its buffer is full. A peer
// that has gone is an error ("send: broken pipe"), never a SIGPIPE: nothing
// in the libraries relies on the executable ignoring the signal.
Status sendAll(const Context& ctx, int fd, std::string_view data);

}  // namespace zorv
