#pragma once

// Kept-alive connections for a client that calls one loopback server again
// and again. The same plain http as `exchange` (IPv4, no proxy, no redirect
// followed, the body read through a bound), with limits of its own on each
// stage: the connect, the wait for the reply's headers and the whole
// exchange. An idle connection is shut once it has been idle for the idle
// limit, and is never reused after that.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"

namespace zorv::http {

struct PoolOptions {
  std::chrono::nanoseconds connect = std::chrono::seconds(5);
  // From the exchange's start until the reply's headers have come.
  std::chrono::nanoseconds headers = std::chrono::seconds(5);
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
  // The whole exchange, the reading of the body included.
  std::chrono::nanoseconds exchange = std::chrono::seconds(15);
  std::size_t maxIdle = 2;
  std::size_t maxIdlePerHost = 2;
};

class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // As `exchange`, over an idle connection to the same server when one is
  // left. A connection goes back to the pool only after an exchange that
  // read its reply whole.
  Result<Response> exchange(const Context& ctx, const Request& req, std::size_t bodyLimit);

  [[nodiscard]] std::size_t idleCount();

  struct Connection;

 private:
  std::unique_ptr<Connection> take(const Request& req);
  void giveBack(std::unique_ptr<Connection> conn);
  void dropExpired(std::chrono::steady_clock::time_point now);

  PoolOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace zorv::http
