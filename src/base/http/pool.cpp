#include "base/http/pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "base/http/socket_guard.hpp"

namespace zorv::http {

using SteadyClock = std::chrono::steady_clock;

struct Pool::Connection {
  std::string host;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
  // Reaches the connection's current socket; a new one replaces it.
  std::shared_ptr<detail::Interrupt> interrupt = std::make_shared<detail::Interrupt>();
  SteadyClock::time_point lastUsed{};
  // Shuts the socket once the connection has been idle for the limit, so
  // that an idle connection does not outlive it when no call comes.
  DoneRegistration idleEnd{};
};

namespace {

void setTimeout(std::chrono::nanoseconds d, const std::function<void(time_t, time_t)>& set) {
  auto ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(d), std::chrono::milliseconds(1));
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(ms);
  set(static_cast<time_t>(sec.count()),
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::microseconds>(ms - sec).count()));
}

std::unique_ptr<Pool::Connection> connectionTo(const Request& req) {
  auto conn = std::make_unique<Pool::Connection>();
  conn->host = req.host;
  conn->port = req.port;
  conn->client = std::make_unique<httplib::Client>(req.host, req.port);
  httplib::Client& c = *conn->client;
  c.set_address_family(AF_INET);
  c.set_follow_location(false);
  c.set_keep_alive(true);
  c.set_decompress(false);
  c.set_url_encode(false);
  c.set_tcp_nodelay(true);
  c.set_socket_options([interrupt = conn->interrupt](int fd) { interrupt->adopt(fd); });
  return conn;
}

// The time left until the context's deadline, which withTimeout has set.
std::chrono::nanoseconds left(const Context& ctx) {
  auto dl = ctx.deadline();
  return dl ? std::max(*dl - SteadyClock::now(), SteadyClock::duration::zero())
            : SteadyClock::duration::zero();
}

// Each of httplib's own waits ends by the exchange's deadline at the latest.
void applyLimits(httplib::Client& client, std::chrono::nanoseconds connect, const Context& limited) {
  setTimeout(std::min(connect, left(limited)),
             [&](time_t s, time_t us) { client.set_connection_timeout(s, us); });
  setTimeout(left(limited), [&](time_t s, time_t us) {
    client.set_read_timeout(s, us);
    client.set_write_timeout(s, us);
  });
}

httplib::Request outgoing(const Request& req) {
  httplib::Request out;
  out.method = req.method;
  out.path = req.path;
  for (const Header& h : req.headers) out.headers.emplace(h.name, h.value);
  out.body = req.body;
  return out;
}

}  // namespace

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
  {
    std::lock_guard lock(mu_);
    dropExpired(SteadyClock::now());
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [&](const auto& c) { return c->host == req.host && c->port == req.port; });
    if (it != idle_.end()) {
      auto conn = std::move(*it);
      idle_.erase(it);
      conn->idleEnd.reset();
      std::lock_guard shut(conn->interrupt->mu);
      if (!conn->interrupt->ended) return conn;
    }
  }
  return connectionTo(req);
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
  conn->idleEnd =
      Context::background().withTimeout(options_.idle).first.onDone([interrupt = conn->interrupt] {
        interrupt->end();
      });
  idle_.push_back(std::move(conn));
}

Result<Response> Pool::exchange(const Context& ctx, const Request& req, std::size_t bodyLimit) {
  ZORV_TRY(ctx.err());
  const std::string url = fmt::format("http://{}:{}{}", req.host, req.port, req.path);
  auto conn = take(req);
  auto interrupt = conn->interrupt;
  {
    std::lock_guard lock(interrupt->mu);
    interrupt->ended = false;
  }
  auto [limited, cancel] = ctx.withTimeout(options_.exchange);
  auto [headerWait, cancelHeaderWait] = Context::background().withTimeout(options_.headers);
  std::atomic<bool> headersLate{false};
  std::string body;
  bool limitReached = false;
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  try {
    httplib::Client& client = *conn->client;
    applyLimits(client, options_.connect, limited);
    httplib::Request out = outgoing(req);
    DoneRegistration headersDue = headerWait.onDone([&headersLate, interrupt] {
      headersLate = true;
      interrupt->end();
    });
    out.response_handler = [&headersDue](const httplib::Response&) {
      headersDue.reset();
      return true;
    };
    out.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      body.append(data, std::min(n, bodyLimit - body.size()));
      limitReached = body.size() >= bodyLimit;
      return !limitReached;
    };
    detail::QuietPipe quiet;
    DoneRegistration ended = limited.onDone([interrupt] { interrupt->end(); });
    sent = client.send(out, res, error);
    ended.reset();
    headersDue.reset();
  } catch (const std::exception& e) {
    return fail(fmt::format("{} \"{}\": {}", req.method, url, e.what()));
  }
  const Status exchangeEnd = limited.err();
  cancel();
  cancelHeaderWait();
  if (!sent) {
    if (Status st = ctx.err(); !st) return fail(st.error());
    if (headersLate) return fail(fmt::format("{} \"{}\": no reply headers in time", req.method, url));
    if (!exchangeEnd) return fail(fmt::format("{} \"{}\": {}", req.method, url, exchangeEnd.error().text()));
    if (!(error == httplib::Error::Canceled && limitReached)) {
      return fail(fmt::format("{} \"{}\": {}", req.method, url, detail::describe(error)));
    }
  }
  Response reply{.status = res.status, .headers = {}, .body = std::move(body)};
  for (const auto& [name, value] : res.headers) reply.headers.push_back({name, value});
  bool interrupted = false;
  {
    std::lock_guard lock(interrupt->mu);
    interrupted = interrupt->ended;
  }
  // A reply cut at the bound leaves bytes on the connection; one the
  // context ended may have been shut: neither can carry another exchange.
  if (sent && !limitReached && !interrupted) giveBack(std::move(conn));
  return reply;
}

}  // namespace zorv::http
