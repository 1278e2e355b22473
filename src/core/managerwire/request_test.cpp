/*
 * Table-driven tests for ManagerRequest::Validate and the request's JSON form. Builder helpers
 * return a request that passes the identity check and one valid payload of each kind. Each case
 * edits a fresh copy and compares errorText with the expected message, where an empty string means
 * success. Further tests work out the transfer limit to the exact byte and show that presentation
 * requests are exempt from it. They also check that a presentation error keeps its identity and
 * that deep nesting fails without a crash. The goldens pin which members are written and how they
 * are escaped.
 */
#include "core/managerwire/request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using testing::hex64;
using testing::kUuid;
using testing::kUuid2;

// Copies of Validate's messages used by several cases; changing the wording in Validate makes
// these tests fail.
const std::string kIdentity = "invalid Manager request identity";
const std::string kInstallData = "unexpected Manager install data";
const std::string kNoMutation = "native compatibility status accepts no mutation data";
const std::string kContent = "content-addressed Manager package and build identity required";
const std::string kScopeName = "invalid project replacement scope or display name";
const std::string kUnsupported = "unsupported Manager device operation";
const std::string kLimit = "Manager request exceeds transfer limit";

// Uses format 1, identifiers that match the pattern and a UUID request id, with no payload, so
// "status" passes as built.
ManagerRequest request(std::string operation) {
  ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = "plant";
  r.profileId = "line";
  r.requestId = kUuid;
  r.operation = std::move(operation);
  return r;
}

// The package is built from the digest as installRules requires, and there are no credentials, so
// this passes for both stage and install.
ManagerInstall install() {
  ManagerInstall in;
  in.sha256 = hex64('a');
  in.package = "pkg-" + in.sha256 + ".zorvpkg";
  in.buildId = "build-7";
  return in;
}

// The envelope holds the bytes of a small JSON text. The golden below shows those bytes written as
// one string, not as nested JSON.
ManagerSoftwareUpdate software() {
  ManagerSoftwareUpdate s;
  s.sha256 = hex64('b');
  s.package = "update-" + s.sha256 + ".zip";
  s.expectedBinarySha256 = hex64('c');
  std::string env = R"({"payload":"e30=","signature":""})";
  s.envelope.assign(env.begin(), env.end());
  return s;
}

ManagerServiceRefresh service() { return {hex64('1'), hex64('2'), hex64('3'), false, "", ""}; }

// The true is allowRuntimeRestart; the "native review invalid" case clears it to reach the
// review's own error.
ManagerNativeCompatibility native() { return {hex64('1'), hex64('2'), hex64('3'), hex64('4'), true, 34}; }

PresentationRequest presentationStatus() {
  PresentationRequest p;
  p.action = "status";
  return p;
}

// The second field is the project being replaced, and "line" matches the request's profile.
// Passing "plant" therefore names the request's own scope, which installRules rejects.
ProjectReplacement replacement(std::string project) {
  return {hex64('9'), std::move(project), "line", "", "", "new-project-keep-device-access", true};
}

// confirmPlantSafe is set; the "abnormal unacknowledged" case clears it.
AbnormalRecovery abnormal() { return {kUuid, hex64('d'), "build-7", kUuid2, true, true}; }

// A status action with no consent; the "initialization invalid" case sets confirmed to reach the
// member's own error.
ManagerInitialization initializationStatus() {
  ManagerInitialization i;
  i.action = "status";
  i.releaseName = "build-7-0123456789abcdef";
  i.buildId = "build-7";
  i.manifestSha256 = hex64('e');
  return i;
}

ManagerHandover handover() {
  ManagerHandover h;
  h.action = "status";
  h.legacyRequestId = kUuid;
  h.releaseName = "r";
  h.buildId = "b";
  return h;
}

