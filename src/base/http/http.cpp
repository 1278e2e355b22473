#include "base/http/http.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <httplib.h>

#include "base/fd.hpp"
#include "base/http/socket_guard.hpp"
#include "base/text/url.hpp"

namespace zorv::http {

namespace {

using detail::describe;
using detail::Interrupt;
using detail::QuietPipe;

// The longest a single connect, read or write may wait when the context
// carries no deadline. Below INT_MAX milliseconds, the unit of httplib's poll.
constexpr std::chrono::hours kUnbounded{24};

// What one exchange reads: the body up to its bound.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool limitReached = false;

  bool take(const char* data, std::size_t n) {
    std::size_t room = limit - body.size();
    body.append(data, std::min(n, room));
    if (body.size() < limit) return true;
    // The bound is ours: stop reading here and keep what came.
    limitReached = true;
    return false;
  }
};

// Until the context's deadline, rounded up to httplib's milliseconds so that
// a wait never ends before the deadline has passed; kUnbounded without one.
std::chrono::milliseconds waitLimit(const Context& ctx) {
  std::chrono::milliseconds limit = kUnbounded;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  return limit;
}

void configure(httplib::Client& client, const Context& ctx, const std::shared_ptr<Interrupt>& interrupt) {
  client.set_address_family(AF_INET);
  client.set_follow_location(false);
  client.set_keep_alive(false);
  client.set_decompress(false);
  client.set_url_encode(false);
  // The request goes out as head and body in two writes: the second must not
  // wait for the first one's acknowledgement.
  client.set_tcp_nodelay(true);
  client.set_socket_options([interrupt](int fd) { interrupt->adopt(fd); });
  // The deadline also bounds each of httplib's own waits, which spares a
  // deadline's end the hop through the timer thread.
  auto limit = waitLimit(ctx);
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(limit);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit - sec).count();
  client.set_connection_timeout(sec.count(), usec);
  client.set_read_timeout(sec.count(), usec);
  client.set_write_timeout(sec.count(), usec);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

Result<Response> exchange(const Context& ctx, const Request& req, std::size_t bodyLimit) {
  ZORV_TRY(ctx.err());
  const std::string url = fmt::format("http://{}:{}{}", req.host, req.port, req.path);
  auto interrupt = std::make_shared<Interrupt>();
  Sink sink{.body = {}, .limit = bodyLimit, .limitReached = false};
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  try {
    httplib::Client client(req.host, req.port);
    configure(client, ctx, interrupt);
    httplib::Request out;
    out.method = req.method;
    out.path = req.path;
    for (const Header& h : req.headers) out.headers.emplace(h.name, h.value);
    out.body = req.body;
    out.content_receiver = [&sink](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      return sink.take(data, n);
    };
    QuietPipe quiet;
    DoneRegistration ended = ctx.onDone([interrupt] { interrupt->end(); });
    sent = client.send(out, res, error);
  } catch (const std::exception& e) {
    return fail(fmt::format("{} \"{}\": {}", req.method, url, e.what()));
  }
  if (!sent) {
    if (Status st = ctx.err(); !st) return fail(st.error());
    if (!(error == httplib::Error::Canceled && sink.limitReached)) {
      return fail(fmt::format("{} \"{}\": {}", req.method, url, describe(error)));
    }
  }
  Response reply{.status = res.status, .headers = {}, .body = std::move(sink.body)};
  for (const auto& [name, value] : res.headers) reply.headers.push_back({name, value});
  return reply;
}

namespace {

// What one streamed exchange saw: the first handler error ends it.
struct StreamState {
  std::optional<Error> failure;
  int status = 0;
};

Result<text::URL> streamURL(std::string_view url) {
  text::URL u = ZORV_TRY(text::parseURL(url));
  if ((u.scheme != "http" && u.scheme != "https") || !u.hasAuthority || u.host.empty() || u.rawUserInfo)
    return fail(fmt::format("GET \"{}\": unsupported URL", url));
  return u;
}

}  // namespace

Result<int> getStream(const Context& ctx, std::string_view url, const StreamHandlers& handlers) {
  ZORV_TRY(ctx.err());
  text::URL u = ZORV_TRY(streamURL(url));
  std::string path = u.rawPath.empty() ? "/" : u.rawPath;
  if (u.hasQuery) path += "?" + u.rawQuery;
  auto interrupt = std::make_shared<Interrupt>();
  StreamState state;
  httplib::Error error = httplib::Error::Success;
  try {
    httplib::Client client(u.scheme + "://" + u.rawHost);
    if (!client.is_valid()) return fail(fmt::format("GET \"{}\": unsupported URL", url));
    configure(client, ctx, interrupt);
    client.set_address_family(AF_UNSPEC);
    client.enable_server_certificate_verification(true);
    QuietPipe quiet;
    DoneRegistration ended = ctx.onDone([interrupt] { interrupt->end(); });
    httplib::Result res = client.Get(
        path, httplib::Headers{},
        [&](const httplib::Response& r) {
          Response head{.status = r.status, .headers = {}, .body = {}};
          for (const auto& [name, value] : r.headers) head.headers.push_back({name, value});
          state.status = r.status;
          if (Status st = handlers.head(head); !st) state.failure = st.error();
          return !state.failure;
        },
        [&](const char* data, std::size_t n) {
          if (Status st = handlers.body(std::string_view(data, n)); !st) state.failure = st.error();
          return !state.failure;
        });
    error = res.error();
  } catch (const std::exception& e) {
    return fail(fmt::format("GET \"{}\": {}", url, e.what()));
  }
  if (state.failure) return fail(*state.failure);
  if (error != httplib::Error::Success) {
    if (Status st = ctx.err(); !st) return fail(st.error());
    return fail(fmt::format("GET \"{}\": {}", url, describe(error)));
  }
  return state.status;
}

}  // namespace zorv::http
