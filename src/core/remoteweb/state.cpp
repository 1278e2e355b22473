/*
 * Reads the remote Web state files (configuration, certificate and private key) from a data
 * directory, judges the TLS identity they describe, and checks receipts against a requested setup.
 * readStateFile first walks the path with lstat through examine, then opens it beneath the
 * directory without links and compares device and inode, so a swap between the two steps is
 * refused. loadIdentity uses a caller-supplied StateReader to fetch remote-web.json and then the
 * certificate and key files it names. It proves that the key matches the leaf and checks the
 * leaf's validity, key usage and coverage of every authority. renews and ValidateAt work only from
 * a receipt's public PEM chain, re-parsing the leaf and recomputing its fingerprint and expiry.
 */
#include "core/remoteweb/state.hpp"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/x509.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/text/paths.hpp"
#include "base/time/clock.hpp"

namespace zorv::remoteweb {

namespace {

// Reported when the open meets a link or a non-directory, or reaches a file other than the one
// examined.
constexpr const char* kChanged = "remote Web state changed while opening";

// Refuses empty and absolute paths, backslashes, colons, NUL bytes and any path text::clean would
// change; the explicit length 3 keeps the NUL in the search set, since a C string would end before
// it.
bool relativeClean(std::string_view p) {
  return !p.empty() && !p.starts_with('/') &&
         p.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos && text::clean(p) == p;
}

// Every element from the data directory down, without following a link;
// the final one's information.
Result<fs::FileInfo> examine(std::string_view dataDirectory, std::string_view relative, std::size_t limit) {
  // Grows one element at a time, so each directory on the way is lstat'ed before anything beneath
  // it.
  std::string prefix(dataDirectory);
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = relative.find('/', at);
    const std::string_view element =
        relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // An empty element (from "a//b" or a trailing slash) or a leading dot (".", "..", hidden
    // names) ends the walk.
    if (element.empty() || element.starts_with('.'))
      return fail("hidden/traversing remote Web state path refused");
    prefix += "/";
    prefix += element;
    // lstat reports a link as itself, so a symlink anywhere on the path is seen, not followed.
    const fs::FileInfo info = ZORV_TRY(fs::lstat(prefix));
    const bool last = slash == std::string_view::npos;
    if (info.isSymlink() || (!last && !info.isDir()))
      return fail("remote Web state symlink or non-directory refused");
    if (last) {
      // Only the final element's type and size are judged here; a size of 0 is refused as well as
      // one over limit.
      if (!info.isRegular() || info.size < 1 || info.size > limit) {
        return fail("bounded regular remote Web state file with private permissions required");
      }
      return info;
    }
    at = slash + 1;
  }
}

}  // namespace

Result<std::string> readStateFile(std::string_view dataDirectory, std::string_view relative, bool check,
                                  std::size_t limit, const StateCheck& checkFile,
                                  const StateReadHooks& hooks) {
  if (!relativeClean(relative)) return fail("relative normalized remote Web state path required");
  const fs::FileInfo examined = ZORV_TRY(examine(dataDirectory, relative, limit));
  // Runs in the window between examination and opening, where a swap would happen.
  if (hooks.afterExamination) hooks.afterExamination();
  // Opened beneath the directory without links and without waiting: what
  // was examined may since have been replaced by a link or a pipe.
  const fs::Root root = ZORV_TRY(fs::Root::open(dataDirectory));
  // O_NONBLOCK keeps a FIFO swapped in after the examination from blocking the open.
  auto opened = root.openNoLinks(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    const int err = opened.error().sysErrno();
    // A link or non-directory met during the open means the path changed since examination.
    if (err == ELOOP || err == ENOTDIR) return fail(kChanged);
    return fail(opened.error());
  }
  const fs::FileInfo now = ZORV_TRY(opened->stat());
  // Same device and inode proves the opened file is the one examined, not merely one at the same
  // path.
  if (!now.isRegular() || now.dev != examined.dev || now.ino != examined.ino) return fail(kChanged);
  if (check) ZORV_TRY(checkFile(*opened));
  // Asking for one byte more detects growth since the examination: with limit 65536, getting 65537
  // bytes fails.
  auto bytes = opened->readAtMost(limit + 1);
  if (!bytes || bytes->size() > limit) return fail("remote Web state read limit exceeded");
  return std::move(*bytes);
}