TEST(ManagerRequestValidate, Table) {
  struct Case {
    std::string name;
    std::string operation;
    std::function<void(ManagerRequest&)> edit;
    std::string want;
  };
  auto status = [](ManagerSigningTrust& t) { t.action = "status"; };
  // Grouped in the order Validate checks: identity, native compatibility, read-only, presentation,
  // bindings, plain, then operations with their own member.
  const Case cases[] = {
      // Identity.
      {"status", "status", [](auto&) {}, ""},
      {"format 2", "status", [](auto& r) { r.formatVersion = 2; }, kIdentity},
      {"braced request id", "status", [](auto& r) { r.requestId = "{" + kUuid + "}"; }, ""},
      {"request id", "status", [](auto& r) { r.requestId = "r-1"; }, kIdentity},
      {"project id", "status", [](auto& r) { r.projectId = ".p"; }, kIdentity},
      {"identity first", "presentation", [](auto& r) { r.profileId = ""; }, kIdentity},
      // Native compatibility.
      {"native refresh", "software-refresh-native-compatibility",
       [](auto& r) { r.nativeCompatibility = native(); }, ""},
      {"native recover", "software-recover-native-compatibility",
       [](auto& r) { r.nativeCompatibility = native(); }, ""},
      {"native data on status", "status", [](auto& r) { r.nativeCompatibility = native(); },
       "unexpected native compatibility data"},
      {"native refresh without review", "software-refresh-native-compatibility", [](auto&) {},
       "only scoped native compatibility review data permitted"},
      {"native refresh with install", "software-refresh-native-compatibility",
       [](auto& r) { r.nativeCompatibility = native(), r.install = install(); },
       "only scoped native compatibility review data permitted"},
      {"native review invalid", "software-refresh-native-compatibility",
       [](auto& r) { r.nativeCompatibility = native(), r.nativeCompatibility->allowRuntimeRestart = false; },
       "reviewed enrollment, Viewer, signed Manager/recovery hashes and explicit Runtime restart consent "
       "required"},
      // Read-only operations.
      {"catalog v3", "project-feature-catalog-v3", [](auto&) {}, ""},
      {"abnormal plan", "recover-abnormal-plan", [](auto&) {}, ""},
      {"numeric status", "software-native-numeric-compatibility-status", [](auto&) {}, ""},
      {"catalog v2 with presentation", "project-feature-catalog-v2",
       [](auto& r) { r.presentation = presentationStatus(); }, kNoMutation},
      {"state status with service", "software-native-state-compatibility-status",
       [](auto& r) { r.service = service(); }, kNoMutation},
      // Presentation.
      {"presentation", "presentation", [](auto& r) { r.presentation = presentationStatus(); }, ""},
      {"presentation on install", "install", [](auto& r) { r.presentation = presentationStatus(); },
       "unexpected compiled presentation data"},
      {"presentation missing", "presentation", [](auto&) {},
       "only scoped compiled presentation data permitted"},
      {"presentation with signing trust", "presentation",
       [&](auto& r) {
         // Uses the comma operator: emplace creates the signing-trust member, then status sets its
         // action. The resulting payload count of 2 triggers the presentation message.
         r.presentation = presentationStatus(), r.signingTrust.emplace(), status(*r.signingTrust);
       },
       "only scoped compiled presentation data permitted"},
      {"presentation error unchanged", "presentation",
       [](auto& r) { r.presentation = presentationStatus(), r.presentation->transferId = kUuid; },
       "presentation status accepts no mutation data"},
      // Members bound to their operations.
      {"status with install", "status", [](auto& r) { r.install = install(); }, kInstallData},
      {"status with service", "status", [](auto& r) { r.service = service(); },
       "unexpected service-template data"},
      {"stop with migration", "stop",
       [](auto& r) {
         // Even a minimal migration member under "stop" hits its binding before the
         // plain-operation check.
         r.migration = ManagerMigration{"status", "", "", {}};
       },
       "unexpected initial migration recovery data"},
      {"start with original", "start", [](auto& r) { r.original.emplace(); },
       "unexpected original recovery data"},
      {"rollback with handover", "rollback", [](auto& r) { r.handover = handover(); },
       "unexpected initial handover data"},
      {"unknown with signing trust", "rotate-keys",
       [&](auto& r) { r.signingTrust.emplace(), status(*r.signingTrust); }, "unexpected signing-trust data"},
      {"status with initialization", "status", [](auto& r) { r.initialization = initializationStatus(); },
       "unexpected Runtime initialization data"},
      {"status with abnormal recovery", "status", [](auto& r) { r.abnormalRecovery = abnormal(); },
       "unexpected abnormal Runtime recovery data"},
      {"install with service", "install", [](auto& r) { r.install = install(), r.service = service(); },
       "unexpected service-template data"},
      // Operations without a payload.
      {"runtime endpoint", "runtime-endpoint", [](auto&) {}, ""},
      {"software status with software", "software-status", [](auto& r) { r.software = software(); },
       kInstallData},
      {"activate", "activate", [](auto&) {}, kUnsupported},
      {"backup-prune", "backup-prune", [](auto&) {}, kUnsupported},
      {"empty operation", "", [](auto&) {}, kUnsupported},
      // Operations with their own member.
      {"software update", "software-update", [](auto& r) { r.software = software(); }, ""},
      {"software update without data", "software-update", [](auto&) {},
       "only signed software data is permitted for a Manager update"},
      {"software update with recovery", "software-update",
       [](auto& r) {
         // The count is 2, so the software-update entry's message is returned before
         // software->Validate runs.
         r.software = software(), r.recovery = ManagerRecoveryRefresh{hex64('1'), ""};
       },
       "only signed software data is permitted for a Manager update"},
      {"software update invalid", "software-update",
       [](auto& r) { r.software = software(), r.software->package = "x"; },
       "content-addressed signed Manager update and expected current binary required"},
      {"service refresh", "software-refresh-service", [](auto& r) { r.service = service(); }, ""},
      {"service recover with recovery", "software-recover-service",
       [](auto& r) {
         // Recovery has no binding, so the payload count check in the service entry rejects it.
         r.service = service(), r.recovery = ManagerRecoveryRefresh{hex64('1'), ""};
       },
       "only scoped service-template identities are permitted"},
      {"recovery refresh", "software-refresh-recovery",
       [](auto& r) {
         r.recovery = ManagerRecoveryRefresh{hex64('1'), ""};
       },
       ""},
      {"recovery refresh missing", "software-refresh-recovery", [](auto&) {},
       "only scoped recovery refresh data is permitted"},
      {"signing trust", "signing-trust", [&](auto& r) { r.signingTrust.emplace(), status(*r.signingTrust); },
       ""},
      {"signing trust missing", "signing-trust", [](auto&) {}, "only scoped signing-trust data permitted"},
      {"signing trust invalid", "signing-trust",
       [&](auto& r) { r.signingTrust.emplace(), status(*r.signingTrust), r.signingTrust->confirmed = true; },
       "unexpected signing-trust status data"},
      {"handover", "initial-handover", [](auto& r) { r.handover = handover(); }, ""},
      {"handover with install", "initial-handover",
       [](auto& r) { r.handover = handover(), r.install = install(); },
       "only exact initial handover data is permitted"},
      {"migration", "initial-migration",
       [](auto& r) {
         r.migration = ManagerMigration{"export", kUuid, kUuid2, {}};
       },
       ""},
      {"migration scope from the request", "initial-migration",
       [](auto& r) {
         // The scope is checked as identity before the migration validator sees it, so the
         // identity error comes back.
         r.migration = ManagerMigration{"export", kUuid, kUuid2, {}}, r.projectId = "p:";
       },
       kIdentity},
      {"migration missing", "initial-migration", [](auto&) {},
       "only scoped initial migration recovery data is permitted"},
      {"original", "original-recovery",
       [](auto& r) { r.original.emplace(), r.original->action = "status", r.original->captureId = kUuid; },
       ""},
      {"original error", "original-recovery",
       [](auto& r) { r.original.emplace(), r.original->action = "status"; },
       "exact original-capture identity required"},
      {"original missing", "original-recovery", [](auto&) {},
       "only scoped original recovery data is permitted"},
      {"abnormal", "recover-abnormal", [](auto& r) { r.abnormalRecovery = abnormal(); }, ""},
      {"abnormal missing", "recover-abnormal", [](auto&) {},
       "only scoped abnormal Runtime recovery data permitted"},
      {"abnormal unacknowledged", "recover-abnormal",
       [](auto& r) { r.abnormalRecovery = abnormal(), r.abnormalRecovery->confirmPlantSafe = false; },
       "explicit scoped abnormal Runtime recovery and plant-safety acknowledgement required"},
      {"initialization", "initialize-runtime", [](auto& r) { r.initialization = initializationStatus(); },
       ""},
      {"initialization with install", "initialize-runtime",
       [](auto& r) { r.initialization = initializationStatus(), r.install = install(); },
       "only scoped first Runtime initialization data permitted"},
      {"initialization invalid", "initialize-runtime",
       [](auto& r) { r.initialization = initializationStatus(), r.initialization->confirmed = true; },
       "initialization status must not contain credentials or consent"},
  };
  // Each case starts from a fresh request, so no edit carries over to a later case.
  for (const Case& c : cases) {
    ManagerRequest r = request(c.operation);
    c.edit(r);
    EXPECT_EQ(errorText(r.Validate()), c.want) << c.name;
  }
}

