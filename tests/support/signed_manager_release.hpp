#pragma once

// Test-only: signed Manager releases as the software journal records them,
// with keys made once per test program and envelopes signed by the openssl
// tool after every change a test makes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/updates/release.hpp"
#include "runtime/manager/software/software.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// Production policies need 3072 bits; 2048 passes the key parser only.
inline const zorv::testing::RsaSigner& productionReleaseKey() {
  static const zorv::testing::RsaSigner key(3072);
  return key;
}

inline const zorv::testing::RsaSigner& smallReleaseKey() {
  static const zorv::testing::RsaSigner key(2048);
  return key;
}

// The signed metadata of a linux-amd64 Manager release whose archive and
// executable are the given bytes.
inline updates::Release managerMetadata(const std::string& version, const std::string& archive,
                                        const std::string& executable,
                                        const zorv::testing::RsaSigner& key = productionReleaseKey()) {
  auto digest = crypto::sha256(std::string_view(archive));
  updates::Release r;
  r.schema = 1;
  r.product = std::string(updates::kProduct);
  r.component = std::string(updates::kComponentManager);
  r.platform = "linux-amd64";
  r.artifact = "zorv-runtime-manager-" + version + ".zip";
  r.info.version = version;
  r.info.path = "releases/" + r.artifact;
  r.info.sha256.assign(digest.begin(), digest.end());
  r.info.signature = key.sign(archive);
  r.info.size = static_cast<std::int64_t>(archive.size());
  r.info.modTime = "2026-12-01T10:00:00Z";
  r.info.compatibility = selfupdate::Compatibility{.schema = 1, .os = "linux", .arch = "amd64"};
  r.manager = updates::ManagerContract{.protocol = 1,
                                       .stateSchema = 1,
                                       .readableStateSchemas = {1},
                                       .binarySha256 = hexSha256(executable),
                                       .binarySize = static_cast<std::int64_t>(executable.size()),
                                       .features = {"software-update-v1", "software-boot-recovery-v1"}};
  return r;
}

inline std::string signedEnvelope(std::string_view payload,
                                  const zorv::testing::RsaSigner& key = productionReleaseKey()) {
  return R"({"payload":)" + std::string(payload) + R"(,"signature":")" +
         encoding::base64Encode(key.sign(payload)) + R"("})";
}

inline json::Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A release record and the executable it names.
struct SignedManager {
  SoftwareRelease record{};
  std::string executable{};
};

// Signatures are deterministic and the tool is slow: each release is signed
// once per test program.
inline SignedManager signedManager(const std::string& version, const std::string& executable,
                                   const zorv::testing::RsaSigner& key = productionReleaseKey()) {
  static std::map<std::tuple<std::string, std::string, const void*>, SignedManager> made;
  auto [it, fresh] = made.try_emplace({version, executable, &key});
  if (!fresh) return it->second;
  const std::string archive = "archive of " + version + " " + executable;
  const std::string envelope =
      signedEnvelope(json::encode(managerMetadata(version, archive, executable, key)), key);
  SoftwareRelease r{.name = version + "-" + hexSha256(archive).substr(0, 16),
                    .version = version,
                    .sha256 = hexSha256(executable),
                    .envelope = bytesOf(envelope)};
  it->second = {std::move(r), executable};
  return it->second;
}

// Lays the release down under the code root as staging leaves it: its
// directory and executable 0755, the envelope as release.json and the
// executable's identity as binary.json, both 0600, so that a staging of the
// same upload retains it. Extra files (name, content) go beside the
// executable. Returns the executable's path.
inline std::string layStagedRelease(const std::string& codeRoot, const SignedManager& m,
                                    const std::map<std::string, std::string>& extra = {}) {
  const std::string dir = codeRoot + "/" + m.record.name;
  std::filesystem::create_directories(dir);
  const std::string exe = fs::testing::writeFile(dir + "/zorv-runtime-manager", m.executable, 0755);
  for (const auto& [name, content] : extra) fs::testing::writeFile(dir + "/" + name, content, 0700);
  fs::testing::writeFile(dir + "/release.json",
                         std::string(m.record.envelope.begin(), m.record.envelope.end()), 0600);
  const updates::binaryIdentity identity{.sha256 = m.record.sha256, .version = m.record.version};
  fs::testing::writeFile(dir + "/binary.json", json::encode(identity, true) + "\n", 0600);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  return exe;
}

}  // namespace zorv::manager::testing
