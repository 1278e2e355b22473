#pragma once

// Test-only: signing keys made at test time. Ed25519 keys come from our own
// generator (their signatures are checked against independent verifiers
// elsewhere); RSA keys and their signatures come from the openssl tool, so
// that our verifier is never tested only against what our own code signed.

#include <stdio.h>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

// Runs a shell pipeline and returns its standard output; the exit status
// must be 0.
inline std::string shellOutput(const std::string& command) {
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
  return shellOutput("openssl genpkey " + algorithm + " 2>/dev/null | openssl pkey -pubout");
}

class Ed25519Signer {
 public:
  Ed25519Signer() : pair_(*crypto::ed25519Generate()) {}

  [[nodiscard]] const std::array<std::uint8_t, 32>& raw() const { return pair_.publicKey; }
  [[nodiscard]] std::vector<std::uint8_t> der() const {
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pair_.publicKey.begin(), pair_.publicKey.end());
    return der;
  }
  [[nodiscard]] std::string pem() const {
    return "-----BEGIN PUBLIC KEY-----\n" + encoding::base64Encode(der()) + "\n-----END PUBLIC KEY-----\n";
  }
  [[nodiscard]] std::vector<std::uint8_t> sign(std::string_view message) const {
    auto sig = *crypto::ed25519Sign(pair_.seed, encoding::bytesOf(message));
    return {sig.begin(), sig.end()};
  }

 private:
  crypto::Ed25519KeyPair pair_;
};

// An RSA key pair of the openssl tool, kept in a private test tree.
class RsaSigner {
 public:
  explicit RsaSigner(int bits = 2048) {
    shellOutput("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
                key() + " 2>/dev/null");
  }

  [[nodiscard]] std::string key() const { return tree_ / "key.pem"; }
  [[nodiscard]] std::string pem() const { return shellOutput("openssl pkey -in " + key() + " -pubout"); }
  // The PKCS #1 RSAPublicKey DER, the form the verifier takes.
  [[nodiscard]] std::vector<std::uint8_t> pkcs1() const {
    return bytes(shellOutput("openssl rsa -in " + key() + " -RSAPublicKey_out -outform DER 2>/dev/null"));
  }
  // A PKCS #1 v1.5 SHA-256 signature of the file at `path`, made by the tool
  // over the file itself.
  [[nodiscard]] std::vector<std::uint8_t> signFile(const std::string& path) const {
    return bytes(shellOutput("openssl dgst -sha256 -sign " + key() + " " + path));
  }
  // PKCS #1 v1.5 signatures are deterministic: a message signed before is
  // answered from memory rather than by the tool again.
  [[nodiscard]] std::vector<std::uint8_t> sign(std::string_view message) const {
    std::string text(message);
    if (auto known = signed_.find(text); known != signed_.end()) return known->second;
    std::string path = tree_ / "message";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(message.data(), static_cast<std::streamsize>(message.size()));
    }
    std::vector<std::uint8_t> sig = signFile(path);
    if (!sig.empty()) signed_.emplace(std::move(text), sig);
    return sig;
  }

 private:
  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  fs::testing::TestTree tree_;
  mutable std::map<std::string, std::vector<std::uint8_t>> signed_;
};

}  // namespace zorv::testing
