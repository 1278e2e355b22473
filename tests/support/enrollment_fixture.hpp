#pragma once

// Test-only: enrollments and signing keys made at test time.

#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"

namespace zorv::manager::testing {

// Runs a shell pipeline of the openssl tool and returns its output.
inline std::string opensslOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// A fresh public key in PEM form; `algorithm` as openssl genpkey takes it,
// e.g. "-algorithm ed25519" or "-algorithm rsa -pkeyopt rsa_keygen_bits:2048".
inline std::string publicKeyPem(const std::string& algorithm) {
  return opensslOutput("openssl genpkey " + algorithm + " 2>/dev/null | openssl pkey -pubout");
}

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
  c.nativeProtocols = std::vector<int>{};
  c.backupDays = 30;
  return c;
}

}  // namespace zorv::manager::testing
