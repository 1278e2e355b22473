#pragma once

// Blocking waits on descriptors that wake when their context ends, so that a
// connection or an accept loop stops at shutdown instead of holding it up.
// Callers wait here and then make the call that would have blocked
// (accept, read, recv, connect's completion).

#include <string_view>

#include "base/context.hpp"

namespace zorv {

// Lends this thread's waits one eventfd for as long as it lives, instead of
// a fresh one each: for a thread that waits again and again, such as a
// connection's worker or a periodic loop. An inner scope on the same thread
// changes nothing. It belongs to its thread: make and drop it there.
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  int wake_ = -1;
};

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
