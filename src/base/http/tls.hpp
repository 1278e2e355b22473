#pragma once

// Internal to base/http: the TLS side of a connection. OpenSSL works on
// memory buffers only; this class moves their bytes over the socket itself,
// so that every wait goes through the context and no write can raise
// SIGPIPE.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::http::detail {

class TlsSession {
 public:
  // Shakes hands over the connected socket fd, the server verified as host
  // (a name, or an IP address in its text form).
  static Result<std::unique_ptr<TlsSession>> start(const Context& ctx, int fd, const std::string& host);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Status send(const Context& ctx, std::string_view data);
  // At most n bytes; 0 once the peer has closed the session.
  Result<std::size_t> recv(const Context& ctx, char* buf, std::size_t n);

  struct State;

 private:
  explicit TlsSession(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zorv::http::detail
