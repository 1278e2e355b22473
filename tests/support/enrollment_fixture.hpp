#pragma once

// Test-only: enrollments and signing keys made at test time.

#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::manager::testing {

using zorv::testing::publicKeyPem;
using zorv::testing::shellOutput;

inline const std::string& ed25519Pem() {
  static const std::string pem = publicKeyPem("-algorithm ed25519");
  return pem;
}

// A valid development enrollment; tests change one field at a time.
inline Config validConfig() {
  Config c;
  c.formatVersion = 1;
  c.mode = "development";
  c.identity = {"plant-7", "line.a"};
  c.stateRoot = "/var/lib/zorv-runtime-manager";
  c.releaseRoot = "/opt/zorv-runtime/releases";
  c.runtimeDataRoot = "/var/lib/zorv-runtime/project";
  c.inbox = "/var/lib/zorv-runtime-manager-inbox";
  c.platform = "linux-amd64";
  c.trustedKeys = std::map<std::string, std::string>{{"company-2026", ed25519Pem()}};
  c.backendProtocols = std::vector<std::string>{"1"};
  c.nativeProtocols = std::vector<json::Int>{};
  c.backupDays = 30;
  return c;
}

// The enrollment with its four roots under base: "state", "data-root",
// "releases" and "inbox".
inline Config withRootsUnder(Config c, const std::string& base) {
  c.stateRoot = base + "/state";
  c.runtimeDataRoot = base + "/data-root";
  c.releaseRoot = base + "/releases";
  c.inbox = base + "/inbox";
  return c;
}

}  // namespace zorv::manager::testing
