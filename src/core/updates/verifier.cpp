/*
 * Decides whether a signed release envelope may be installed. Verify decodes the envelope and
 * checks its RSA signature over the payload's raw bytes with the caller's key. Only then does it
 * decode the payload and run the scope, contract, metadata, host-compatibility and version checks
 * in a fixed order, returning the first failure. The anonymous helpers hold the bounds and
 * patterns those checks use, and newer's three-number order decides the version step. New fills a
 * default linux host from getconf when the source names no operating system; PublicKey and
 * Fingerprint also work on their own for a configured key.
 */
#include "core/updates/verifier.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "base/process/process.hpp"
#include "base/process/tools.hpp"
#include "base/text/unicode.hpp"
#include "base/time/time.hpp"
#include "core/updates/verifier_internal.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::updates {

namespace {

// Both bounds are inclusive: a binary of exactly 134217728 bytes passes validBinarySize and one
// byte more fails; checkInfo treats the archive bound the same way.
constexpr std::int64_t kMaxBinarySize = 134217728;   // 128 MiB
constexpr std::int64_t kMaxArchiveSize = 209715200;  // 200 MiB
constexpr std::size_t kMaxFeatures = 16;
constexpr std::string_view kFeatureUpdate = "software-update-v1";
constexpr std::string_view kFeatureBootRecovery = "software-boot-recovery-v1";

// A name must start with a letter or digit and end in ".zip", so ".x.zip", "release.tar" and any
// name holding a slash are refused.
const wirepatterns::Pattern kArtifactPattern(R"(^[a-zA-Z0-9][a-zA-Z0-9_.-]*\.zip$)");
// Each feature is 1 to 64 lower-case letters, digits or hyphens, so "Extra" or a 65-byte name
// fails.
const wirepatterns::Pattern kLifecycleFeaturePattern("^[a-z0-9-]{1,64}$");

bool validHash(std::string_view s) { return wirepatterns::sha256Pattern.matches(s); }
bool validBinarySize(std::int64_t n) { return n >= 1 && n <= kMaxBinarySize; }

// Scans "<int>.<int>.<int>" from the start of s; a sign and leading zeros
// are allowed, what follows the third number is ignored.
std::optional<std::array<std::int64_t, 3>> scanVersion(std::string_view s) {
  // For example "1.2.10-beta" gives {1, 2, 10}, "1.2" fails at the missing second dot and "1.2."
  // fails at the empty third number.
  std::array<std::int64_t, 3> out{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= s.size() || s[at] != '.') return std::nullopt;
      ++at;
    }
    bool negative = false;
    // The sign is consumed before the digits, so "+1" and "-1" read, while a lone "+" leaves no
    // digits and fails below.
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
    std::size_t digits = at;
    // Accumulated as a negative number, so that INT64_MIN reads too.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      int d = s[at] - '0';
      // Both tests run before the multiply and subtract, so neither can overflow. The first keeps
      // v*10 at or above kMin, and the second checks there is room for the digit.
      // 99999999999999999999 is refused here.
      if (v < kMin / 10 || v * 10 < kMin + d) return std::nullopt;
      v = v * 10 - d;
    }
    if (at == digits) return std::nullopt;
    if (!negative) {
      // INT64_MIN has no positive counterpart, so an unsigned 9223372036854775808 is refused,
      // while 9223372036854775807 negates fine.
      if (v == kMin) return std::nullopt;
      v = -v;
    }
    out[part] = v;
  }
  return out;
}

bool validFeatures(const std::vector<std::string>& features) {
  if (features.size() > kMaxFeatures) return false;
  // The set holds views into features, which outlives it; a second insertion of the same text
  // marks a duplicate and refuses the whole list.
  std::set<std::string_view> seen;
  for (const std::string& f : features) {
    if (!kLifecycleFeaturePattern.matches(f) || !seen.insert(f).second) return false;
  }
  return seen.contains(kFeatureUpdate) && seen.contains(kFeatureBootRecovery);
}

