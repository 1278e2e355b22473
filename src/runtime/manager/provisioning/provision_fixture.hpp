#pragma once

// Test-only: a valid provisioning request with fixed keys and secrets, and
// the three accounts of a production host, so derived texts are goldens.

#include <string>

#include "runtime/manager/provisioning/provision_files.hpp"
#include "runtime/manager/provisioning/provision_request.hpp"

namespace zorv::manager::testing {

inline const std::string kKeyA =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA+J7OavsTWr1dIaLUxa7oJnfpBoprrVyTq8w7cu9RaUI=\n"
    "-----END PUBLIC KEY-----\n";
inline const std::string kKeyB =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAqXxwnekGdT/ErE0ajyNjNHf419vuSpZ4UuVgkE+XRns=\n"
    "-----END PUBLIC KEY-----\n";

inline ProvisionRequest sampleRequest() {
  ProvisionRequest r;
  r.formatVersion = 1;
  r.projectId = "plant-7";
  r.profileId = "line.a";
  r.operatorAccount = "ops";
  r.renderer = "kiosk";
  r.port = 8080;
  r.trustedKeys = {{"company-2026", kKeyA}, {"backup.2027", kKeyB}};
  r.backendProtocols = {"zorv-backend/1", "zorv-backend/2"};
  r.nativeProtocols = std::vector<json::Int>{34};
  r.authSecret = std::string(40, 'a') + "<&>";
  r.backupPassphrase = "correct horse battery staple, twice over";
  return r;
}

inline remoteweb::Setup sampleRemoteWeb() {
  remoteweb::Setup s;
  s.formatVersion = 1;
  s.address = "192.0.2.10:8443";
  s.origins = {"https://192.0.2.10:8443", "https://plant-7.example:8443"};
  return s;
}

inline MySQLProvision sampleMySQL() {
  return {.runtimeUrl = "mysql://runtime:r-secret@127.0.0.1:3306/zorv?tls=true",
          .adminUrl = "mysql://admin:a-secret@127.0.0.1:3306/zorv?tls=true"};
}

inline SystemAccount backendAccount() {
  return {.name = "zorv-runtime", .home = "/var/lib/zorv-runtime/project/home", .uid = 998, .gid = 997};
}
inline SystemAccount operatorAccount() {
  return {.name = "ops", .home = "/home/ops", .uid = 1000, .gid = 1000};
}
inline SystemAccount rendererAccount() {
  return {.name = "kiosk", .home = "/home/kiosk", .uid = 1001, .gid = 1002};
}

inline const std::string kExecutable =
    "/opt/zorv-runtime-manager/releases/0.50.0-0123456789abcdef/zorv-runtime-manager";

}  // namespace zorv::manager::testing
