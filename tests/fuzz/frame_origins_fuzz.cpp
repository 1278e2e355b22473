// The frame-origin policy: a policy that parses gives canonical origins, each
// an exact origin on its own, and the canonical policy parses to itself.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/webframes/origin_url.hpp"
#include "core/webframes/policy.hpp"
#include "property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  auto origins = webframes::Parse(fuzz::text(data, size));
  if (!origins) return 0;

  std::string canonical;
  std::set<std::string> seen;
  for (const std::string& origin : *origins) {
    ZORV_FUZZ_REQUIRE(seen.insert(origin).second);
    ZORV_FUZZ_REQUIRE(webframes::readOriginUrl(origin).has_value());
    ZORV_FUZZ_REQUIRE(origin.find_first_of(" \t\r\n") == std::string::npos);
    if (!canonical.empty()) canonical += ' ';
    canonical += origin;
  }
  auto again = webframes::Parse(canonical);
  ZORV_FUZZ_REQUIRE(again.has_value());
  ZORV_FUZZ_REQUIRE(*again == *origins);
  for (const std::string& origin : *origins) {
    auto single = webframes::Parse(origin);
    ZORV_FUZZ_REQUIRE(single && single->size() == 1 && single->front() == origin);
  }
  return 0;
}