Status checkManagerContract(const Release& r, std::string_view component) {
  // The Manager component needs protocol 1, state schema 1 and readable schemas of exactly {1}, so
  // {1, 1} and {} both fail; any other component must carry no Manager contract.
  if (component == kComponentManager) {
    const auto& m = r.manager;
    if (!m || m->protocol != 1 || m->stateSchema != 1 || m->readableStateSchemas != std::vector<json::Int>{1})
      return fail("unsupported Manager control/state contract");
    if (!validHash(m->binarySha256) || !validBinarySize(m->binarySize))
      return fail("signed Manager binary identity required");
    if (!validFeatures(m->features)) return fail("Manager software lifecycle capabilities required");
  } else if (r.manager) {
    return fail("Manager contract on another application component");
  }
  // A Connector contract is optional, but when present it is allowed only on the connector
  // component and only if valid. It is checked before Studio, so a studio release carrying both
  // gets the Connector sentence.
  if (r.connector && (component != kComponentConnector || !r.connector->valid()))
    return fail("unsupported Connector application/Host bundle contract");
  bool studio = component == kComponentStudio;
  // Studio is the reverse: its contract is required on the studio component and refused on every
  // other.
  if ((studio && (!r.studio || !r.studio->valid())) || (!studio && r.studio))
    return fail("complete Studio application bundle contract required");
  return ok();
}

Status checkInfo(const Release& r) {
  const selfupdate::Info& i = r.info;
  // The digest must be 32 raw bytes, the archive 1 to 209715200 bytes and the signature non-empty;
  // the signature's value is not checked here.
  if (!wirepatterns::versionPattern.matches(i.version) || !kArtifactPattern.matches(r.artifact) ||
      i.size < 1 || i.size > kMaxArchiveSize || i.sha256.size() != 32 || i.signature.empty()) {
    return fail("invalid signed release metadata");
  }
  return ok();
}

// The host's C library as getconf names it, e.g. "glibc 2.36"; both empty
// for any other answer or none within a second.
std::pair<std::string, std::string> hostLibc(const process::Tools& tools) {
  // The one-second deadline bounds New's cost when getconf hangs; output is captured up to 4096
  // bytes, and more is an error.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(1));
  process::RunOptions opts(process::Capture(4096, Error::msg("getconf output too long")));
  auto r = process::run(ctx, {.program = tools.getconf, .args = {"GNU_LIBC_VERSION"}, .env = {}}, opts);
  // A failed run, a timeout or a missing program all give an empty family and version, which is
  // why New never fails on this step.
  if (!r.status) return {};
  auto words = text::splitSpace(r.output);
  // Only exactly two words with "glibc" first are kept, so "musl 1.2.4" and "glibc 2.36 x" give
  // empty strings.
  if (words.size() != 2 || words[0] != "glibc") return {};
  return {std::string(words[0]), std::string(words[1])};
}

}  // namespace

bool ConnectorContract::valid() const {
  return protocol == 1 && directory == "Application" && validHash(inventorySha256) && validHash(hostSha256) &&
         validHash(binarySha256) && validBinarySize(binarySize);
}

bool StudioContract::valid() const {
  return protocol == 1 && directory == "Application" && validHash(inventorySha256) &&
         validHash(binarySha256) && validBinarySize(binarySize);
}

Result<crypto::PublicKey> PublicKey(std::string_view pem) {
  crypto::PemDecoded d = crypto::pemDecode(pem);
  // Text before the block passes; anything but white space after it, including a second block, is
  // refused, as is a block of another type such as "RSA PUBLIC KEY".
  if (!d.block || d.block->type != "PUBLIC KEY" || !text::trimSpace(d.rest).empty())
    return fail("release public key PEM required");
  crypto::PublicKey key = ZORV_TRY(crypto::parsePkixPublicKey(d.block->bytes));
  // A key far beyond any use, or with an absurd exponent, is refused with the
  // same sentence before anything costlier than its decoding is done with it.
  if (!crypto::rsaWithin(key, {.minBits = 2048, .maxBits = crypto::kMaxRSABits}))
    return fail("RSA release key of at least 2048 bits required");
  return key;
}

