#pragma once

// Pieces of the MySQL connection shared by its text and prepared paths.
// Internal to the package.

#include <mysql.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/database/mysql.hpp"

namespace zorv::database::mysqlclient {

// Client-side error numbers start here; they mean the session is gone.
constexpr unsigned kFirstClientError = 2000;

Error errorOf(unsigned number, const char* sqlstate, const char* text);

// KILL QUERY for the session over a connection of its own, bounded to a
// second; best effort.
void stopQuery(const MySQLOptions& options, unsigned long threadId);

// One statement in flight on a server session, watched against its context.
struct Watched {
  Context ctx = Context::background();
  std::shared_ptr<const MySQLOptions> options;
  unsigned long threadId = 0;
  std::mutex mu;      // held while a stop is sent, and by the unwatch
  bool over = false;  // the statement ended; no stop may be sent any more
  std::atomic<bool> stopped{false};
};

// While it lives, a statement whose context ends is stopped by KILL QUERY
// over a connection of the watcher's own. Destroying it waits for a stop
// being sent, so that a stop never reaches a later statement of the session.
class Watch {
 public:
  Watch() = default;
  Watch(const Context& ctx, std::shared_ptr<const MySQLOptions> options, unsigned long threadId);
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& o) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { end(); }

  // Ends the watch; true when a stop was sent for the statement.
  bool end();

 private:
  std::shared_ptr<Watched> w_;
};

}  // namespace zorv::database::mysqlclient