// Each case edits the install member of a request that already carries install(), then runs the
// full Validate.
TEST(ManagerRequestValidate, InstallRules) {
  struct Case {
    std::string name;
    std::string operation;
    std::function<void(ManagerInstall&)> edit;
    std::string want;
  };
  const RuntimeCredential credential{"plc", "opcua", "u", "p", ""};
  std::vector<RuntimeCredential> many;
  // 129 is one over the limit implied by the cases, so the count alone triggers the content error.
  for (int i = 0; i < 129; ++i) many.push_back({fmt::format("c{}", i), "opcua", "", "", ""});
  const Case cases[] = {
      {"stage", "stage", [](auto&) {}, ""},
      {"install", "install", [](auto&) {}, ""},
      {"upper-case digest", "install",
       [](auto& in) { in.sha256 = hex64('A'), in.package = "pkg-" + in.sha256 + ".zorvpkg"; }, kContent},
      {"package of another digest", "stage", [](auto& in) { in.package = fmt::format("pkg-{}.zorvpkg", hex64('b')); },
       kContent},
      {"package suffix", "stage", [](auto& in) { in.package += ".gz"; }, kContent},
      {"build id", "install", [](auto& in) { in.buildId = "-b"; }, kContent},
      {"129 credentials", "install", [&](auto& in) { in.credentials = many; }, kContent},
      {"invalid frame policy", "install",
       [](auto& in) {
         // Origins left unset fail the frame policy's own check, and that message comes back
         // unchanged.
         in.framePolicy = FramePolicy{1, std::nullopt};
       },
       "frame policy format 1 with an explicit bounded origins list required"},
      {"stage with frame policy", "stage",
       [](auto& in) {
         // A valid frame policy is allowed on stage, unlike credentials.
         in.framePolicy = FramePolicy{1, std::vector<std::string>{"https://a.example"}};
       },
       ""},
      {"stage with credential", "stage", [&](auto& in) { in.credentials = {credential}; },
       "stage cannot provision Runtime credentials"},
      {"install with credential", "install", [&](auto& in) { in.credentials = {credential}; }, ""},
      {"display name with line feed", "install", [](auto& in) { in.projectName = "a\nb"; }, kScopeName},
      {"install replacing another project", "install", [](auto& in) { in.replacement = replacement("old"); },
       ""},
      {"stage with replacement", "stage", [](auto& in) { in.replacement = replacement("old"); }, kScopeName},
      {"replacement of the request's own scope", "install",
       [](auto& in) { in.replacement = replacement("plant"); }, kScopeName},
      {"replacement of another profile only", "install",
       [](auto& in) { in.replacement = replacement("plant"), in.replacement->expectedProfileId = "line-2"; },
       ""},
      {"unconfirmed replacement", "install",
       [](auto& in) { in.replacement = replacement("old"), in.replacement->confirmed = false; }, kScopeName},
      {"duplicate credentials", "install",
       [&](auto& in) {
         in.credentials = {credential, credential};
       },
       "invalid or duplicate typed Runtime credentials"},
  };
  // The install member is rebuilt for each case before the edit.
  for (const Case& c : cases) {
    ManagerRequest r = request(c.operation);
    r.install = install();
    c.edit(*r.install);
    EXPECT_EQ(errorText(r.Validate()), c.want) << c.name;
  }
  // Install with no install member fails the content check, not the plain-operation check.
  ManagerRequest missing = request("install");
  EXPECT_EQ(errorText(missing.Validate()), kContent);
  // Software next to install fails inside installRules, because neither has a binding.
  ManagerRequest withSoftware = request("stage");
  withSoftware.install = install();
  withSoftware.software = software();
  EXPECT_EQ(errorText(withSoftware.Validate()), kContent);
}

