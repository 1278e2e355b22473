#include "base/http/tls.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/http/wire.hpp"
#include "base/wait.hpp"

namespace zorv::http::detail {

struct TlsSession::State {
  int fd = -1;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> tlsCtx{nullptr, &::SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl{nullptr, &::SSL_free};
  BIO* in = nullptr;   // owned by ssl: what came off the socket
  BIO* out = nullptr;  // owned by ssl: what is to go onto it
  bool peerEnded = false;

  // Sends whatever the session has written so far.
  Status flush(const Context& ctx) {
    char piece[16 * 1024];
    while (BIO_ctrl_pending(out) > 0) {
      int n = BIO_read(out, piece, sizeof piece);
      if (n <= 0) break;
      if (Status st = sendAll(ctx, fd, std::string_view(piece, static_cast<std::size_t>(n))); !st) {
        ZORV_TRY(ctx.err());
        return fail(std::string(kWriteFailed));
      }
    }
    return ok();
  }

  // Hands the session what the socket has, waiting for at least one byte.
  Status pull(const Context& ctx) {
    char piece[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
      if (n > 0) {
        BIO_write(in, piece, static_cast<int>(n));
        return ok();
      }
      if (n == 0) {
        // From now on the session reads the stream's end instead of waiting.
        peerEnded = true;
        BIO_set_mem_eof_return(in, 0);
        return ok();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::string(kReadFailed));
      ZORV_TRY(waitReadable(ctx, fd));
    }
  }

  // Runs op until it completes, moving bytes both ways as the session asks.
  // Returns op's result, 0 once the peer closed the session.
  template <class Op>
  Result<int> drive(const Context& ctx, Op op, std::string_view failure) {
    for (;;) {
      ERR_clear_error();
      int r = op();
      int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
      ZORV_TRY(flush(ctx));
      if (e == SSL_ERROR_NONE) return r;
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ && !peerEnded) {
        ZORV_TRY(pull(ctx));
        continue;
      }
      ZORV_TRY(ctx.err());
      return fail(std::string(failure));
    }
  }
};

TlsSession::TlsSession(std::unique_ptr<State> s) : s_(std::move(s)) {}
TlsSession::~TlsSession() = default;

namespace {

bool isAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Trusts what the system's store trusts, and the certificate must name host.
Status configure(TlsSession::State& s, const std::string& host) {
  s.tlsCtx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.tlsCtx || SSL_CTX_set_default_verify_paths(s.tlsCtx.get()) != 1 ||
      SSL_CTX_set_min_proto_version(s.tlsCtx.get(), TLS1_2_VERSION) != 1)
    return fail("TLS set-up failed");
  SSL_CTX_set_verify(s.tlsCtx.get(), SSL_VERIFY_PEER, nullptr);
  s.ssl.reset(SSL_new(s.tlsCtx.get()));
  if (!s.ssl) return fail("TLS set-up failed");
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl.get());
  // The check of the name (X509_check_host, X509_check_ip_asc) runs inside
  // the chain's verification, so that a wrong server fails the handshake
  // before any request reaches it.
  if (isAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("TLS set-up failed");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(s.ssl.get(), host.c_str()) != 1)
      return fail("TLS set-up failed");
  }
  s.in = BIO_new(BIO_s_mem());
  s.out = BIO_new(BIO_s_mem());
  if (s.in == nullptr || s.out == nullptr) {
    BIO_free(s.in);
    BIO_free(s.out);
    return fail("TLS set-up failed");
  }
  // An empty input buffer means "wait for more", not the stream's end.
  BIO_set_mem_eof_return(s.in, -1);
  SSL_set_bio(s.ssl.get(), s.in, s.out);
  SSL_set_connect_state(s.ssl.get());
  return ok();
}

}  // namespace

Result<std::unique_ptr<TlsSession>> TlsSession::start(const Context& ctx, int fd, const std::string& host) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  ZORV_TRY(configure(*s, host));
  SSL* ssl = s->ssl.get();
  Result<int> shook = s->drive(
      ctx, [ssl] { return SSL_do_handshake(ssl); }, "TLS handshake failed");
  if (shook && *shook > 0) return std::unique_ptr<TlsSession>(new TlsSession(std::move(s)));
  ZORV_TRY(ctx.err());
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    return fail(fmt::format("server certificate not trusted: {}", X509_verify_cert_error_string(verified)));
  return fail("TLS handshake failed");
}

Status TlsSession::send(const Context& ctx, std::string_view data) {
  SSL* ssl = s_->ssl.get();
  while (!data.empty()) {
    const int n = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    int wrote = ZORV_TRY(s_->drive(
        ctx, [&] { return SSL_write(ssl, data.data(), n); }, kWriteFailed));
    if (wrote <= 0) return fail(std::string(kWriteFailed));
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

Result<std::size_t> TlsSession::recv(const Context& ctx, char* buf, std::size_t n) {
  SSL* ssl = s_->ssl.get();
  const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  int got = ZORV_TRY(s_->drive(
      ctx, [&] { return SSL_read(ssl, buf, want); }, kReadFailed));
  return static_cast<std::size_t>(got);
}

}  // namespace zorv::http::detail
