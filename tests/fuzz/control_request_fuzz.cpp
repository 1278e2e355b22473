// The control request decoder: a request it accepts, encoded again, decodes
// to the same request, and that encoding is a fixed point. The decoder is
// strict, so anything it accepted must be something the daemon itself could
// have written.

#include <cstdint>
#include <string>

#include "property.hpp"
#include "runtime/manager/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  auto request = manager::decodeControlRequest(fuzz::text(data, size));
  if (!request) return 0;
  std::string written = manager::encodeControlRequest(*request);
  auto again = manager::decodeControlRequest(written);
  ZORV_FUZZ_REQUIRE(again.has_value());
  ZORV_FUZZ_REQUIRE(*again == *request);
  ZORV_FUZZ_REQUIRE(manager::encodeControlRequest(*again) == written);
  return 0;
}