// Each of the 128 credentials carries 4096 + 8192 + 65536 = 77824 bytes of strings. Together that
// is 9961472 bytes, more than nine times the limit of 1048576 (9437184).
std::vector<RuntimeCredential> largestCredentials() {
  std::vector<RuntimeCredential> list;
  for (int i = 0; i < 128; ++i) {
    list.push_back({fmt::format("c{}", i), "mysql", std::string(4096, 'u'), std::string(8192, 'p'),
                    std::string(65536, 'c')});
  }
  return list;
}

TEST(ManagerRequestTransferLimit, CountsTheWritersBytes) {
  // Names are "c" + (1000 + i). For i from 0 to 999 they all have the same length, so every
  // credential with an equal password encodes to the same number of bytes.
  auto credential = [](int i, std::string password) {
    return RuntimeCredential{"c" + std::to_string(1000 + i), "mysql", "", std::move(password), ""};
  };
  ManagerRequest r = request("install");
  r.install = install();
  r.install->credentials = {credential(999, "")};
  // The baseline is the encoded size with one credential whose password is empty.
  const std::size_t empty = json::encode(r).size();
  r.install->credentials = {credential(0, std::string(8192, 'p')), credential(999, "")};
  // The cost of one extra 8192-byte credential, including its separator.
  const std::size_t perCredential = json::encode(r).size() - empty;

  // Full credentials, then a last password whose escaped "<" (six bytes
  // each) and plain bytes fill the rest exactly.
  const std::size_t full = (kManagerRequestTransferLimit - empty) / perCredential;
  // The bytes still free after the largest whole number of full credentials.
  const std::size_t rest = kManagerRequestTransferLimit - empty - full * perCredential;
  r.install->credentials.clear();
  for (std::size_t i = 0; i < full; ++i)
    r.install->credentials.push_back(credential(int(i), std::string(8192, 'p')));
  // Each "<" encodes as six bytes and each "p" as one, so the password adds exactly rest bytes.
  // For example, rest 20 gives three "<" (18 bytes) and two "p".
  r.install->credentials.push_back(credential(999, std::string(rest / 6, '<') + std::string(rest % 6, 'p')));
  // Keeps the credential count within its cap, so the outcome depends only on the encoded size.
  ASSERT_LE(r.install->credentials.size(), kMaxRuntimeCredentials);
  // Confirms the arithmetic: the encoding lands exactly on the inclusive cap.
  ASSERT_EQ(json::encode(r).size(), kManagerRequestTransferLimit);
  EXPECT_EQ(errorText(r.Validate()), "");

  // One more byte makes the encoding 1048577 bytes, just past the cap.
  r.install->credentials.back().password += 'p';
  EXPECT_EQ(errorText(r.Validate()), kLimit);
}

