/*
 * Tests the wire form of the control documents: which members are written when empty, the exact
 * bytes of a bare refusal, the declared key order of a full response, and the strict reader's
 * refusals of unknown, duplicate and trailing content. Several cases pass literal documents to
 * roundTrip.
 */
#include "runtime/manager/control.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::roundTrip;

// The journal with every member at its zero value; none of its members is omitted, so this exact
// text appears in a bare refusal.
const std::string kZeroJournal =
    R"({"formatVersion":0,"operationId":"","operation":"","phase":"","updatedAt":"","stateMayHaveChanged":false,)"
    R"("servicesStopped":false,"startAttempted":false,"enableAttempted":false})";

TEST(ControlDocuments, RequestWithOnlyIdAndCommandHasExactlyThoseMembers) {
  ControlRequest r{.requestId = kUuid, .command = "stop"};
  // Every other member is omitEmpty and unset, so just two keys and the trailing newline are
  // written.
  EXPECT_EQ(encodeControlRequest(r), R"({"requestId":")" + kUuid + R"(","command":"stop"})" + "\n");
}

TEST(ControlDocuments, ObjectMembersArePresentOrAbsentNeverEmpty) {
  // A member that holds a record with nothing filled in is still there: the
  // command validator tells "absent" from "present but wrong".
  ControlRequest r{.requestId = "u", .command = "status", .scope = Identity{}};
  EXPECT_EQ(json::encode(r),
            R"({"requestId":"u","command":"status","scope":{"projectId":"","profileId":""}})");
  // After decoding, the present but empty scope must still be there, and the absent install must
  // stay absent.
  ControlRequest back = roundTrip<ControlRequest>(json::encode(r));
  EXPECT_TRUE(back.scope.has_value());
  EXPECT_FALSE(back.install.has_value());
}

TEST(ControlDocuments, BareRefusalIsExact) {
  EXPECT_EQ(
      encodeControlResponse(bareRefusal("runtime_control_invalid", "Comando Manager non valido")),
      R"({"projectId":"","profileId":"","managerProtocol":0,"boot":{"state":""},"journal":)" + kZeroJournal +
          R"(,"error":{"code":"runtime_control_invalid","message":"Comando Manager non valido"}})" + "\n");
}

TEST(ControlDocuments, BootStatusWritesOnlyWhatIsSet) {
  struct Case {
    BootStatus status;
    std::string want;
  };
  const Case cases[] = {
      {{.state = "inactive"}, R"({"state":"inactive"})"},
      {{.state = "active", .releaseName = "r", .buildId = "b", .processId = 42},
       R"({"state":"active","releaseName":"r","buildId":"b","processId":42})"},
      {{.state = "recovery_required", .failureCode = "c", .message = "m <x>"},
       R"({"state":"recovery_required","failureCode":"c","message":"m \u003cx\u003e"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(c.status), c.want);
    roundTrip<BootStatus>(c.want);
  }
}

TEST(ControlDocuments, FullRequestReadsStrictlyAndWritesBack) {
  const std::string hex(64, 'a');
  // hex is 64 characters, the length of a SHA-256 digest in hex, used both in the package name and
  // as the digest.
  roundTrip<ControlRequest>(
      R"({"requestId":")" + kUuid +
      R"(","command":"presentation","release":"r1","install":{"package":"pkg-)" + hex +
      R"(.zorvpkg","sha256":")" + hex +
      R"(","buildId":"b1","credentials":[{"ref":"plc","type":"opcua","username":"u","password":"p"}]},)"
      R"("taskId":"t","initialization":{"action":"initialize","releaseName":"r1","buildId":"b1","manifestSha256":")" +
      hex +
      R"(","confirmed":true,"administrator":{"name":"n","username":"admin","email":"a@b.c","password":"pw"}},)"
      R"("scope":{"projectId":"plant1","profileId":"line1"},"presentation":{"action":"status","base":)"
      R"({"releaseId":"","presentationId":"","generation":0}}})");
}

