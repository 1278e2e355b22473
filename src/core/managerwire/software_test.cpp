/*
 * Table tests for the Manager software payload validators and for StagedPackage's validation
 * against a ManagerInstall. Each table starts from one valid value, applies a single edit and
 * compares errorText of the result with an exact sentence, where empty means success. The
 * sentences declared at the top must therefore match the validators' own text. A final test
 * round-trips JSON goldens through strict decoding and byte-identical encoding.
 */
#include "core/managerwire/software.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/install.hpp"
#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using testing::hex64;

// Failure sentences compared verbatim; kStaged is the single sentence that every refused
// StagedPackage case expects.
const std::string kUpdate = "content-addressed signed Manager update and expected current binary required";
const std::string kRecovery =
    "expected current/recovery binary identities required; empty recovery means absent";
const std::string kService =
    "expected signed Manager, existing unit and generated template identities required";
const std::string kHost = "reviewed host enrollment and private-settings identities required";
const std::string kUnexpectedHost = "unexpected host-control enrollment data";
const std::string kStaged = "staged signed release receipt differs from requested package";

// Copies the characters of s into a byte buffer so that envelopes can be written as text literals.
json::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Envelope size edges: a quote, 32766 'x' and a quote make 32768 bytes and pass; 32767 'x' make
// 32769 bytes and fail. The nesting bomb is 32768 '[' characters, exactly at the limit, so only
// the JSON check can refuse it.
TEST(ManagerSoftwareUpdateValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(ManagerSoftwareUpdate&)> edit;
    std::string want;
  };
  // "upper-case digest" rebuilds the package name from the new digest so name and digest still
  // agree, which leaves the digest pattern as the only rule that can refuse 64 'B'. "two values"
  // shows that the envelope must be exactly one JSON value, while "duplicate members" and
  // surrounding white space are accepted.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      // Syntax only: duplicate members are not refused here.
      {"duplicate members", [](auto& u) { u.envelope = bytes(R"({"a":1,"a":2})"); }, ""},
      {"white space around", [](auto& u) { u.envelope = bytes(" \n[1] \t"); }, ""},
      {"32768 bytes", [](auto& u) { u.envelope = bytes("\"" + std::string(32766, 'x') + "\""); }, ""},
      {"32769 bytes", [](auto& u) { u.envelope = bytes("\"" + std::string(32767, 'x') + "\""); }, kUpdate},
      {"empty envelope", [](auto& u) { u.envelope.clear(); }, kUpdate},
      {"not JSON", [](auto& u) { u.envelope = bytes("{"); }, kUpdate},
      {"two values", [](auto& u) { u.envelope = bytes("{} {}"); }, kUpdate},
      {"nesting bomb", [](auto& u) { u.envelope = bytes(std::string(32768, '[')); }, kUpdate},
      {"package of another digest", [](auto& u) { u.package = "update-" + hex64('c') + ".zip"; }, kUpdate},
      {"upper-case digest", [](auto& u) { u.sha256 = hex64('B'), u.package = "update-" + u.sha256 + ".zip"; },
       kUpdate},
      {"binary digest", [](auto& u) { u.expectedBinarySha256.clear(); }, kUpdate},
  };
  for (const Case& c : cases) {
    // Valid baseline: a package name built from digest 64 'b', a current binary 64 'c', and a
    // small one-object envelope.
    ManagerSoftwareUpdate u{"update-" + hex64('b') + ".zip", hex64('b'), hex64('c'),
                            bytes(R"({"payload":""})")};
    c.edit(u);
    EXPECT_EQ(errorText(u.Validate()), c.want) << c.name;
  }
}

// An absent recovery digest and a valid one pass, an upper-case one fails, and an empty
// current-binary digest fails even when recovery is absent.
TEST(ManagerRecoveryRefreshValidate, Table) {
  EXPECT_EQ(errorText(ManagerRecoveryRefresh{hex64('a'), ""}.Validate()), "");
  EXPECT_EQ(errorText(ManagerRecoveryRefresh{hex64('a'), hex64('b')}.Validate()), "");
  EXPECT_EQ(errorText(ManagerRecoveryRefresh{hex64('a'), hex64('B')}.Validate()), kRecovery);
  EXPECT_EQ(errorText(ManagerRecoveryRefresh{"", ""}.Validate()), kRecovery);
}

