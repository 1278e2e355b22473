/*
 * Table-driven tests of PresentationRequest::Validate and ValidateRuntimeCredentials, plus JSON
 * goldens for requests. The helpers build a valid base request, delta and replacement, and each
 * case makes one edit and compares the error text. The order of checks in Validate is pinned by
 * cases where two faults meet. The golden tests fix the encoding of empty and absent members.
 */
#include "core/managerwire/presentation_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using testing::hex64;
using testing::kUuid;

const std::string kFrameOnly = "frame policy is permitted only on preparation and activation";
const std::string kStatusData = "presentation status accepts no mutation data";
const std::string kTransfer = "compiled presentation transfer UUID required";
const std::string kBase = "exact compiled presentation base required";
const std::string kInactive = "inactive presentation base must be empty";
const std::string kActivationOnly = "only presentation activation may provision scoped credentials";
const std::string kEnvelope = "unexpected presentation envelope metadata";
const std::string kObjectMeta = "unexpected presentation object metadata";
const std::string kObject = "exact compiled presentation object required";
const std::string kDeltaOutput = "delta output differs from declared object";
const std::string kSigned = "exact signed compiled presentation envelope required";
const std::string kScope = "invalid presentation project display/replacement scope";
const std::string kUnsupported = "unsupported compiled presentation action";
const std::string kTooMany = "too many typed Runtime credentials";
const std::string kInvalidCredential = "invalid or duplicate typed Runtime credentials";

// A well-formed delta whose output digest the caller chooses. Its patch of 100 bytes is smaller
// than the 1000-byte output.
presentation::BinaryDelta delta(const std::string& output) {
  return {.formatVersion = 1,
          .algorithm = "zstd-raw-dictionary-v1",
          .baseSha256 = hex64('1'),
          .baseBytes = 1000,
          .outputSha256 = output,
          .outputBytes = 1000,
          .patchSha256 = hex64('2'),
          .patchBytes = 100};
}

// Valid for stage as built: a UUID transfer id and an active base at generation 5 with lowercase
// digests.
PresentationRequest request(std::string action) {
  PresentationRequest r;
  r.action = std::move(action);
  r.transferId = kUuid;
  r.base = {hex64('a'), hex64('b'), 5};
  return r;
}

// A confirmed replacement that passes validation. The empty build and manifest fields are left out
// when it is encoded.
ProjectReplacement replacement() {
  return {.expectedRevision = hex64('9'),
          .expectedProjectId = "old",
          .expectedProfileId = "line",
          .expectedBuildId = "",
          .expectedManifestSha256 = "",
          .dataPolicy = "new-project-keep-device-access",
          .confirmed = true};
}

