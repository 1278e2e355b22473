// The PEM reader: what it reports as the rest is the tail of its input, and a
// block it finds, written out again in the plain form, reads back the same
// with nothing after it.

#include <cstdint>
#include <string>

#include "base/crypto/pem.hpp"
#include "base/encoding/encoding.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

std::string plainForm(const crypto::PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  for (const auto& [key, value] : block.headers) out += key + ": " + value + "\n";
  if (!block.headers.empty()) out += "\n";
  std::string body = encoding::base64Encode(block.bytes);
  for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + block.type + "-----\n";
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  std::string_view input = fuzz::text(data, size);
  crypto::PemDecoded decoded = crypto::pemDecode(input);
  ZORV_FUZZ_REQUIRE(decoded.rest.size() <= input.size());
  ZORV_FUZZ_REQUIRE(decoded.rest.data() + decoded.rest.size() == input.data() + input.size());
  if (!decoded.block) {
    ZORV_FUZZ_REQUIRE(decoded.rest.size() == input.size());
    return 0;
  }
  std::string plain = fuzz::plainForm(*decoded.block);
  crypto::PemDecoded again = crypto::pemDecode(plain);
  ZORV_FUZZ_REQUIRE(again.block.has_value());
  ZORV_FUZZ_REQUIRE(again.rest.empty());
  ZORV_FUZZ_REQUIRE(again.block->type == decoded.block->type);
  ZORV_FUZZ_REQUIRE(again.block->headers == decoded.block->headers);
  ZORV_FUZZ_REQUIRE(again.block->bytes == decoded.block->bytes);
  return 0;
}