// "template digest first" clears the template digest and adds a stray config digest, and expects
// kService, which shows the base digests are checked before host-control data. The host-control
// cases need both enrollment digests together and refuse either one when the flag is off.
TEST(ManagerServiceRefreshValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(ManagerServiceRefresh&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"host control",
       [](auto& s) {
         // A comma expression sets the flag and both enrollment digests in one statement, the only
         // host-control shape that passes.
         s.enableHostControl = true, s.expectedConfigSha256 = s.expectedPrivateSha256 = hex64('5');
       },
       ""},
      {"unit digest", [](auto& s) { s.expectedUnitSha256 = "u"; }, kService},
      {"template digest first",
       [](auto& s) { s.expectedTemplateSha256.clear(), s.expectedConfigSha256 = "x"; }, kService},
      {"host control without private digest",
       [](auto& s) { s.enableHostControl = true, s.expectedConfigSha256 = hex64('5'); }, kHost},
      {"config digest without host control", [](auto& s) { s.expectedConfigSha256 = hex64('5'); },
       kUnexpectedHost},
      {"private digest without host control", [](auto& s) { s.expectedPrivateSha256 = "p"; },
       kUnexpectedHost},
  };
  for (const Case& c : cases) {
    // Valid baseline with host control off and both enrollment digests empty, as the validator
    // requires in that state.
    ManagerServiceRefresh s{hex64('1'), hex64('2'), hex64('3'), false, "", ""};
    c.edit(s);
    EXPECT_EQ(errorText(s.Validate()), c.want) << c.name;
  }
}

TEST(StagedPackageValidate, Table) {
  // An install with digest 64 'a', a package name built from that digest and build id "build-7"; a
  // staged package must agree with these to pass.
  ManagerInstall install;
  install.sha256 = hex64('a');
  install.package = "pkg-" + install.sha256 + ".zorvpkg";
  install.buildId = "build-7";
  struct Case {
    std::string name;
    std::function<void(StagedPackage&)> edit;
    std::string want;
  };
  // Schema versions 1 and 1000 pass while 0 and 1001 fail. A different build id, a different
  // package digest, the release name "-r", an upper-case manifest digest, the target
  // "web-windows-arm" and the storage "postgres" each fail with the same sentence.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"schema 1000", [](auto& s) { s.schemaVersion = 1000; }, ""},
      {"schema 1001", [](auto& s) { s.schemaVersion = 1001; }, kStaged},
      {"schema 0", [](auto& s) { s.schemaVersion = 0; }, kStaged},
      {"other build", [](auto& s) { s.buildId = "build-8"; }, kStaged},
      {"other package", [](auto& s) { s.packageSha256 = hex64('b'); }, kStaged},
      {"release name", [](auto& s) { s.releaseName = "-r"; }, kStaged},
      {"manifest", [](auto& s) { s.manifestSha256 = hex64('C'); }, kStaged},
      {"windows arm target", [](auto& s) { s.target = "web-windows-arm"; }, kStaged},
      {"storage", [](auto& s) { s.storageProvider = "postgres"; }, kStaged},
  };
  for (const Case& c : cases) {
    // Baseline in golden order: release name, build id "build-7", manifest digest 64 'c', package
    // digest 64 'a' matching install.sha256, target "both-linux-arm", storage "mysql", schema 1.
    StagedPackage s{"build-7-0123456789abcdef", "build-7", hex64('c'), hex64('a'),
                    "both-linux-arm",           "mysql",   1};
    c.edit(s);
    EXPECT_EQ(errorText(s.Validate(install)), c.want) << c.name;
  }
}

// Placeholder digests, a one-letter package and schemaVersion 0 round-trip, so strict decoding
// checks only shape and types, not Validate's rules. ManagerServiceRefresh is given all its
// optional members so that their names and order are fixed too.
TEST(SoftwareJson, Goldens) {
  testing::roundTrip<ManagerSoftwareUpdate>(
      R"({"package":"p","sha256":"s","expectedBinarySha256":"b","envelope":"e30="})");
  testing::roundTrip<ManagerRecoveryRefresh>(R"({"expectedBinarySha256":"b","expectedRecoverySha256":""})");
  testing::roundTrip<ManagerServiceRefresh>(
      R"({"expectedBinarySha256":"b","expectedUnitSha256":"u","expectedTemplateSha256":"t","enableHostControl":true,)"
      R"("expectedConfigSha256":"c","expectedPrivateSha256":"p"})");
  testing::roundTrip<StagedPackage>(
      R"({"releaseName":"r","buildId":"b","manifestSha256":"m","packageSha256":"p","target":"web-linux-amd64",)"
      R"("storageProvider":"sqlite","schemaVersion":0})");
}

}  // namespace
}  // namespace zorv::managerwire