TEST(PresentationRequestValidate, Table) {
  struct Case {
    std::string name;
    std::string action;
    std::function<void(PresentationRequest&)> edit;
    std::string want;
  };
  // Format 1 with one origin is a valid policy, accepted on prepare and activate.
  const FramePolicy policy{1, std::vector<std::string>{"https://a.example"}};
  const Case cases[] = {
      {"status", "status", [](auto& r) { r.transferId.clear(), r.base = {}; }, ""},
      {"status with transfer id", "status", [](auto& r) { r.base = {}; }, kStatusData},
      {"status with base", "status", [](auto& r) { r.transferId.clear(); }, kStatusData},
      {"status with frame policy", "status", [&](auto& r) { r.framePolicy = policy; }, kFrameOnly},
      {"invalid policy first", "status",
       [](auto& r) {
         // Format 2 fails on the policy itself, and that message comes back even though the action
         // is status.
         r.framePolicy = FramePolicy{2, {}};
       },
       "frame policy format 1 with an explicit bounded origins list required"},
      {"stage", "stage", [](auto&) {}, ""},
      {"stage without transfer id", "stage", [](auto& r) { r.transferId.clear(); }, kTransfer},
      {"stage braced upper-case id", "stage",
       [](auto& r) { r.transferId = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; }, ""},
      {"receipt with zero base", "receipt", [](auto& r) { r.base = {}; }, ""},
      {"upper-case base ids", "receipt", [](auto& r) { r.base.releaseId = hex64('A'); }, kBase},
      {"non-zero generation without ids", "receipt",
       [](auto& r) {
         // A non-zero generation with empty ids fails as a missing base, not as an inactive one.
         r.base = {"", "", 1};
       },
       kBase},
      {"zero generation with release id", "receipt",
       [](auto& r) {
         // Generation 0 with a release id fails the rule for an inactive base.
         r.base = {hex64('a'), "", 0};
       },
       kInactive},
      {"prepare with credentials", "prepare",
       [](auto& r) {
         // The credential itself is well formed, so only the rule against non-activation actions
         // refuses it.
         r.credentials = {RuntimeCredential{"c", "opcua", "", "", ""}};
       },
       kActivationOnly},
      {"stage with project name", "stage", [](auto& r) { r.projectName = "P"; }, kActivationOnly},
      {"object with replacement", "object", [](auto& r) { r.replacement = replacement(); }, kActivationOnly},
      {"stage with manifest", "stage", [](auto& r) { r.manifestSha256 = hex64('c'); }, kEnvelope},
      {"prepare with object", "prepare",
       [](auto& r) { r.manifestSha256 = r.signatureSha256 = r.objectSha256 = hex64('c'); }, kObjectMeta},
      {"receipt with delta", "receipt", [](auto& r) { r.delta = delta(hex64('c')); }, kObjectMeta},
      {"object", "object", [](auto& r) { r.objectSha256 = hex64('c'); }, ""},
      {"object with matching delta", "object",
       [](auto& r) { r.objectSha256 = hex64('c'), r.delta = delta(hex64('c')); }, ""},
      {"object without digest", "object", [](auto&) {}, kObject},
      {"object with upper-case digest", "object", [](auto& r) { r.objectSha256 = hex64('C'); }, kObject},
      {"delta for another object", "object",
       [](auto& r) { r.objectSha256 = hex64('c'), r.delta = delta(hex64('d')); }, kDeltaOutput},
      {"malformed delta", "object",
       [](auto& r) { r.objectSha256 = hex64('c'), r.delta = delta(hex64('c')), r.delta->formatVersion = 2; },
       "invalid binary delta descriptor"},
      {"prepare", "prepare",
       [&](auto& r) { r.manifestSha256 = r.signatureSha256 = hex64('c'), r.framePolicy = policy; }, ""},
      {"prepare without signature", "prepare", [](auto& r) { r.manifestSha256 = hex64('c'); }, kSigned},
      {"activate", "activate",
       [&](auto& r) {
         // Every optional activation member is set at once to show they are accepted together.
         r.projectName = "Impianto", r.replacement = replacement(), r.framePolicy = policy;
         r.credentials = {RuntimeCredential{"plc", "opcua", "u", "p", ""}};
       },
       ""},
      {"activate with line feed in name", "activate", [](auto& r) { r.projectName = "a\nb"; }, kScope},
      {"activate with unconfirmed replacement", "activate",
       [](auto& r) { r.replacement = replacement(), r.replacement->confirmed = false; }, kScope},
      {"activate with bad credential", "activate",
       [](auto& r) {
         // "ftp" is no allowed type, so the credential list check refuses it.
         r.credentials = {RuntimeCredential{"plc", "ftp", "", "", ""}};
       },
       kInvalidCredential},
      {"unknown action", "delete", [](auto&) {}, kUnsupported},
      {"unknown action, frame policy", "delete", [&](auto& r) { r.framePolicy = policy; }, kFrameOnly},
  };
  // Each case starts from a fresh request for its action.
  for (const Case& c : cases) {
    PresentationRequest r = request(c.action);
    c.edit(r);
    EXPECT_EQ(errorText(r.Validate()), c.want) << c.name;
  }
}

// A patch as large as its output (1000 bytes each) is refused with ErrDeltaUnavailable, which must
// stay identifiable through is().
TEST(PresentationRequestValidate, UnavailableDeltaComesBackByIdentity) {
  PresentationRequest r = request("object");
  r.objectSha256 = hex64('c');
  r.delta = delta(hex64('c'));
  r.delta->patchBytes = r.delta->outputBytes;
  Status st = r.Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), presentation::ErrDeltaUnavailable()));
  EXPECT_EQ(st.error().text(), "binary delta unavailable; transfer the full object");
}

