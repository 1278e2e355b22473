// The backup container: a plaintext sealed and opened again comes back byte
// for byte, and any alteration of the sealed bytes (a flipped bit, a cut, an
// appended byte) is refused. Either way no file is left in the directory.
//
// Input: one byte selecting the alteration, four bytes of its position, one
// byte of repetitions (to reach past one 64 KiB frame), then the plaintext.

#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/scrypt.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "core/database/container.hpp"
#include "property.hpp"

// Key derivation seam: this definition takes the place of the library's
// scrypt at link time, in this executable only. A real derivation costs a
// tenth of a second, which would leave the fuzzer a handful of runs a minute;
// the container's own framing and authentication are what is under test.
namespace zorv::crypto {
Result<std::vector<std::uint8_t>> scrypt(std::span<const std::uint8_t> password,
                                         std::span<const std::uint8_t> salt, std::uint64_t, std::uint32_t,
                                         std::uint32_t, std::size_t keyLength) {
  Sha256 h;
  h.update(salt);
  h.update(password);
  Sha256Digest d = h.finish();
  std::vector<std::uint8_t> key(d.begin(), d.end());
  key.resize(keyLength);
  return key;
}
}  // namespace zorv::crypto

namespace zorv::fuzz {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

// A fixed buffer rather than a std::string: the exit handler that removes
// the directory runs after static objects are destroyed.
char workPath[] = "/dev/shm/zorv-container-fuzz-XXXXXX";

std::string_view workDir() {
  static const bool made = [] {
    if (::mkdtemp(workPath) == nullptr) std::abort();
    std::atexit([] { (void)fs::removeAll(workPath); });
    return true;
  }();
  (void)made;
  return workPath;
}

bool directoryEmpty() {
  fs::File dir = fs::open(workDir(), O_RDONLY | O_DIRECTORY).value();
  return fs::readDirNames(dir).value().empty();
}

std::string seal(std::string_view plaintext, std::uint32_t split) {
  io::StringWriter sink;
  auto writer = database::EncryptWriter(sink, kPassphrase);
  ZORV_FUZZ_REQUIRE(writer.has_value());
  // Written in two pieces, so that a frame may be filled from both.
  std::size_t first = plaintext.empty() ? 0 : split % (plaintext.size() + 1);
  for (std::string_view piece : {plaintext.substr(0, first), plaintext.substr(first)}) {
    auto [taken, st] = (*writer)->write(bytes(piece));
    ZORV_FUZZ_REQUIRE(st && taken == piece.size());
  }
  ZORV_FUZZ_REQUIRE((*writer)->close());
  return sink.out;
}

Result<std::string> open(std::string_view sealed) {
  io::BytesReader source(sealed);
  fs::File file = ZORV_TRY(database::DecryptToFile(source, kPassphrase, workDir()));
  std::string content = file.readAtMost(std::size_t{1} << 30).value();
  std::string name = file.name();
  (void)file.close();
  ZORV_FUZZ_REQUIRE(fs::removeFile(name));
  return content;
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  if (size < 6) return 0;
  std::uint8_t alteration = data[0] % 4;
  std::uint32_t at = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                     (std::uint32_t{data[3]} << 8) | data[4];
  std::size_t repeat = 1 + data[5] % 64;
  std::string plaintext;
  for (std::size_t i = 0; i < repeat; ++i) plaintext.append(fuzz::text(data + 6, size - 6));

  std::string sealed = fuzz::seal(plaintext, at);
  switch (alteration) {
    case 0: {
      auto opened = fuzz::open(sealed);
      ZORV_FUZZ_REQUIRE(opened.has_value());
      ZORV_FUZZ_REQUIRE(*opened == plaintext);
      break;
    }
    case 1:
      sealed[at % sealed.size()] = static_cast<char>(sealed[at % sealed.size()] ^ (1 << (at >> 29)));
      ZORV_FUZZ_REQUIRE(!fuzz::open(sealed));
      break;
    case 2:
      sealed.resize(at % sealed.size());
      ZORV_FUZZ_REQUIRE(!fuzz::open(sealed));
      break;
    default:
      sealed.push_back(static_cast<char>(at));
      ZORV_FUZZ_REQUIRE(!fuzz::open(sealed));
      break;
  }
  ZORV_FUZZ_REQUIRE(fuzz::directoryEmpty());
  return 0;
}