namespace {

constexpr std::size_t kConfigLimit = 65536;
constexpr std::size_t kKeyLimit = 65536;
constexpr std::size_t kCertificateLimit = 262144;
constexpr const char* kConfigFile = "remote-web.json";
constexpr const char* kCertificateType = "CERTIFICATE";

// A failed host check counts as not covered.
bool covers(std::span<const std::uint8_t> leaf, std::string_view authority) {
  auto covered = crypto::coversHost(leaf, authorityHost(authority));
  return covered && *covered;
}

// The key file's bytes, cleared however the load ends.
struct Secret {
  std::string bytes;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

Result<Config> decodeConfig(std::string_view bytes) {
  Config config;
  Status st = json::decodeStrict(bytes, config);
  if (st) return config;
  // This one cause gets its own message; it is recognised by its error text.
  if (st.error().text() == "trailing JSON content") return fail("trailing remote Web configuration content");
  // Duplicate keys included: the file is ours, and nothing of ours writes one.
  return fail(Error::withCause("strict remote Web configuration required", st.error()));
}

// The certificate blocks of the file (others are passed over) and the first
// private-key block of the key file, which must belong together.
Result<std::vector<std::vector<std::uint8_t>>> keyPair(std::string_view certificatePem,
                                                       std::string_view keyPem) {
  // Also the error when the certificate file has no certificate block or the key file has no
  // private-key block.
  const Error mismatch = Error::msg("matching remote Web TLS certificate and private key required");
  std::vector<std::vector<std::uint8_t>> chain;
  for (auto d = crypto::pemDecode(certificatePem); d.block; d = crypto::pemDecode(d.rest)) {
    if (d.block->type == kCertificateType) chain.push_back(std::move(d.block->bytes));
  }
  std::optional<crypto::PemBlock> key;
  for (auto d = crypto::pemDecode(keyPem); d.block; d = crypto::pemDecode(d.rest)) {
    // Accepts "PRIVATE KEY" and typed forms such as "RSA PRIVATE KEY"; only the first match is
    // used.
    if (d.block->type == "PRIVATE KEY" || d.block->type.ends_with(" PRIVATE KEY")) {
      key = std::move(d.block);
      break;
    }
  }
  if (chain.empty() || !key) return fail(mismatch);
  // Only the leaf, the first certificate block, is compared with the key.
  Status matched = crypto::matchPrivateKey(chain.front(), key->bytes);
  // Cleared before the result is examined, so both the success and failure paths leave no decoded
  // key.
  explicit_bzero(key->bytes.data(), key->bytes.size());
  if (!matched) return fail(Error::withCause(mismatch.text(), matched.error()));
  return chain;
}

// With `at`, the leaf must be valid then.
Status serverLeaf(const crypto::Certificate& leaf, const std::set<std::string>& authorities,
                  const std::optional<time::Instant>& at) {
  // The window is half-open: valid from notBefore inclusive up to notAfter exclusive.
  if (at &&
      (*at < time::Instant::fromUnix(leaf.notBefore) || *at >= time::Instant::fromUnix(leaf.notAfter))) {
    return fail("currently valid remote Web TLS certificate required");
  }
  const auto& usages = leaf.extendedKeyUsages;
  // An empty extended key usage list places no restriction; otherwise server auth or any usage
  // must be listed.
  if (!usages.empty() && std::none_of(usages.begin(), usages.end(), [](const std::string& u) {
        return u == crypto::kExtKeyUsageServerAuth || u == crypto::kExtKeyUsageAny;
      })) {
    return fail("remote Web certificate must permit TLS server authentication");
  }
  for (const std::string& authority : authorities) {
    if (!covers(leaf.der, authority))
      return fail("remote Web TLS certificate must cover every configured origin");
  }
  return ok();
}

Result<std::optional<Identity>> loadIdentity(std::string_view dataDirectory, const StateReader& read,
                                             const std::optional<time::Instant>& validAt) {
  // The configuration and key are read with the private-file check, the certificate without it.
  auto configBytes = read(dataDirectory, kConfigFile, true, kConfigLimit);
  if (!configBytes) {
    // Only a missing configuration means no identity; a missing certificate or key named by it is
    // an error.
    if (configBytes.error().isNotFound()) return std::nullopt;
    return fail(configBytes.error().wrap("remote Web configuration"));
  }
  Identity id;
  id.config = ZORV_TRY(decodeConfig(*configBytes));
  id.authorities = ZORV_TRY(Authorities(id.config));
  auto certificate = read(dataDirectory, id.config.certificateFile, false, kCertificateLimit);
  if (!certificate) return fail(certificate.error().wrap("remote Web certificate"));
  Secret key;
  {
    auto keyBytes = read(dataDirectory, id.config.privateKeyFile, true, kKeyLimit);
    if (!keyBytes) return fail(keyBytes.error().wrap("remote Web private key"));
    key.bytes = std::move(*keyBytes);
  }
  id.chain = ZORV_TRY(keyPair(*certificate, key.bytes));
  // Parses just one certificate, the leaf.
  auto leaf = crypto::parseCertificates(id.chain.front(), 1);
  if (!leaf)
    return fail(Error::withCause("currently valid remote Web TLS certificate required", leaf.error()));
  ZORV_TRY(serverLeaf(leaf->front(), id.authorities, validAt));
  id.notBefore = time::Instant::fromUnix(leaf->front().notBefore);
  id.notAfter = time::Instant::fromUnix(leaf->front().notAfter);
  // Re-encoding keeps only the certificate blocks, whatever else the certificate file held.
  for (const auto& der : id.chain) id.chainPem += crypto::pemEncode(kCertificateType, der);
  return id;
}

}  // namespace

Result<std::optional<Identity>> readIdentity(std::string_view dataDirectory, const StateReader& read,
                                             const time::Clock& clock) {
  return loadIdentity(dataDirectory, read, clock.now());
}

Result<std::optional<Identity>> readStoredIdentity(std::string_view dataDirectory, const StateReader& read) {
  return loadIdentity(dataDirectory, read, std::nullopt);
}

bool renewalDue(const time::Instant& notBefore, const time::Instant& notAfter, const time::Instant& at) {
  // The difference is negative for an expired leaf and so also falls within the window; e.g. 20
  // days left is at most 30 days, so renewal is due.
  return at < notBefore || notAfter - at <= kRenewalWindow;
}

Report Identity::report(std::string_view dataDirectory) const {
  // An error from isSelfSigned reports the chain as not self-signed.
  const auto self = crypto::isSelfSigned(chain.front());
  return Report{.formatVersion = 1,
                .address = config.address,
                .origins = config.origins,
                .certificateFile = text::join(dataDirectory, config.certificateFile),
                .certificatePem = chainPem,
                .certificateSha256 = encoding::hexEncode(crypto::sha256(chain.front())),
                .expiresAt = time::formatRfc3339Seconds(notAfter),
                .selfSigned = self && *self,
                .browserTrustNeeded = true,
                .servicesStarted = false,
                .plcContacted = false};
}

namespace {

// The receipt's certificates: public ones only, each parseable; the leaf's
// description.
Result<crypto::Certificate> publicChainLeaf(std::string_view pem) {
  // Requires the text to start with a certificate block; empty text fails here, so the loop below
  // always sets leaf.
  auto first = crypto::pemDecode(pem);
  if (!first.block || first.block->type != kCertificateType)
    return fail("public remote Web certificate required");
  std::optional<crypto::Certificate> leaf;
  std::string_view rest = pem;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  // Stops only when nothing but whitespace remains, so any trailing non-certificate block or stray
  // text fails.
  while (!std::all_of(rest.begin(), rest.end(), space)) {
    auto d = crypto::pemDecode(rest);
    if (!d.block || d.block->type != kCertificateType)
      return fail("only public certificates may be returned");
    auto parsed = crypto::parseCertificates(d.block->bytes, 1);
    if (!parsed) return fail(Error::withCause("invalid public certificate chain", parsed.error()));
    // The first block parsed is the leaf.
    if (!leaf) leaf = std::move(parsed->front());
    rest = d.rest;
  }
  return std::move(*leaf);
}

}  // namespace

bool renews(const Report& renewed, const Report& recorded, const time::Instant& at) {
  // A recorded chain that does not parse yields false rather than an error.
  if (renewed.address != recorded.address || renewed.origins != recorded.origins) return false;
  auto leaf = publicChainLeaf(recorded.certificatePem);
  return leaf &&
         renewalDue(time::Instant::fromUnix(leaf->notBefore), time::Instant::fromUnix(leaf->notAfter), at);
}

Status ValidateAt(const Report& report, const Setup& requested, const time::Instant& at) {
  // The requested setup itself must be valid, and the receipt must report format 1, the same
  // listener and origins, and nothing started or contacted.
  if (!Validate(requested) || report.formatVersion != 1 || report.address != requested.address ||
      report.origins != requested.origins || report.servicesStarted || report.plcContacted ||
      !report.browserTrustNeeded || report.certificatePem.size() > kCertificateLimit) {
    return fail("remote Web receipt differs from the requested offline setup");
  }
  const crypto::Certificate leaf = ZORV_TRY(publicChainLeaf(report.certificatePem));
  const auto notAfter = time::Instant::fromUnix(leaf.notAfter);
  // Fingerprint and expiry are recomputed from the leaf and must equal the receipt's text exactly.
  if (at < time::Instant::fromUnix(leaf.notBefore) || at >= notAfter ||
      encoding::hexEncode(crypto::sha256(leaf.der)) != report.certificateSha256 ||
      time::formatRfc3339Seconds(notAfter) != report.expiresAt) {
    return fail("remote Web certificate fingerprint or expiry could not be verified");
  }
  for (const std::string& origin : requested.origins) {
    if (!covers(leaf.der, std::string_view(origin).substr(std::string_view("https://").size()))) {
      return fail("remote Web certificate does not cover the selected origin");
    }
  }
  return ok();
}

Status Validate(const Report& report, const Setup& requested) {
  // Uses the system clock's current time as the moment of validation.
  return ValidateAt(report, requested, time::systemClock().now());
}

}  // namespace zorv::remoteweb