TEST(ManagerRequestTransferLimit, PresentationActivationIsNotLimited) {
  ManagerRequest activation = request("presentation");
  activation.presentation = PresentationRequest{};
  activation.presentation->action = "activate";
  activation.presentation->transferId = kUuid;
  activation.presentation->credentials = largestCredentials();
  // Over 9437184 bytes, yet presentation returns before the size check.
  ASSERT_GT(json::encode(activation).size(), 9 * kManagerRequestTransferLimit);
  EXPECT_EQ(errorText(activation.Validate()), "");

  ManagerRequest same = request("install");
  same.install = install();
  same.install->credentials = largestCredentials();
  // The same credentials pass installRules, so only the transfer limit rejects this.
  EXPECT_EQ(errorText(same.Validate()), kLimit);
}

TEST(ManagerRequestValidate, UnavailableDeltaComesBackByIdentity) {
  ManagerRequest r = request("presentation");
  r.presentation = PresentationRequest{};
  r.presentation->action = "object";
  r.presentation->transferId = kUuid;
  r.presentation->objectSha256 = hex64('c');
  r.presentation->delta = presentation::BinaryDelta{
      1, "zstd-raw-dictionary-v1", hex64('1'), 10, hex64('c'), 100, hex64('2'), 100};
  Status st = r.Validate();
  ASSERT_FALSE(st);
  // Checks error identity with is(), not text, showing that the presentation member's error object
  // comes back unchanged.
  EXPECT_TRUE(is(st.error(), presentation::ErrDeltaUnavailable()));
}

