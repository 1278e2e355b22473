/*
 * Builds signed project packages for tests. newPackageSigner and signEd25519 run python3's
 * cryptography module through runPython to make a fresh Ed25519 key pair and to sign.
 * legacyWebManifest fills a format-2 manifest whose hashes are the SHA-256 hex of each artifact's
 * content. packageBytes lays manifest.json, manifest.sig and the artifacts into a tar, gzipped on
 * request. A caller makes a signer first, encodes a manifest, then hands its bytes with the signer
 * to packageBytes.
 */
#include "tests/support/package_builder.hpp"

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::manager::testing {

namespace {

std::string hexOf(const std::string& s) { return encoding::hexEncode(encoding::bytesOf(s)); }

std::string sha256Hex(const std::string& s) {
  return encoding::hexEncode(crypto::sha256(std::string_view(s)));
}

}  // namespace

PackageSigner newPackageSigner(const std::string& keyId) {
  std::string out = zorv::testing::runPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
k = Ed25519PrivateKey.generate()
sys.stdout.write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()).decode())
sys.stdout.write(k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo).decode())
)",
                                             "");
  // The script prints the PKCS8 private key before the public key, so the public key's header is
  // where the two PEM blocks part; a missing header fails the test.
  std::size_t split = out.find("-----BEGIN PUBLIC KEY-----");
  EXPECT_NE(split, std::string::npos);
  return {keyId, out.substr(0, split), out.substr(split)};
}

std::string signEd25519(const PackageSigner& signer, const std::string& bytes) {
  // The private PEM and the hex of the bytes go in on stdin, parted by the first blank line, which
  // a PEM block does not contain; hex keeps newlines in the data from moving that split. The raw
  // signature bytes come back on stdout.
  return zorv::testing::runPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
pem, data = sys.stdin.read().split("\n\n", 1)
key = s.load_pem_private_key(pem.encode(), None)
sys.stdout.buffer.write(key.sign(bytes.fromhex(data.strip())))
)",
                                  signer.privatePem + "\n\n" + hexOf(bytes));
}

Manifest legacyWebManifest(const std::vector<zorv::testing::TarEntry>& artifacts, const std::string& keyId) {
  Manifest m;
  m.formatVersion = 2;
  m.product = "r4417_0018";
  m.projectId = "plant-7";
  m.profileId = "line.a";
  m.buildId = "build-1";
  m.target = "web-linux-amd64";
  m.compiler = {"studio", "1.2.3", std::string(64, 'a')};
  m.protocolVersion = std::string(1, '1');
  m.signingKeyId = keyId;
  const char* components[] = {"01", "02", "04"};
  // Only the first three artifacts are listed, each taking the component at its own index; with
  // two artifacts only "01" and "02" are used, and a fourth gets neither an entry nor a hash.
  for (std::size_t i = 0; i < artifacts.size() && i < 3; ++i) {
    m.artifacts.push_back({.name = artifacts[i].name,
                           .component = components[i],
                           .applicationVersion = "",
                           .image = "zorv/web:" + std::to_string(i + 1),
                           .imageId = "sha256:" + std::string(64, 'b')});
    m.hashes[artifacts[i].name] = sha256Hex(artifacts[i].content);
  }
  return m;
}

std::string packageBytes(const PackageSigner& signer, const PackageSpec& spec) {
  std::vector<zorv::testing::TarEntry> entries = {
      {.name = "manifest.json", .content = spec.manifest},
      {.name = "manifest.sig",
       .content = spec.signature ? *spec.signature : signEd25519(signer, spec.manifest)},
  };
  // The spec's own signature, when given, is stored as is, so a test can ship a signature that
  // does not match the manifest.
  entries.insert(entries.end(), spec.artifacts.begin(), spec.artifacts.end());
  std::string tar = zorv::testing::pythonTar(entries, spec.format);
  return spec.gzip ? zorv::testing::gzipTool(tar) : tar;
}

}  // namespace zorv::manager::testing
