/*
 * Performs the update client's single streamed GET. Each body piece goes straight to the caller's
 * writer, and a redirect that names a Location is refused at the head. The call is bounded by
 * Timeout when it is positive, and otherwise only by the caller's context.
 */
#include "core/updates/client.hpp"

#include <cstdint>
#include <span>

#include "base/http/http.hpp"

namespace zorv::updates {

namespace {

// Only these five statuses carrying a Location count as redirects; a 302 without Location is
// returned as an ordinary reply.
bool isRedirect(const http::Response& r) {
  int s = r.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && r.header("Location").has_value();
}

}  // namespace

Result<int> Client::Get(const Context& ctx, std::string_view url, io::Writer& body) const {
  auto [callCtx, cancel] = Timeout.count() > 0 ? ctx.withTimeout(Timeout) : ctx.withCancel();
  http::StreamHandlers handlers{
      .head = [](const http::Response& head) -> Status {
        if (isRedirect(head)) return fail("update redirects prohibited");
        return ok();
      },
      .body =
          [&body](std::string_view piece) {
            return body.write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
          }};
  return http::getStream(callCtx, url, handlers);
}

}  // namespace zorv::updates
