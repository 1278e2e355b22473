// The update envelope verifier, with a release key made at start-up: the
// fuzzer writes the payload and the harness signs it, so that every rule
// after the signature is reached. A payload that is one JSON value gives the
// same outcome with white space around it; with one bit of its signature flipped it is
// never accepted; an accepted release is strictly newer than the running
// version, carries the envelope it came from and verifies again from it.
// An envelope written whole by the fuzzer is never accepted.
//
// Input: one byte (its top bit: the whole input is the envelope; the rest:
// the signature bit to flip), then the payload.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "core/updates/verifier.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

constexpr std::string_view kRunning = "1.0.0";

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string pem;
};

const Key& releaseKey() {
  static const Key key = [] {
    Key k;
    k.pkey = EVP_RSA_gen(2048);
    if (k.pkey == nullptr) std::abort();
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_PUBKEY(bio, k.pkey) != 1) std::abort();
    char* text = nullptr;
    long n = BIO_get_mem_data(bio, &text);
    k.pem.assign(text, static_cast<std::size_t>(n));
    BIO_free(bio);
    return k;
  }();
  return key;
}

std::vector<std::uint8_t> sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, releaseKey().pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, bytes(message).data(), message.size()) != 1)
    std::abort();
  std::vector<std::uint8_t> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, bytes(message).data(), message.size()) != 1) std::abort();
  sig.resize(n);
  return sig;
}

const updates::Manager& verifier() {
  static const updates::Manager m =
      updates::New(nullptr,
                   {.PublicKey = releaseKey().pem,
                    .Component = std::string(updates::kComponentManager),
                    .Version = std::string(kRunning),
                    .Host = {.os = "linux", .arch = "amd64", .variant = "go", .updateGuardProtocol = 1}},
                   {});
  return m;
}

std::string envelope(std::string_view payload, std::string_view signature, std::string_view around = "") {
  return std::string(R"({"payload":)") + std::string(around) + std::string(payload) + std::string(around) +
         R"(,"signature":")" + std::string(signature) + R"("})";
}

std::string outcome(const Result<updates::Release>& r) { return r ? "accepted" : r.error().text(); }

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  if (size < 1) return 0;
  std::string_view payload = fuzz::text(data + 1, size - 1);
  const updates::Manager& verifier = fuzz::verifier();
  if ((data[0] & 0x80) != 0) {
    ZORV_FUZZ_REQUIRE(!verifier.Verify(payload));
    return 0;
  }

  std::vector<std::uint8_t> signature = fuzz::sign(payload);
  std::string signed64 = encoding::base64Encode(signature);
  std::string env = fuzz::envelope(payload, signed64);
  auto release = verifier.Verify(env);

  // White space around a payload that is not one JSON value by itself
  // would change where the envelope's members begin and end.
  if (json::RawJSON::parse(payload)) {
    auto spaced = verifier.Verify(fuzz::envelope(payload, signed64, " \n\t "));
    ZORV_FUZZ_REQUIRE(fuzz::outcome(spaced) == fuzz::outcome(release));
  }

  std::size_t bit = data[0] % 128;
  signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  auto forged = verifier.Verify(fuzz::envelope(payload, encoding::base64Encode(signature)));
  ZORV_FUZZ_REQUIRE(!forged);

  if (!release) return 0;
  ZORV_FUZZ_REQUIRE(release->envelope == env);
  ZORV_FUZZ_REQUIRE(updates::newer(release->info.version, fuzz::kRunning));
  auto again = verifier.Verify(release->envelope);
  ZORV_FUZZ_REQUIRE(again.has_value() && *again == *release);
  return 0;
}
