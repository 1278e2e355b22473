/*
 * Imports the legacy gateway's OPC UA PKI tree into memory, and checks the client identity that an
 * archive carries. LoadLegacyNodePKI first walks the root path for links and opens the root once.
 * Every file then goes through a sourceReader, which bounds the file count and total bytes and
 * keeps a SHA-256 manifest. The client certificate and key are parsed and matched against each
 * other. Trust certificates are renamed to their DER fingerprints, and a receipt summarises the
 * source. Materialize writes the file map into a new private directory. VerifyClientIdentity
 * reuses the same guarded reads without checking dates.
 */
#include "runtime/manager/legacy/legacy_pki.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/x509.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "base/text/url.hpp"
#include "base/time/clock.hpp"
#include "core/platform/atomic.hpp"
#include "core/platform/private_unix.hpp"

namespace zorv::manager {

namespace {

// Per-file bound of 1 MiB. readPKIFile reads one byte past it, so a file that grew after it was
// examined is still caught.
constexpr std::size_t kMaxPKIFile = 1 << 20;
constexpr std::size_t kMaxChain = 16;
constexpr int kMinKeyBits = 2048;
constexpr int kMaxKeyBits = 8192;
constexpr std::size_t kMaxURI = 2048;
// Per-import totals across all files read: 1024 files and 16 MiB (16777216 = 16 × 2^20).
constexpr std::size_t kMaxFilesRead = 1024;
constexpr std::size_t kMaxBytesRead = 16777216;
// Listing bound per trust directory. One name more is requested so that an overflow can be seen.
constexpr std::size_t kMaxTrustEntries = 256;
// Limit on distinct certificates per prefix, checked against the receipt counts.
constexpr std::size_t kMaxInventory = 512;

constexpr std::string_view kPemBegin = "-----BEGIN";

// Every component from the path up to "/" is queried without following
// links; components that do not exist are passed over, and the highest of
// them is the answer once no link turned up.
Status noPKILinks(std::string_view path) {
  // An absolute, clean path guarantees that repeated text::dir reaches "/" and the loop ends. For
  // example, "/a/b" visits "/a/b", then "/a", then "/".
  if (!text::isAbs(path) || text::clean(path) != path) {
    return fail("absolute normalized OPC UA PKI path required");
  }
  std::optional<Error> missing;
  for (std::string p(path);; p = text::dir(p)) {
    auto info = fs::lstat(p);
    if (info && info->isSymlink()) return fail("symlink in OPC UA PKI path");
    if (!info) {
      // Any error other than not-found, such as a permission error, fails at once.
      if (!info.error().isNotFound()) return fail(info.error());
      // The last not-found error overwrites earlier ones, so the highest missing component is
      // kept. It is reported only after the full walk, so a link found higher up takes precedence.
      missing = info.error();
    }
    if (p == "/") break;
  }
  if (missing) return fail(*missing);
  return ok();
}

// Empty by default. It is only set through detail::setPKIOpenHook.
std::function<void(std::string_view)>& pkiOpenHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// The source tree is written by the legacy gateway's container: a
// directory of it may turn into a link at any time after the walk of
// noPKILinks. So every open goes through the root opened once, refusing a
// link at any component beneath it, and never waits on a pipe swapped in.
Result<fs::File> openBeneath(const fs::Root& root, std::string_view rel, int flags) {
  // The hook runs between examination and open, which is exactly the window a test needs to swap
  // in a link or a pipe.
  if (pkiOpenHook()) pkiOpenHook()(rel);
  return root.openNoLinks(rel, flags | O_NONBLOCK | O_NOCTTY);
}

// ELOOP is what the no-link open reports on meeting a link. It gets the same message as a link
// found by the lstat walk.
bool metLink(const Error& e) { return e.sysErrno() == ELOOP; }

Result<std::string> readPKIFile(const fs::Root& root, std::string_view rel, bool privateFile) {
  const std::string path = text::join(root.path(), rel);
  ZORV_TRY(noPKILinks(path));
  // The lstat records the size, type, device and inode. These are compared again after the open.
  auto queried = fs::lstat(path);
  if (!queried || !queried->isRegular() || queried->size > kMaxPKIFile) {
    return fail("bounded regular OPC UA PKI file required");
  }
  auto f = openBeneath(root, rel, O_RDONLY);
  if (!f && metLink(f.error())) return fail("symlink in OPC UA PKI path");
  if (!f) return fail(f.error());
  fs::FileInfo opened = ZORV_TRY(f->stat());
  // A different device or inode, or a non-regular handle, means the name was replaced between the
  // lstat and the open. A FIFO swapped in still opens under O_NONBLOCK, and then fails here.
  if (opened.dev != queried->dev || opened.ino != queried->ino || !opened.isRegular()) {
    return fail("OPC UA PKI file changed while opening");
  }
  // Only archive reads through VerifyClientIdentity ask for this check. Import reads pass false.
  if (privateFile) ZORV_TRY(platform::checkPrivateHandle(*f, false));
  // Reading at most kMaxPKIFile + 1 bytes means that a file grown past 1 MiB since the lstat
  // yields 1 MiB + 1 bytes and is refused.
  auto data = f->readAtMost(kMaxPKIFile + 1);
  if (!data || data->size() > kMaxPKIFile) return fail("OPC UA PKI file exceeds size limit");
  return std::move(*data);
}

// The root itself is opened without following a link; noPKILinks has
// already refused one above it.
Result<fs::Root> openPKIRoot(std::string_view path) {
  // O_NOFOLLOW refuses a link at the final component, and O_DIRECTORY refuses anything other than
  // a directory.
  fs::File dir = ZORV_TRY(fs::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fs::Root::fromDirectory(std::move(dir));
}

// The first PEM block of the text, unless the decoder had to pass over a
// malformed block to find it: that one counts as a block of its own.
std::optional<crypto::PemDecoded> firstPemBlock(std::string_view text) {
  crypto::PemDecoded d = crypto::pemDecode(text);
  if (!d.block) return std::nullopt;
  // The consumed prefix is everything before `rest`. If "-----BEGIN" occurs at two different
  // offsets in it, the decoder skipped an earlier, malformed block.
  std::string_view consumed = text.substr(0, text.size() - d.rest.size());
  if (consumed.find(kPemBegin) != consumed.rfind(kPemBegin)) return std::nullopt;
  return d;
}

Result<std::vector<crypto::Certificate>> certificateBytes(std::string_view data) {
  std::string_view rest = text::trimSpace(data);
  std::vector<std::uint8_t> der;
  // The input counts as PEM only when the trimmed text starts with a BEGIN line. Otherwise the
  // untrimmed input is taken as raw DER.
  if (rest.starts_with(kPemBegin)) {
    while (!rest.empty()) {
      std::optional<crypto::PemDecoded> d;
      // Each following block must also start right after trimmed whitespace. Any other text
      // between blocks leaves `d` empty and is refused.
      if (rest.starts_with(kPemBegin)) d = firstPemBlock(rest);
      if (!d || d->block->type != "CERTIFICATE" || !d->block->headers.empty()) {
        return fail("invalid OPC UA PEM certificate chain");
      }
      // The DER of all blocks is concatenated and parsed as one sequence, capped at 16
      // certificates.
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
  // The text must hold exactly one block, with no headers, followed by nothing but whitespace.
  if (!d || !d->block->headers.empty() || !text::trimSpace(d->rest).empty()) {
    return fail("invalid OPC UA client private key");
  }
  std::optional<crypto::PrivateKeyEncoding> encoding;
  // Only these two block types choose an encoding. Any other type leaves `key` empty and ends in
  // the failure below.
  if (d->block->type == "RSA PRIVATE KEY") encoding = crypto::PrivateKeyEncoding::PKCS1;
  if (d->block->type == "PRIVATE KEY") encoding = crypto::PrivateKeyEncoding::PKCS8;
  // Size, exponent and primes are judged before the consistency check: the
  // key file is the backend account's to write, and the check of a huge
  // modulus or prime would hold every operation that reads it for hours.
  std::optional<crypto::RSAPrivateKey> key;
  if (encoding) {
    // The 2048..8192 bit range is enforced inside the parser itself.
    auto parsed = crypto::parseRSAPrivateKey(d->block->bytes, *encoding, {kMinKeyBits, kMaxKeyBits});
    if (parsed) key = std::move(*parsed);
  }
  if (!key) return fail("valid RSA OPC UA client private key required");
  return std::move(*key);
}

// A URL with a scheme and no user information.
bool acceptableURI(std::string_view uri) {
  // The length cap is checked before any parsing work.
  if (uri.size() > kMaxURI) return false;
  auto url = text::parseURL(uri);
  return url && !url->scheme.empty() && !url->rawUserInfo;
}

struct ClientIdentity {
  std::vector<crypto::Certificate> chain;
  crypto::RSAPrivateKey key;
};

bool validNow(const crypto::Certificate& c) {
  const std::int64_t now = time::systemClock().now().unixSeconds();
  // Both bounds are inclusive and compared in Unix seconds.
  return now >= c.notBefore && now <= c.notAfter;
}

Result<ClientIdentity> parseClientIdentityValidity(std::string_view certificate, std::string_view key,
                                                   bool checkDates) {
  std::vector<crypto::Certificate> chain = ZORV_TRY(certificateBytes(certificate));
  crypto::RSAPrivateKey rsa = ZORV_TRY(clientKey(key));
  // Equal SubjectPublicKeyInfo bytes also make the certificate's key RSA.
  const crypto::Certificate& client = chain.front();
  // The first certificate of the chain is taken as the client's. It must carry the key's public
  // key and exactly one URI, and that URI must be acceptable. The dates are checked only when
  // asked.
  if (client.publicKey != rsa.publicKey || (checkDates && !validNow(client)) || client.uris.size() != 1 ||
      !acceptableURI(client.uris.front())) {
    return fail("OPC UA client certificate identity/validity/key mismatch");
  }
  const auto& usages = client.extendedKeyUsages;
  // An empty extended-key-usage list is unrestricted. Otherwise the list must contain the
  // any-usage OID or the clientAuth OID.
  bool clientAuth = usages.empty() || std::any_of(usages.begin(), usages.end(), [](const std::string& oid) {
                      return oid == crypto::kExtKeyUsageAny || oid == crypto::kExtKeyUsageClientAuth;
                    });
  if (!clientAuth) return fail("OPC UA client certificate does not permit client authentication");
  return ClientIdentity{.chain = std::move(chain), .key = std::move(rsa)};
}

// Every file of an import passes here, so that the bounds and the source
// manifest see all of them.
class sourceReader {
 public:
  explicit sourceReader(const fs::Root& root) : root_(root) {}

  Result<std::string> read(const std::string& rel) {
    std::string data = ZORV_TRY(readPKIFile(root_, rel, false));
    // The bounds are checked after the file is read. The byte test subtracts rather than adds, so
    // it cannot overflow: once 16 MiB has been read, any non-empty file fails. The count test
    // rejects the 1025th file.
    if (filesRead_ >= kMaxFilesRead || data.size() > kMaxBytesRead - bytesRead_) {
      return fail("original OPC UA PKI exceeds migration limit");
    }
    ++filesRead_;
    bytesRead_ += data.size();
    // Keyed by relative path. Because std::map keeps the keys sorted, the encoded manifest is in a
    // fixed order.
    manifest_[rel] = encoding::hexEncode(crypto::sha256(data));
    return data;
  }
  [[nodiscard]] std::string manifestDigest() const {
    // The import test's oracle computes the same digest from compact, key-sorted JSON of the
    // path-to-digest map.
    return encoding::hexEncode(crypto::sha256(json::encode(manifest_)));
  }

 private:
  // Held by reference, so the Root must outlive the reader.
  const fs::Root& root_;
  std::size_t filesRead_ = 0;
  std::size_t bytesRead_ = 0;
  std::map<std::string, std::string> manifest_;
};

struct trustDirectory {
  std::string_view sub;
  // Where its certificates are stored; empty for revocation lists.
  std::string_view prefix;
};

// The certificate directories come first. Both CRL entries have an empty prefix, which importTrust
// refuses as soon as they hold any name.
constexpr trustDirectory kTrustDirectories[] = {
    {"trusted/certs", "legacy-trusted/"},
    {"issuers/certs", "legacy-issuers/"},
    {"trusted/crl", ""},
    {"issuers/crl", ""},
};

Status importTrust(const fs::Root& root, sourceReader& reader, const trustDirectory& t,
                   std::map<std::string, std::string>& files) {
  // An absent trust directory is skipped. Any other failure of the link walk is returned as is.
  if (Status st = noPKILinks(text::join(root.path(), t.sub)); !st) {
    if (st.error().isNotFound()) return ok();
    return st;
  }
  const char* crowded = "bounded original Node OPC UA trust directory required";
  auto dir = openBeneath(root, t.sub, O_RDONLY | O_DIRECTORY);
  if (!dir && metLink(dir.error())) return fail("symlink in OPC UA PKI path");
  if (!dir) return fail(crowded);
  // One extra name is requested, so 257 entries show up as more than 256.
  auto names = fs::readDirNames(*dir, kMaxTrustEntries + 1);
  if (!names || names->size() > kMaxTrustEntries) return fail(crowded);
  for (const std::string& name : *names) {
    // Any entry in a CRL directory fails the import. Only an empty or absent CRL directory passes.
    if (t.prefix.empty()) return fail("original OPC UA revocation lists require explicit migration review");
    std::string data = ZORV_TRY(reader.read(std::string(t.sub) + "/" + name));
    for (crypto::Certificate& c : ZORV_TRY(certificateBytes(data))) {
      std::string der(c.der.begin(), c.der.end());
      // Naming by DER fingerprint collapses the same certificate seen twice under one prefix into
      // a single entry. Under the two different prefixes, both copies are kept.
      files[std::string(t.prefix) + certificateFingerprint(c.der) + ".der"] = std::move(der);
    }
  }
  return ok();
}

std::size_t countPrefix(const std::map<std::string, std::string>& files, std::string_view prefix) {
  std::size_t n = 0;
  // The map is sorted, so all names with the prefix are contiguous from lower_bound onward.
  for (auto it = files.lower_bound(std::string(prefix)); it != files.end() && it->first.starts_with(prefix);
       ++it) {
    ++n;
  }
  return n;
}

Status writeFileSet(std::string_view destination, const std::map<std::string, std::string>& files) {
  // The destination is forced to 0700 whatever mode mkdir gave it.
  ZORV_TRY(fs::chmod(destination, 0700));
  for (const auto& [name, bytes] : files) {
    const std::string path = text::join(destination, name);
    const std::string parent = text::dir(path);
    // Subdirectories such as legacy-trusted/ are created on demand and also forced to 0700. Files
    // at the top level need no extra directory.
    if (parent != destination) {
      ZORV_TRY(fs::mkdirAll(parent, 0700));
      ZORV_TRY(fs::chmod(parent, 0700));
    }
    ZORV_TRY(platform::AtomicWrite(path, bytes, 0600));
  }
  return ok();
}

}  // namespace

namespace detail {
// Replaces any earlier hook. Passing nullptr clears it.
void setPKIOpenHook(std::function<void(std::string_view rel)> hook) { pkiOpenHook() = std::move(hook); }
}  // namespace detail

std::string certificateFingerprint(const std::vector<std::uint8_t>& der) {
  return encoding::hexEncode(crypto::sha256(der));
}

Result<LegacyPKI> LoadLegacyNodePKI(std::string_view rootPath) {
  ZORV_TRY(noPKILinks(rootPath));
  fs::Root root = ZORV_TRY(openPKIRoot(rootPath));
  sourceReader reader(root);
  // The certificate is read before the key. Both pass through the reader, so both count toward the
  // bounds and the manifest.
  auto certificate = reader.read("own/certs/client_certificate.pem");
  if (!certificate) return fail("original Node OPC UA client certificate unavailable");
  auto key = reader.read("own/private/private_key.pem");
  if (!key) return fail("original Node OPC UA client key unavailable");
  ClientIdentity identity = ZORV_TRY(parseClientIdentityValidity(*certificate, *key, true));

  std::map<std::string, std::string> files;
  std::string chain;
  // The chain is stored as concatenated DER, without PEM armour.
  for (const crypto::Certificate& c : identity.chain) chain.append(c.der.begin(), c.der.end());
  files["client.der"] = std::move(chain);
  // The key is re-encoded as PKCS#1 PEM, whether the source was PKCS#1 or PKCS#8.
  files["client-key.pem"] = crypto::pemEncode("RSA PRIVATE KEY", identity.key.pkcs1);
  // Directories are imported in table order, and the first failure stops the import.
  for (const trustDirectory& t : kTrustDirectories) ZORV_TRY(importTrust(root, reader, t, files));

  LegacyPKIReceipt receipt{.sourceSha256 = reader.manifestDigest(),
                           .certificateSha256 = certificateFingerprint(identity.chain.front().der),
                           .applicationUri = identity.chain.front().uris.front(),
                           .trustedCount = static_cast<json::Int>(countPrefix(files, "legacy-trusted/")),
                           .issuerCount = static_cast<json::Int>(countPrefix(files, "legacy-issuers/"))};
  // The listing bound does not cap these counts: 256 files of up to 16 certificates each could
  // give 4096. So the counts are checked here.
  if (receipt.trustedCount > static_cast<json::Int>(kMaxInventory) ||
      receipt.issuerCount > static_cast<json::Int>(kMaxInventory)) {
    return fail("original OPC UA certificate inventory exceeds migration limit");
  }
  return LegacyPKI(std::move(receipt), std::move(files));
}

Status LegacyPKI::Materialize(std::string_view destination) const {
  // The parent is checked for links before the destination's own form. A relative path therefore
  // fails in noPKILinks with its message.
  ZORV_TRY(noPKILinks(text::dir(destination)));
  if (!text::isAbs(destination) || text::clean(destination) != destination) {
    return fail("absolute normalized OPC UA PKI destination required");
  }
  // mkdir fails on an existing destination, so an existing directory is never written into.
  if (!fs::mkdir(destination, 0700)) return fail("new private OPC UA PKI destination required");
  if (Status st = writeFileSet(destination, files_); !st) {
    (void)fs::removeAll(destination);
    return st;
  }
  return ok();
}

Result<bool> VerifyClientIdentity(std::string_view dir) {
  if (auto st = noPKILinks(dir); !st) {
    // Without the directory neither file is there.
    if (st.error().isNotFound()) return false;
    return fail(st.error());
  }
  auto root = openPKIRoot(dir);
  if (!root) return fail("incomplete OPC UA client identity in state archive");
  // Both files are read with the private-handle check.
  auto certificate = readPKIFile(*root, "client.der", true);
  auto key = readPKIFile(*root, "client-key.pem", true);
  // Only when both reads fail as not-found is the identity simply absent.
  if (!certificate && !key && certificate.error().isNotFound() && key.error().isNotFound()) return false;
  if (!certificate || !key) return fail("incomplete OPC UA client identity in state archive");
  // Dates are not checked. A parse or match failure is an error, not false.
  ZORV_TRY(parseClientIdentityValidity(*certificate, *key, false));
  return true;
}

}  // namespace zorv::manager
