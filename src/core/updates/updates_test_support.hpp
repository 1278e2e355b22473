#pragma once

// Test-only: release keys made once per test program, a valid Manager
// release for this system's host, and envelopes signed after every change a
// test makes, by the openssl tool.

#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/updates/verifier.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::updates::testing {

// Made on first use: RSA keys take the tool a while.
inline const zorv::testing::RsaSigner& releaseKey() {
  static const zorv::testing::RsaSigner key(2048);
  return key;
}

inline const zorv::testing::RsaSigner& otherKey() {
  static const zorv::testing::RsaSigner key(2048);
  return key;
}

// The host of the software updater's verifier on a linux-amd64 enrollment.
inline selfupdate::HostCapabilities linuxHost() {
  return {.os = "linux", .arch = "amd64", .variant = "go", .updateGuardProtocol = 1};
}

inline Source managerSource(std::string version = "0.0.0") {
  return {.PublicKey = releaseKey().pem(),
          .Component = std::string(kComponentManager),
          .Version = std::move(version),
          .Host = linuxHost()};
}

inline std::string hex(std::string_view bytes) { return encoding::hexEncode(encoding::bytesOf(bytes)); }

// A valid Manager release 1.2.3 whose archive and executable are the given
// bytes; the archive signature is the openssl tool's over the archive.
inline Release managerRelease(const std::string& archive = "archive", const std::string& executable = "exe") {
  auto digest = crypto::sha256(std::string_view(archive));
  Release r;
  r.schema = 1;
  r.product = std::string(kProduct);
  r.component = std::string(kComponentManager);
  r.platform = "linux-amd64";
  r.artifact = "zorv-runtime-manager-1.2.3.zip";
  r.info.version = "1.2.3";
  r.info.path = "releases/zorv-runtime-manager-1.2.3.zip";
  r.info.sha256.assign(digest.begin(), digest.end());
  r.info.signature = releaseKey().sign(archive);
  r.info.size = static_cast<std::int64_t>(archive.size());
  r.info.modTime = "2026-12-01T10:00:00Z";
  r.info.compatibility = selfupdate::Compatibility{.schema = 1, .os = "linux", .arch = "amd64"};
  r.manager =
      ManagerContract{.protocol = 1,
                      .stateSchema = 1,
                      .readableStateSchemas = {1},
                      .binarySha256 = encoding::hexEncode(crypto::sha256(std::string_view(executable))),
                      .binarySize = static_cast<std::int64_t>(executable.size()),
                      .features = {"software-update-v1", "software-boot-recovery-v1"}};
  return r;
}

// {"payload":<payload>,"signature":"<base64>"}, the payload signed by key.
inline std::string envelopeOf(std::string_view payload, const zorv::testing::RsaSigner& key = releaseKey()) {
  return R"({"payload":)" + std::string(payload) + R"(,"signature":")" +
         encoding::base64Encode(key.sign(payload)) + R"("})";
}

inline std::string envelopeOf(const Release& r) { return envelopeOf(json::encode(r)); }

}  // namespace zorv::updates::testing