TEST(RuntimeCredentials, Table) {
  struct Case {
    std::string name;
    std::vector<RuntimeCredential> list;
    std::string want;
  };
  auto opcua = [](std::string ref) {
    return RuntimeCredential{std::move(ref), "opcua", "user", "secret", ""};
  };
  auto mysql = [](std::string ref, std::size_t ca) {
    return RuntimeCredential{std::move(ref), "mysql", "user", "secret", std::string(ca, 'c')};
  };
  std::vector<RuntimeCredential> full;
  // Refs c0 to c127 are distinct and fill the 128-entry limit exactly. One more entry trips the
  // count check.
  for (std::size_t i = 0; i < 128; ++i) full.push_back(opcua(fmt::format("c{}", i)));
  std::vector<RuntimeCredential> over = full;
  over.push_back(opcua("extra"));
  const Case cases[] = {
      {"none", {}, ""},
      {"128", full, ""},
      {"129", over, kTooMany},
      {"empty values", {RuntimeCredential{"a", "opcua", "", "", ""}}, ""},
      {"largest values",
       {RuntimeCredential{"a", "mysql", std::string(4096, 'u'), std::string(8192, 'p'),
                          std::string(65536, 'c')}},
       ""},
      {"mysql with 65537-byte ca", {mysql("a", 65537)}, kInvalidCredential},
      {"opcua with ca", {RuntimeCredential{"a", "opcua", "", "", "ca"}}, kInvalidCredential},
      {"same ref, other type", {opcua("plc"), mysql("plc", 0)}, kInvalidCredential},
      {"refs differ in case", {opcua("plc"), opcua("PLC")}, ""},
      {"bad ref", {opcua("-plc")}, kInvalidCredential},
      {"other type", {RuntimeCredential{"a", "ldap", "", "", ""}}, kInvalidCredential},
      {"4097-byte username",
       {RuntimeCredential{"a", "opcua", std::string(4097, 'u'), "", ""}},
       kInvalidCredential},
      {"8193-byte password",
       {RuntimeCredential{"a", "opcua", "", std::string(8193, 'p'), ""}},
       kInvalidCredential},
      {"NUL in password",
       {RuntimeCredential{"a", "opcua", "", std::string("p\0q", 3), ""}},
       kInvalidCredential},
      {"NUL in username",
       {RuntimeCredential{"a", "mysql", std::string(1, '\0'), "", ""}},
       kInvalidCredential},
      {"NUL in ca", {RuntimeCredential{"a", "mysql", "", "", std::string(1, '\0')}}, kInvalidCredential},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(ValidateRuntimeCredentials(c.list)), c.want) << c.name;
}

TEST(PresentationRequestJson, Goldens) {
  // The base is always written, also as its zero value.
  testing::roundTrip<PresentationRequest>(
      R"({"action":"status","base":{"releaseId":"","presentationId":"","generation":0}})");
  PresentationRequest r = request("activate");
  // The largest 64-bit generation must be written and read back as exact digits.
  r.base.generation = 18446744073709551615ULL;
  r.credentials = {RuntimeCredential{"plc", "opcua", "", "", ""}};
  // An empty replacement and a policy with an empty origins list are still written, because they
  // are present.
  r.replacement = ProjectReplacement{};
  r.framePolicy = FramePolicy{1, std::vector<std::string>{}};
  // ca is left out when empty, and so are the replacement's empty build and manifest fields, while
  // its other empty strings stay.
  const std::string golden =
      R"({"action":"activate","transferId":")" + kUuid + R"(","base":{"releaseId":")" + hex64('a') +
      R"(","presentationId":")" + hex64('b') +
      R"(","generation":18446744073709551615},"credentials":[{"ref":"plc","type":"opcua","username":"","password":""}],)"
      R"("replacement":{"expectedRevision":"","expectedProjectId":"","expectedProfileId":"","dataPolicy":"","confirmed":false},)"
      R"("framePolicy":{"formatVersion":1,"origins":[]}})";
  EXPECT_EQ(json::encode(r), golden);
  EXPECT_EQ(testing::roundTrip<PresentationRequest>(golden), r);

  PresentationRequest object = request("object");
  object.objectSha256 = hex64('c');
  object.delta = delta(hex64('c'));
  testing::roundTrip<PresentationRequest>(json::encode(object));

  // An object member written as {} is present; null or a missing key is absent.
  PresentationRequest decoded;
  // Strict decoding accepts {} for the base and the replacement, and the replacement is then
  // present.
  ASSERT_TRUE(json::decodeStrict(R"({"action":"stage","base":{},"replacement":{}})", decoded));
  EXPECT_TRUE(decoded.replacement.has_value());
  // null leaves the optional replacement empty.
  ASSERT_TRUE(json::decodeStrict(R"({"action":"stage","base":null,"replacement":null})", decoded));
  EXPECT_FALSE(decoded.replacement.has_value());
}

}  // namespace
}  // namespace zorv::managerwire
