#include "runtime/manager/legacy/legacy_pki.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/crypto/pem.hpp"
#include "base/crypto/x509.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "base/text/url.hpp"
#include "core/platform/private_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kMaxPKIFile = 1 << 20;
constexpr std::size_t kMaxChain = 16;
constexpr int kMinKeyBits = 2048;
constexpr int kMaxKeyBits = 8192;
constexpr std::size_t kMaxURI = 2048;

constexpr std::string_view kPemBegin = "-----BEGIN";

// Every component from the path up to "/" is queried without following
// links; components that do not exist are passed over, and the highest of
// them is the answer once no link turned up.
Status noPKILinks(std::string_view path) {
  if (!text::isAbs(path) || text::clean(path) != path) {
    return fail("absolute normalized OPC UA PKI path required");
  }
  std::optional<Error> missing;
  for (std::string p(path);; p = text::dir(p)) {
    auto info = fs::lstat(p);
    if (info && info->isSymlink()) return fail("symlink in OPC UA PKI path");
    if (!info) {
      if (!info.error().isNotFound()) return fail(info.error());
      missing = info.error();
    }
    if (p == "/") break;
  }
  if (missing) return fail(*missing);
  return ok();
}

// The open neither follows a link nor waits on a pipe swapped in after the
// query; either shows as another file than the one queried.
Result<std::string> readPKIFile(std::string_view path, bool privateFile) {
  ZORV_TRY(noPKILinks(path));
  auto queried = fs::lstat(path);
  if (!queried || !queried->isRegular() || queried->size > kMaxPKIFile) {
    return fail("bounded regular OPC UA PKI file required");
  }
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  fs::FileInfo opened = ZORV_TRY(f.stat());
  if (opened.dev != queried->dev || opened.ino != queried->ino || !opened.isRegular()) {
    return fail("OPC UA PKI file changed while opening");
  }
  if (privateFile) ZORV_TRY(platform::checkPrivateHandle(f, false));
  auto data = f.readAtMost(kMaxPKIFile + 1);
  if (!data || data->size() > kMaxPKIFile) return fail("OPC UA PKI file exceeds size limit");
  return std::move(*data);
}

// The first PEM block of the text, unless the decoder had to pass over a
// malformed block to find it: that one counts as a block of its own.
std::optional<crypto::PemDecoded> firstPemBlock(std::string_view text) {
  crypto::PemDecoded d = crypto::pemDecode(text);
  if (!d.block) return std::nullopt;
  std::string_view consumed = text.substr(0, text.size() - d.rest.size());
  if (consumed.find(kPemBegin) != consumed.rfind(kPemBegin)) return std::nullopt;
  return d;
}

Result<std::vector<crypto::Certificate>> certificateBytes(std::string_view data) {
  std::string_view rest = text::trimSpace(data);
  std::vector<std::uint8_t> der;
  if (rest.starts_with(kPemBegin)) {
    while (!rest.empty()) {
      std::optional<crypto::PemDecoded> d;
      if (rest.starts_with(kPemBegin)) d = firstPemBlock(rest);
      if (!d || d->block->type != "CERTIFICATE" || !d->block->headers.empty()) {
        return fail("invalid OPC UA PEM certificate chain");
      }
      der.insert(der.end(), d->block->bytes.begin(), d->block->bytes.end());
      rest = text::trimSpace(d->rest);
    }
  } else {
    der.assign(data.begin(), data.end());
  }
  auto chain = crypto::parseCertificates(der, kMaxChain);
  if (!chain) return fail("invalid bounded OPC UA certificate chain");
  return std::move(*chain);
}

Result<crypto::RSAPrivateKey> clientKey(std::string_view data) {
  std::optional<crypto::PemDecoded> d = firstPemBlock(data);
  if (!d || !d->block->headers.empty() || !text::trimSpace(d->rest).empty()) {
    return fail("invalid OPC UA client private key");
  }
  std::optional<crypto::PrivateKeyEncoding> encoding;
  if (d->block->type == "RSA PRIVATE KEY") encoding = crypto::PrivateKeyEncoding::PKCS1;
  if (d->block->type == "PRIVATE KEY") encoding = crypto::PrivateKeyEncoding::PKCS8;
  std::optional<crypto::RSAPrivateKey> key;
  if (encoding) {
    if (auto parsed = crypto::parseRSAPrivateKey(d->block->bytes, *encoding)) key = std::move(*parsed);
  }
  if (!key || key->bits < kMinKeyBits || key->bits > kMaxKeyBits) {
    return fail("valid RSA OPC UA client private key required");
  }
  return std::move(*key);
}

// A URL with a scheme and no user information.
bool acceptableURI(std::string_view uri) {
  if (uri.size() > kMaxURI) return false;
  auto url = text::parseURL(uri);
  return url && !url->scheme.empty() && !url->rawUserInfo;
}

struct ClientIdentity {
  std::vector<crypto::Certificate> chain;
  crypto::RSAPrivateKey key;
};

Result<ClientIdentity> parseClientIdentityValidity(std::string_view certificate, std::string_view key) {
  std::vector<crypto::Certificate> chain = ZORV_TRY(certificateBytes(certificate));
  crypto::RSAPrivateKey rsa = ZORV_TRY(clientKey(key));
  // Equal SubjectPublicKeyInfo bytes also make the certificate's key RSA.
  const crypto::Certificate& client = chain.front();
  if (client.publicKey != rsa.publicKey || client.uris.size() != 1 || !acceptableURI(client.uris.front())) {
    return fail("OPC UA client certificate identity/validity/key mismatch");
  }
  const auto& usages = client.extendedKeyUsages;
  bool clientAuth = usages.empty() || std::any_of(usages.begin(), usages.end(), [](const std::string& oid) {
                      return oid == crypto::kExtKeyUsageAny || oid == crypto::kExtKeyUsageClientAuth;
                    });
  if (!clientAuth) return fail("OPC UA client certificate does not permit client authentication");
  return ClientIdentity{.chain = std::move(chain), .key = std::move(rsa)};
}

}  // namespace

Result<bool> VerifyClientIdentity(std::string_view dir) {
  if (auto st = noPKILinks(dir); !st && !st.error().isNotFound()) return fail(st.error());
  auto certificate = readPKIFile(text::join(dir, "client.der"), true);
  auto key = readPKIFile(text::join(dir, "client-key.pem"), true);
  if (!certificate && !key && certificate.error().isNotFound() && key.error().isNotFound()) return false;
  if (!certificate || !key) return fail("incomplete OPC UA client identity in state archive");
  ZORV_TRY(parseClientIdentityValidity(*certificate, *key));
  return true;
}

}  // namespace zorv::manager
