// The HTTP reply reader: a reply cut into pieces where the input says is
// read within small bounds, its head handed over once with a status that
// HTTP defines, and read the same whatever the cuts.
//
// Input: a flags byte (bit 0: the request was a HEAD), a count byte (its low
// three bits: how many piece lengths follow), the piece lengths (each a byte,
// used in turn), then the reply.

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/wire.hpp"
#include "property.hpp"

namespace {

using namespace zorv;
using namespace zorv::http;

constexpr detail::ReplyBounds kBounds{.head = 512, .body = 4096};

struct Outcome {
  bool ok = false;
  std::string error;
  int heads = 0;
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::size_t peak = 0;

  bool operator==(const Outcome& o) const {
    auto same = [](const Header& a, const Header& b) { return a.name == b.name && a.value == b.value; };
    return ok == o.ok && error == o.error && heads == o.heads && status == o.status && body == o.body &&
           std::equal(headers.begin(), headers.end(), o.headers.begin(), o.headers.end(), same);
  }
};

Outcome read(std::string_view reply, std::string_view method, std::span<const std::uint8_t> cuts) {
  std::size_t at = 0;
  std::size_t next = 0;
  const detail::ByteSource source = [&](const Context&, char* buf, std::size_t n,
                                        bool) -> Result<std::size_t> {
    std::size_t piece = n;
    if (!cuts.empty()) piece = std::max<std::size_t>(1, cuts[next++ % cuts.size()]);
    piece = std::min({piece, n, reply.size() - at});
    std::memcpy(buf, reply.data() + at, piece);
    at += piece;
    return piece;
  };
  Outcome out;
  detail::RoundTrip trip;
  Status st = detail::readReply(
      source, Context::background(), Context::background(), method, kBounds,
      [&out](const Response& head) {
        ++out.heads;
        out.status = head.status;
        out.headers = head.headers;
        return true;
      },
      [&out](std::string_view piece) {
        out.body.append(piece);
        return true;
      },
      trip);
  out.ok = st.has_value();
  if (!st) out.error = st.error().text();
  out.peak = trip.peakHeld;
  return out;
}

// The body's length as its one Content-Length field says, when the reply is
// framed by it.
std::optional<std::size_t> declaredLength(const Outcome& out, std::string_view method) {
  if (method == "HEAD" || out.status / 100 == 1 || out.status == 204 || out.status == 304) return 0;
  std::optional<std::size_t> length;
  for (const Header& h : out.headers) {
    if (::strcasecmp(h.name.c_str(), "Transfer-Encoding") == 0) return std::nullopt;
    if (::strcasecmp(h.name.c_str(), "Content-Length") != 0) continue;
    if (length || h.value.empty() || h.value.size() > 9 ||
        !std::all_of(h.value.begin(), h.value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    length = std::stoul(h.value);
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  const std::size_t count = data[1] & 7;
  if (size < 2 + count) return 0;
  const std::span<const std::uint8_t> cuts(data + 2, count);
  const std::string_view reply = fuzz::text(data + 2 + count, size - 2 - count);

  const Outcome cut = read(reply, method, cuts);
  ZORV_FUZZ_REQUIRE(cut.peak <= kBounds.head + detail::kReadPiece);
  ZORV_FUZZ_REQUIRE(cut.heads <= 1);
  ZORV_FUZZ_REQUIRE(cut.ok || cut.error == detail::kReadFailed);
  if (cut.ok) {
    ZORV_FUZZ_REQUIRE(cut.heads == 1);
    ZORV_FUZZ_REQUIRE(cut.status >= 100 && cut.status <= 599);
    ZORV_FUZZ_REQUIRE(cut.body.size() <= *kBounds.body);
    if (auto length = declaredLength(cut, method)) ZORV_FUZZ_REQUIRE(cut.body.size() == *length);
  }
  // Where the bytes were cut changes nothing, but for what a chunked reply
  // that fails handed over before it failed: the reader offers a chunked
  // body to the parser no fewer than five bytes at a time, and the fewer
  // left at the stream's end, which could never have ended the body, are
  // not offered at all. One body then lacks at most four of the other's.
  Outcome whole = read(reply, method, {});
  if (!whole.ok && whole.body != cut.body) {
    const bool chunked = std::any_of(cut.headers.begin(), cut.headers.end(), [](const Header& h) {
      return ::strcasecmp(h.name.c_str(), "Transfer-Encoding") == 0;
    });
    const auto [shorter, longer] =
        std::minmax(whole.body, cut.body, [](const auto& a, const auto& b) { return a.size() < b.size(); });
    ZORV_FUZZ_REQUIRE(chunked && longer.starts_with(shorter) && longer.size() - shorter.size() < 5);
    whole.body = cut.body;
  }
  ZORV_FUZZ_REQUIRE(whole == cut);
  return 0;
}
