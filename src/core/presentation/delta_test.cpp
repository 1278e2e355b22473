/*
 * Table-driven tests of BinaryDelta::Validate cover each malformed field, the 64 MiB and 8 MiB
 * boundaries and the rule that the patch must be smaller than the output. Further tests check that
 * ErrDeltaUnavailable is recognised by identity through wrapping and not by its text. JSON round
 * trips for Base and BinaryDelta are compared against their exact encoded text, field order
 * included.
 */
#include "core/presentation/delta.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/presentation/base.hpp"

namespace zorv::presentation {
namespace {

// Sixty-four repeats of a lower-case hex letter pass the sha256 pattern, so these serve as
// well-formed digests.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Baseline that passes every check: a 100-byte patch under a 2000-byte output, with all sizes far
// below the limits. Each case edits its own copy.
BinaryDelta validDelta() {
  return BinaryDelta{.formatVersion = 1,
                     .algorithm = "zstd-raw-dictionary-v1",
                     .baseSha256 = kA,
                     .baseBytes = 1000,
                     .outputSha256 = kB,
                     .outputBytes = 2000,
                     .patchSha256 = kC,
                     .patchBytes = 100};
}

TEST(PresentationDeltaValidate, Cases) {
  constexpr int kValid = 0, kInvalid = 1, kUnavailable = 2;
  struct Case {
    const char* name;
    std::function<void(BinaryDelta&)> edit;
    int want;
  };
  const Case cases[] = {
      {"valid", [](BinaryDelta&) {}, kValid},
      {"format 2", [](BinaryDelta& d) { d.formatVersion = 2; }, kInvalid},
      {"algorithm v2", [](BinaryDelta& d) { d.algorithm = "zstd-raw-dictionary-v2"; }, kInvalid},
      {"upper-case base digest", [](BinaryDelta& d) { d.baseSha256 = std::string(64, 'A'); }, kInvalid},
      {"short output digest", [](BinaryDelta& d) { d.outputSha256 = std::string(63, 'b'); }, kInvalid},
      {"patch digest not hex", [](BinaryDelta& d) { d.patchSha256 = std::string(64, 'g'); }, kInvalid},
      {"base 0", [](BinaryDelta& d) { d.baseBytes = 0; }, kInvalid},
      {"output negative", [](BinaryDelta& d) { d.outputBytes = -1; }, kInvalid},
      {"patch 0", [](BinaryDelta& d) { d.patchBytes = 0; }, kInvalid},
      // A malformed descriptor is reported as such even when it is also too large.
      {"malformed and too large",
       [](BinaryDelta& d) {
         d.formatVersion = 0;
         d.baseBytes = 1LL << 40;
       },
       kInvalid},
      {"base 64 MiB", [](BinaryDelta& d) { d.baseBytes = 67108864; }, kValid},
      {"base above 64 MiB", [](BinaryDelta& d) { d.baseBytes = 67108865; }, kUnavailable},
      {"output above 64 MiB", [](BinaryDelta& d) { d.outputBytes = 67108865; }, kUnavailable},
      {"patch 8 MiB",
       [](BinaryDelta& d) {
         // 8388608 is exactly 8 << 20, so a patch at the limit passes. The output is one byte
         // larger to keep the patch strictly smaller.
         d.patchBytes = 8388608;
         d.outputBytes = 8388609;
       },
       kValid},
      {"patch above 8 MiB",
       [](BinaryDelta& d) {
         // The output is set well above the patch so that only the 8 MiB patch limit, not the
         // patch-versus-output rule, causes the refusal.
         d.patchBytes = 8388609;
         d.outputBytes = 9000000;
       },
       kUnavailable},
      {"patch equal to output", [](BinaryDelta& d) { d.patchBytes = 2000; }, kUnavailable},
      {"patch one below output", [](BinaryDelta& d) { d.patchBytes = 1999; }, kValid},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's edit from leaking into the next.
    BinaryDelta d = validDelta();
    c.edit(d);
    Status st = d.Validate();
    switch (c.want) {
      case kValid:
        // gtest evaluates the streamed message only when the expectation fails, so error() is
        // reached only on a failed Status.
        EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
        break;
      case kInvalid:
        // ASSERT ends the whole test on failure, skipping the remaining cases, but it guarantees
        // that error() below is never called on success.
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().text(), "invalid binary delta descriptor") << c.name;
        // A malformed descriptor must not match the sentinel, which tells callers to send the full
        // object instead.
        EXPECT_FALSE(is(st.error(), ErrDeltaUnavailable())) << c.name;
        break;
      default:
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_TRUE(is(st.error(), ErrDeltaUnavailable())) << c.name;
        EXPECT_EQ(st.error().text(), "binary delta unavailable; transfer the full object") << c.name;
    }
  }
}

TEST(PresentationDeltaValidate, UnavailableIsKnownByIdentityThroughWrapping) {
  Error wrapped = ErrDeltaUnavailable().wrap("object").wrap("presentation");
  EXPECT_TRUE(is(wrapped, ErrDeltaUnavailable()));
  // An error with identical text is still a different error, so matching depends on identity
  // alone.
  EXPECT_FALSE(is(Error::msg("binary delta unavailable; transfer the full object"), ErrDeltaUnavailable()));
}

TEST(PresentationRecords, JsonForms) {
  // A zero-valued Base still encodes every field, empty strings included.
  EXPECT_EQ(json::encode(Base{}), R"({"releaseId":"","presentationId":"","generation":0})");
  // The largest uint64 value must survive both encode and strict decode exactly.
  Base base{.releaseId = kA, .presentationId = kB, .generation = 18446744073709551615ULL};
  std::string text = json::encode(base);
  EXPECT_EQ(text, R"({"releaseId":")" + kA + R"(","presentationId":")" + kB +
                      R"(","generation":18446744073709551615})");
  Base back;
  ASSERT_TRUE(json::decodeStrict(text, back).has_value());
  EXPECT_EQ(back, base);

  BinaryDelta d = validDelta();
  std::string deltaText = json::encode(d);
  // Fields are encoded in the order jsonFields declares them.
  EXPECT_EQ(deltaText, R"({"formatVersion":1,"algorithm":"zstd-raw-dictionary-v1","baseSha256":")" + kA +
                           R"(","baseBytes":1000,"outputSha256":")" + kB +
                           R"(","outputBytes":2000,"patchSha256":")" + kC + R"(","patchBytes":100})");
  BinaryDelta deltaBack;
  ASSERT_TRUE(json::decodeStrict(deltaText, deltaBack).has_value());
  EXPECT_EQ(deltaBack, d);
}

}  // namespace
}  // namespace zorv::presentation