TEST(ManagerRequestDecode, DeepNestingIsAnErrorNotACrash) {
  ManagerRequest r;
  // 1048576 unmatched brackets at the top level and inside a field must both yield a decode
  // failure.
  EXPECT_FALSE(json::decodeStrict(std::string(1 << 20, '['), r));
  EXPECT_FALSE(json::decodeStrict(R"({"formatVersion":1,"projectId":)" + std::string(1 << 20, '['), r));

  ManagerRequest update = request("software-update");
  update.software = software();
  // An envelope of 32768 bracket bytes is rejected by the software member's own check with its
  // content message.
  update.software->envelope.assign(32768, '[');
  EXPECT_EQ(errorText(update.Validate()),
            "content-addressed signed Manager update and expected current binary required");
}

TEST(ManagerRequestJson, Goldens) {
  const std::string head =
      R"({"formatVersion":1,"projectId":"plant","profileId":"line","requestId":")" + kUuid + "\",";
  testing::roundTrip<ManagerRequest>(head + R"("operation":"status"})");
  ManagerRequest full = request("install");
  full.install = install();
  full.install->projectName = "A&B";
  full.install->framePolicy = FramePolicy{1, std::nullopt};
  full.software = software();
  // Default-constructed members still count as present and are encoded with empty values.
  full.recovery = ManagerRecoveryRefresh{};
  full.service = ManagerServiceRefresh{};
  full.nativeCompatibility = ManagerNativeCompatibility{};
  const std::string golden =
      head + R"("operation":"install","install":{"package":"pkg-)" + hex64('a') + R"(.zorvpkg","sha256":")" +
      hex64('a') +
      R"(","buildId":"build-7","projectName":"A\u0026B","framePolicy":{"formatVersion":1,"origins":null}},)"
      R"("software":{"package":"update-)" +
      hex64('b') + R"(.zip","sha256":")" + hex64('b') + R"(","expectedBinarySha256":")" + hex64('c') +
      R"(","envelope":"eyJwYXlsb2FkIjoiZTMwPSIsInNpZ25hdHVyZSI6IiJ9"},)"
      R"("recovery":{"expectedBinarySha256":"","expectedRecoverySha256":""},)"
      R"("service":{"expectedBinarySha256":"","expectedUnitSha256":"","expectedTemplateSha256":""},)"
      R"("nativeCompatibility":{"expectedEnrollmentSha256":"","expectedViewerSha256":"","expectedManagerSha256":"",)"
      R"("expectedRecoverySha256":"","allowRuntimeRestart":false}})";
  EXPECT_EQ(json::encode(full), golden);
  EXPECT_EQ(testing::roundTrip<ManagerRequest>(golden), full);

  // {} is a present member, null or a missing key an absent one.
  ManagerRequest r;
  // An empty object decodes to a present install member, so "status" rejects it as install data.
  ASSERT_TRUE(json::decodeStrict(head + R"("operation":"status","install":{}})", r));
  EXPECT_EQ(errorText(r.Validate()), kInstallData);
  // null leaves the member absent, so the same request passes.
  ASSERT_TRUE(json::decodeStrict(head + R"("operation":"status","install":null})", r));
  EXPECT_EQ(errorText(r.Validate()), "");
  // decodeStrict rejects unknown keys, and the error names the field.
  EXPECT_EQ(errorText(json::decodeStrict(head + R"("operation":"status","extra":1})", r)),
            "json: unknown field \"extra\"");
}

}  // namespace
}  // namespace zorv::managerwire