TEST(ControlDocuments, ResponseCarriesEveryDeclaredMember) {
  const std::string zero = "0001-01-01T00:00:00Z";
  ControlResponse r;
  r.identity = {"plant1", "line1"};
  r.managerProtocol = 1;
  r.managerVersion = "0.47.32";
  r.managerProcessId = 7;
  r.projectFeatures = {"operator-abnormal-runtime-recovery-plan-v1"};
  r.runtimeEndpoint = managerwire::RuntimeEndpoint{};
  r.boot = {.state = "active", .releaseName = "r", .buildId = "b", .processId = 9};
  r.error = ControlError{"c", "m"};
  r.removedBackupIds = {"x"};
  r.installed = true;
  r.staged = managerwire::StagedPackage{};
  r.software = SoftwareStatus{};
  r.softwareResult = SoftwareResult{};
  r.softwareTask = SoftwareTaskStatus{};
  r.migration = MigrationStatus{};
  r.original = OriginalCaptureStatus{};
  r.originalKeyChallenge = originalcopy::KeyChallenge{};
  r.handover = managerwire::HandoverStatus{};
  r.automaticBackup = unreadableBackupSchedule();
  r.signingTrust = managerwire::SigningTrustStatus{};
  r.initialization = managerwire::InitializationStatus{};
  r.projectDeployment = managerwire::ProjectDeployment{};
  r.presentation = PresentationStatus{};
  r.nativeCompatibility = managerwire::NativeCompatibilityStatus{};
  r.projectFeatureCatalog = managerwire::ProjectFeatureCatalogV2{};
  r.abnormalRecoveryPlan = managerwire::AbnormalRecoveryPlan{};
  // Encoding, decoding and encoding again must give the same text, so every member survives the
  // round trip.
  const std::string encoded = encodeControlResponse(r);
  auto back = decodeControlResponse(encoded);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encodeControlResponse(*back), encoded);
  // Declared order, as a client reading the stream by eye expects it.
  std::size_t at = 0;
  for (std::string_view key : {"managerProtocol",
                               "managerVersion",
                               "managerProcessId",
                               "projectFeatures",
                               "runtimeEndpoint",
                               "boot",
                               "journal",
                               "error",
                               "removedBackupIds",
                               "installed",
                               "staged",
                               "software",
                               "softwareResult",
                               "softwareTask",
                               "migration",
                               "original",
                               "originalKeyChallenge",
                               "handover",
                               "automaticBackup",
                               "signingTrust",
                               "initialization",
                               "projectDeployment",
                               "presentation",
                               "nativeCompatibility",
                               "projectFeatureCatalog",
                               "abnormalRecoveryPlan"}) {
    // Each search starts at the previous match, so a key is found only if it comes after the one
    // before it.
    std::size_t found = encoded.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(ControlDocuments, MigrationStatusLeavesOutOnlyItsOptionalMembers) {
  // The least a migration status can be: the embedded identity and five strings with no omitEmpty,
  // all empty.
  roundTrip<MigrationStatus>(
      R"({"projectId":"","profileId":"","id":"","legacyRequestId":"","releaseName":"","buildId":"","phase":""})");
  const std::string hex(64, 'a');
  roundTrip<MigrationStatus>(
      R"({"projectId":"plant1","profileId":"line1","id":")" + kUuid + R"(","legacyRequestId":")" + kUuid +
      R"(","releaseName":"r1","buildId":"b1","phase":"verified","snapshot":{"id":")" + kUuid +
      R"(","sha256":")" + hex + R"(","schemaVersion":1},"tables":[{"table":"users","rows":3,"sha256":")" +
      hex + R"("}],"legacyPki":{"sourceSha256":")" + hex + R"(","certificateSha256":")" + hex +
      R"(","applicationUri":"urn:x","trustedCount":1,"issuerCount":1},"recoveryCopy":{"metadata":)" +
      json::encode(recoverycopy::Metadata{}) + R"(,"proof":"p"}})");
}

TEST(ControlDocuments, ReaderRefusesWhatIsNotExactlyOneDeclaredDocument) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {R"({"requestId":"u","command":"stop","extra":1})", "json: unknown field \"extra\""},
      {R"({"requestId":"u","command":"stop","scope":{"projectId":"p","profileId":"q","x":1}})",
       "json: unknown field \"x\""},
      {R"({"requestId":"u","command":"stop","command":"start"})", "duplicate JSON property"},
      {R"({"requestId":"u","command":"stop"} {})", "trailing JSON content"},
  };
  for (const Case& c : cases) {
    auto r = decodeControlRequest(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.want) << c.doc;
  }
  // A document followed only by white space, here the framing newline, is accepted.
  EXPECT_TRUE(decodeControlRequest("{\"requestId\":\"u\",\"command\":\"stop\"}\n"));
  auto resp =
      decodeControlResponse(R"({"projectId":"","profileId":"","managerProtocol":0,"boot":{"state":"",)"
                            R"("pid":1},"journal":{}})");
  ASSERT_FALSE(resp);
  EXPECT_EQ(errorText(Status(std::unexpected(resp.error()))), "json: unknown field \"pid\"");
}

}  // namespace
}  // namespace zorv::manager