Result<std::string> Fingerprint(std::string_view pem) {
  crypto::PublicKey key = ZORV_TRY(PublicKey(pem));
  // The 32 digest bytes give 44 base64 characters ending in one '='; stripping it leaves 43, so a
  // fingerprint is 50 characters in all.
  std::string b64 = encoding::base64Encode(crypto::sha256(key.der));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

bool newer(std::string_view candidate, std::string_view current) {
  auto a = scanVersion(candidate);
  auto b = scanVersion(current);
  // std::array compares element by element, e.g. {2,0,0} > {1,99,99}; if either side does not
  // read, the result is false.
  return a && b && *a > *b;
}

Manager Manager::Internal::newWithTools(std::function<bool()> busy, updates::Source source,
                                        platform::Paths paths, const process::Tools& tools) {
  // Only an empty os triggers the default, and then every host field is replaced, including an
  // arch set without an os; a given host is kept whole and getconf never runs.
  if (source.Host.os.empty()) {
    auto [family, version] = hostLibc(tools);
    source.Host = {.os = "linux",
                   .arch = "amd64",
                   .variant = "go",
                   .libcFamily = std::move(family),
                   .libcVersion = std::move(version),
                   .osVersion = {},
                   .updateGuardProtocol = 1};
  }
  Manager m;
  m.Source = std::move(source);
  m.Paths = std::move(paths);
  m.Busy = std::move(busy);
  m.Client.Timeout = kClientTimeout;
  m.run_ = &process::run;
  return m;
}

void Manager::Internal::setRun(Manager& m, RunFunc run) { m.run_ = std::move(run); }

Manager New(std::function<bool()> busy, Source source, platform::Paths paths) {
  return Manager::Internal::newWithTools(std::move(busy), std::move(source), std::move(paths),
                                         process::Tools::production());
}

Result<Release> Manager::Verify(std::string_view envelope) const {
  Envelope env;
  // Only white space may follow the envelope object; anything else is refused before the key is
  // parsed.
  ZORV_TRY(json::decodePlain(envelope, env, json::PlainOptions().onlySpaceAfter("trailing JSON content")));
  // The key is parsed from its PEM on every call, so a malformed configured key shows up as
  // Verify's own error.
  crypto::PublicKey key = ZORV_TRY(PublicKey(Source.PublicKey));
  auto signature = encoding::base64Decode(env.signature);
  if (!signature) return fail(encoding::base64Refusal(env.signature));
  // The payload's bytes as they stand in the envelope are the signed bytes.
  crypto::Sha256Digest digest = crypto::sha256(env.payload.bytes());
  // The signature is checked before the payload is decoded as a Release, so unsigned text never
  // reaches the Release decoder.
  if (!crypto::rsaVerifyPkcs1v15Sha256(key.raw, digest, *signature))
    return fail("release metadata signature invalid");

  Release r;
  ZORV_TRY(json::decodePlain(env.payload.bytes(), r));
  // An empty modification time is allowed; a present one must parse as RFC 3339.
  if (!r.info.modTime.empty()) ZORV_TRY(time::parseRfc3339(r.info.modTime));
  if (r.schema != 1 || r.product != kProduct || r.component != Source.Component)
    return fail("release scope/platform mismatch");
  // For example, host linux/amd64 requires the platform "linux-amd64".
  if (r.platform != Source.Host.os + "-" + Source.Host.arch) return fail("release scope/platform mismatch");
  ZORV_TRY(checkManagerContract(r, Source.Component));
  ZORV_TRY(checkInfo(r));
  selfupdate::CompatibilityPolicy policy{.host = Source.Host, .requireMetadata = true};
  // With requireMetadata set, a missing compatibility record is a refusal rather than a pass.
  ZORV_TRY(r.info.CheckCompatibility(&policy));

  // Equal text means no newer release. Anything else that is not newer is reported as a downgrade,
  // including "01.2.3" against "1.2.3" and a version that does not read, such as one beyond int64.
  if (!newer(r.info.version, Source.Version)) {
    if (r.info.version == Source.Version) return fail("no newer release available");
    return fail("release is older; downgrade refused");
  }
  // This check runs after the version step, so a Windows downgrade is reported as a downgrade.
  if (Source.Host.os == "windows" && !r.authenticode && !Source.AllowUnsignedWindowsTest)
    return fail("Windows release lacks Authenticode; automatic update refused");
  // The release keeps the envelope text exactly as received, with its white space and member
  // order.
  r.envelope = std::string(envelope);
  return r;
}

}  // namespace zorv::updates
