// The native presentation metadata: a document ParseMetadata accepts,
// written out again from the record it returned, is accepted again as the
// same record. Every rule is a rule about the record, so how the accepted
// document spelled it (member order, white space, escapes) cannot matter.

#include <cstdint>
#include <string>

#include "core/native/metadata.hpp"
#include "property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  auto parsed = native::ParseMetadata(fuzz::text(data, size));
  if (!parsed) return 0;
  std::string written = json::encode(*parsed);
  auto again = native::ParseMetadata(written);
  if (!again)
    std::fprintf(stderr, "written again: %s\nrefused: %s\n", written.c_str(), again.error().text().c_str());
  ZORV_FUZZ_REQUIRE(again.has_value());
  ZORV_FUZZ_REQUIRE(*again == *parsed);
  ZORV_FUZZ_REQUIRE(json::encode(*again) == written);
  return 0;
}
