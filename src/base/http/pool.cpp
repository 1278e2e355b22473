#include "base/http/pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "base/http/wire.hpp"

namespace zorv::http {

using SteadyClock = std::chrono::steady_clock;

struct Pool::Connection {
  std::string host;
  int port = 0;
  detail::Conn conn;
  SteadyClock::time_point lastUsed{};
  std::atomic<bool> shut{false};
  // Shuts the socket once the connection has been idle for the limit, so
  // that an idle connection does not outlive it when no call comes. Last,
  // so that it is dropped (and a running call waited for) before the
  // socket closes.
  DoneRegistration idleEnd{};
};

Pool::Pool(PoolOptions options) : options_(options) {}
Pool::~Pool() = default;

std::size_t Pool::idleCount() {
  std::lock_guard lock(mu_);
  dropExpired(SteadyClock::now());
  return idle_.size();
}

void Pool::dropExpired(SteadyClock::time_point now) {
  std::erase_if(idle_, [&](const auto& c) { return now - c->lastUsed >= options_.idle; });
}

std::unique_ptr<Pool::Connection> Pool::take(const Request& req) {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    dropExpired(SteadyClock::now());
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [&](const auto& c) { return c->host == req.host && c->port == req.port; });
    if (it == idle_.end()) return nullptr;
    conn = std::move(*it);
    idle_.erase(it);
  }
  conn->idleEnd.reset();
  // A connection the server closed (or wrote to) while it was idle would
  // fail the request sent on it.
  if (conn->shut || !conn->conn.quietAndOpen()) return nullptr;
  return conn;
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  const auto now = SteadyClock::now();
  dropExpired(now);
  auto sameHost = std::count_if(idle_.begin(), idle_.end(), [&](const auto& c) {
    return c->host == conn->host && c->port == conn->port;
  });
  if (idle_.size() >= options_.maxIdle || static_cast<std::size_t>(sameHost) >= options_.maxIdlePerHost)
    return;
  conn->lastUsed = now;
  Connection* c = conn.get();
  conn->idleEnd = Context::background().withTimeout(options_.idle).first.onDone([c] {
    c->shut = true;
    (void)::shutdown(c->conn.fd(), SHUT_RDWR);
  });
  idle_.push_back(std::move(conn));
}

Result<Response> Pool::exchange(const Context& ctx, const Request& req, std::size_t bodyLimit) {
  ZORV_TRY(ctx.err());
  const std::string url = fmt::format("http://{}:{}{}", req.host, req.port, req.path);
  auto [limited, cancel] = ctx.withTimeout(options_.exchange);
  const auto headersDue = SteadyClock::now() + options_.headers;
  auto [headerCtx, cancelHeaderWait] = limited.withDeadline(headersDue);
  bool headCame = false;
  // Which limit ended a failed exchange: the caller's context, then each of
  // the pool's own from the widest stage in.
  auto failed = [&](const Error& cause) -> Error {
    if (Status st = ctx.err(); !st) return st.error();
    if (!headCame && SteadyClock::now() >= headersDue)
      return Error::msg(fmt::format("{} \"{}\": no reply headers in time", req.method, url));
    if (Status st = limited.err(); !st)
      return Error::msg(fmt::format("{} \"{}\": {}", req.method, url, st.error().text()));
    return Error::msg(fmt::format("{} \"{}\": {}", req.method, url, cause.text()));
  };
  if (Status st = detail::checkRequest(req); !st) return fail(failed(st.error()));
  auto conn = take(req);
  if (!conn) {
    auto [connectCtx, cancelConnect] = headerCtx.withTimeout(options_.connect);
    Result<detail::Conn> dialed = detail::Conn::dialIPv4(connectCtx, req.host, req.port);
    if (!dialed) {
      const bool late = connectCtx.done() && !headerCtx.done();
      return fail(failed(late ? Error::msg(std::string(detail::kConnectLate)) : dialed.error()));
    }
    conn = std::make_unique<Connection>();
    conn->host = req.host;
    conn->port = req.port;
    conn->conn = std::move(*dialed);
  }
  std::string body;
  detail::RoundTrip trip;
  const std::string wire = detail::encodeRequest(req, fmt::format("{}:{}", req.host, req.port), true);
  Status st = detail::roundTrip(
      conn->conn, headerCtx, limited, wire, req.method, nullptr,
      [&body, bodyLimit](std::string_view piece) {
        body.append(piece.substr(0, bodyLimit - body.size()));
        return body.size() < bodyLimit;
      },
      trip);
  headCame = trip.headCame;
  if (!st) return fail(failed(st.error()));
  trip.head.body = std::move(body);
  // A reply cut at the bound leaves bytes on the connection: it cannot carry
  // another exchange.
  if (trip.reusable && !trip.stopped) giveBack(std::move(conn));
  return std::move(trip.head);
}

}  // namespace zorv::http
