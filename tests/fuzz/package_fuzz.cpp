// The signed project package reader, trusting one Ed25519 key made from a
// fixed seed (the seed corpus is signed with it), with sizes scaled down so
// that every limit is within the fuzzer's reach. A refused package leaves
// nothing in the cache directory; an accepted one leaves exactly its private
// directory, holding the two metadata files and every signed artifact with
// its signed hash. A plain tar and the same tar as one gzip member give the
// same outcome.
//
// Input: one byte (its top bit: the rest is a manifest, which the harness
// signs and packs alone with its signature; else the rest is the package
// stream), then the bytes.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/archive/gzip.hpp"
#include "base/archive/tar_writer.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "property.hpp"
#include "runtime/manager/releases/package.hpp"

namespace zorv::fuzz {
namespace {

constexpr std::string_view kKeyId = "company-2026";
constexpr std::string_view kProject = "plant-7";
constexpr std::string_view kProfile = "line.a";

// The fixed seed the corpus was signed with: bytes 1 to 32.
const crypto::Ed25519KeyPair& signingKey() {
  static const crypto::Ed25519KeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return crypto::ed25519FromSeed(seed).value();
  }();
  return pair;
}

const std::map<std::string, std::string>& trustedKeys() {
  static const std::map<std::string, std::string> keys = [] {
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), signingKey().publicKey.begin(), signingKey().publicKey.end());
    std::string pem =
        "-----BEGIN PUBLIC KEY-----\n" + encoding::base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
    return std::map<std::string, std::string>{{std::string(kKeyId), pem}};
  }();
  return keys;
}

// Small enough that the fuzzer meets each bound; the space reserve is left
// out, since the cache lives in a memory file system of the host's size.
constexpr manager::PackageLimits kLimits{.rawLimit = 256 * 1024,
                                         .budget = 160 * 1024,
                                         .entrySize = 32 * 1024,
                                         .total = 48 * 1024,
                                         .spaceReserve = 0};

// A fixed buffer rather than a std::string: the exit handler that removes
// the directory runs after static objects are destroyed.
char cachePath[] = "/dev/shm/zorv-package-fuzz-XXXXXX";

std::string_view cacheDir() {
  static const bool made = [] {
    if (::mkdtemp(cachePath) == nullptr) std::abort();
    std::atexit([] { (void)fs::removeAll(cachePath); });
    return true;
  }();
  (void)made;
  return cachePath;
}

std::vector<std::string> names(std::string_view dir) {
  fs::File d = fs::open(dir, O_RDONLY | O_DIRECTORY).value();
  return fs::readDirNames(d).value();
}

std::string fileContent(const std::string& path) {
  fs::File f = fs::open(path, O_RDONLY).value();
  return f.readAtMost(std::size_t{1} << 20).value();
}

std::string gzip(std::string_view text) {
  io::StringWriter sink;
  archive::GzipWriter gz(sink);
  ZORV_FUZZ_REQUIRE(gz.write(text));
  ZORV_FUZZ_REQUIRE(gz.close());
  return sink.out;
}

// manifest.json and its signature, nothing else.
std::string signedManifestAlone(std::string_view manifest) {
  auto signature = crypto::ed25519Sign(signingKey().seed, bytes(manifest)).value();
  io::StringWriter sink;
  archive::TarWriter tar(sink);
  ZORV_FUZZ_REQUIRE(tar.writeHeader("manifest.json", manifest.size()));
  ZORV_FUZZ_REQUIRE(tar.write(bytes(manifest)));
  ZORV_FUZZ_REQUIRE(tar.writeHeader("manifest.sig", signature.size()));
  ZORV_FUZZ_REQUIRE(tar.write(signature));
  ZORV_FUZZ_REQUIRE(tar.close());
  return sink.out;
}

// What the reader made of a stream: the refusal, or the manifest it
// accepted; the verification directory is checked and removed.
std::string verify(std::string_view stream) {
  io::BytesReader raw(stream);
  auto package = manager::detail::verifyPackage(Context::background(), raw, cacheDir(), trustedKeys(),
                                                kProject, kProfile, kLimits);
  std::vector<std::string> left = names(cacheDir());
  if (!package) {
    ZORV_FUZZ_REQUIRE(left.empty());
    return package.error().text();
  }
  ZORV_FUZZ_REQUIRE(left.size() == 1 && left[0].starts_with(".package-"));
  ZORV_FUZZ_REQUIRE(package->directory == std::string(cacheDir()) + "/" + left[0]);
  ZORV_FUZZ_REQUIRE(fs::lstat(package->directory).value().mode == (S_IFDIR | 0700));

  std::vector<std::string> files = names(package->directory);
  ZORV_FUZZ_REQUIRE(files.size() == package->manifest.hashes.size() + 2);
  ZORV_FUZZ_REQUIRE(fileContent(package->directory + "/manifest.json") == package->rawManifest);
  ZORV_FUZZ_REQUIRE(fileContent(package->directory + "/manifest.sig") == package->signature);
  for (const auto& [name, hash] : package->manifest.hashes) {
    std::string path = package->directory + "/" + name;
    ZORV_FUZZ_REQUIRE(fs::lstat(path).value().mode == (S_IFREG | 0600));
    ZORV_FUZZ_REQUIRE(encoding::hexEncode(crypto::sha256(std::string_view(fileContent(path)))) == hash);
  }
  ZORV_FUZZ_REQUIRE(fs::removeAll(package->directory));
  return "accepted " + package->rawManifest;
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  if (size < 1) return 0;
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::string stream = (data[0] & 0x80) != 0 ? fuzz::signedManifestAlone(rest) : std::string(rest);
  std::string plain = fuzz::verify(stream);
  // The gzip magic would make the wrapped stream a member inside a member;
  // a plain stream under two bytes fails at the peek for the magic.
  if (stream.size() < 2 || stream.starts_with("\x1f\x8b")) return 0;
  ZORV_FUZZ_REQUIRE(fuzz::verify(fuzz::gzip(stream)) == plain);
  return 0;
}
