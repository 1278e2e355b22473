/*
 * Tests the legacy owner checks: policy validation and its digest, strict journal decoding and
 * re-encoding, redaction of the proof text, the controller's container checks and inspection, and
 * the classification of a container as exited. Inputs are JSON constants decoded with
 * decodeStrict. Each table test starts from one reviewed value, applies one change lambda, and
 * compares the error text or boolean with the expected one. The controller tests use a subclass
 * whose stop verification does nothing and a host that answers every inspection with a single
 * record.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

// Pinned identities are 64 characters, and the image carries the "sha256:" prefix; the Validate
// cases show that 63 characters or upper case are refused.
const std::string kApiId = std::string(64, 'a');
const std::string kGatewayId = std::string(64, 'b');
const std::string kImage = "sha256:" + std::string(64, 'c');

// The reviewed policy: project plant-7, profile line.a, build legacy-4.2, compose project plant,
// API port 8080, and the containers api and gateway sharing one image.
const std::string kPolicy =
    R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a","buildId":"legacy-4.2",)"
    R"("composeProject":"plant","apiPort":8080,"containers":{"api":{"id":")" +
    kApiId + R"(","image":")" + kImage + R"("},"gateway":{"id":")" + kGatewayId + R"(","image":")" + kImage +
    R"("}}})";

LegacyPolicy reviewedPolicy() {
  LegacyPolicy p;
  // A decode failure is reported, but the partly filled policy is still returned.
  EXPECT_EQ(errorText(json::decodeStrict(kPolicy, p)), "");
  return p;
}

// Ports 1024 through 65535 pass, and 1023 or 65536 fail with the first sentence. A third or
// missing container also gives the first sentence. Renaming api to db keeps two containers and
// gives the second sentence, as do shared, short or upper-case ids and bad images.
TEST(LegacyPolicy, Validate) {
  const std::string first = "reviewed legacy project/build, loopback API port and two exact owners required";
  const std::string second = "full unique legacy API/gateway container and image identities required";
  const struct {
    const char* name;
    std::function<void(LegacyPolicy&)> change;
    std::string want;
  } cases[] = {
      {"the reviewed policy", [](LegacyPolicy&) {}, ""},
      {"two pins of one image", [](LegacyPolicy& p) { p.containers["gateway"].image = kImage; }, ""},
      {"port 1024", [](LegacyPolicy& p) { p.apiPort = 1024; }, ""},
      {"port 65535", [](LegacyPolicy& p) { p.apiPort = 65535; }, ""},
      {"format 2", [](LegacyPolicy& p) { p.formatVersion = 2; }, first},
      {"another project", [](LegacyPolicy& p) { p.projectId = "plant-8"; }, first},
      {"another profile", [](LegacyPolicy& p) { p.profileId = "line.b"; }, first},
      {"build not an identifier", [](LegacyPolicy& p) { p.buildId = "-4.2"; }, first},
      {"compose project empty", [](LegacyPolicy& p) { p.composeProject = ""; }, first},
      {"port 1023", [](LegacyPolicy& p) { p.apiPort = 1023; }, first},
      {"port 65536", [](LegacyPolicy& p) { p.apiPort = 65536; }, first},
      {"a third container", [](LegacyPolicy& p) { p.containers["db"] = p.containers["api"]; }, first},
      {"only api", [](LegacyPolicy& p) { p.containers.erase("gateway"); }, first},
      {"db in place of api",
       [](LegacyPolicy& p) {
         p.containers["db"] = p.containers["api"];
         p.containers.erase("api");
       },
       second},
      {"one container id for both", [](LegacyPolicy& p) { p.containers["gateway"].id = kApiId; }, second},
      {"short id", [](LegacyPolicy& p) { p.containers["api"].id = std::string(63, 'a'); }, second},
      {"upper-case id", [](LegacyPolicy& p) { p.containers["gateway"].id = std::string(64, 'B'); }, second},
      {"image without its prefix", [](LegacyPolicy& p) { p.containers["api"].image = std::string(64, 'c'); },
       second},
      {"upper-case image",
       [](LegacyPolicy& p) { p.containers["gateway"].image = "sha256:" + std::string(64, 'C'); }, second},
  };
  for (const auto& c : cases) {
    LegacyPolicy p = reviewedPolicy();
    c.change(p);
    // Each case validates against the enrollment fixture's config.
    EXPECT_EQ(errorText(p.validate(testing::validConfig())), c.want) << c.name;
  }
}

// The stored text differs from the compact form in white space and member order, so equal digests
// show that the digest is taken over the decoded fields, not over the input text.
TEST(LegacyPolicy, DigestEqualsTheOracle) {
  // Other white space and member order than the compact form.
  const std::string stored =
      R"({ "containers" : { "gateway": {"image": ")" + kImage + R"(", "id": ")" + kGatewayId +
      R"("}, "api": {"image": ")" + kImage + R"(", "id": ")" + kApiId +
      "\"}},\n \"apiPort\": 8080, \"composeProject\": \"plant\", \"buildId\": \"legacy-4.2\","
      " \"profileId\": \"line.a\", \"projectId\": \"plant-7\", \"formatVersion\": 1 }\n";
  LegacyPolicy p;
  ASSERT_EQ(errorText(json::decodeStrict(stored, p)), "");
  // The script reads stored on stdin. It orders the six scalar fields, lists containers sorted by
  // name with id before image, and prints the compact JSON's SHA-256 in hex without a newline.
  const std::string oracle = zorv::testing::runPython(
      "import sys, json, hashlib\n"
      "p = json.load(sys.stdin)\n"
      "order = ['formatVersion', 'projectId', 'profileId', 'buildId', 'composeProject', 'apiPort']\n"
      "doc = {k: p[k] for k in order}\n"
      "doc['containers'] = {n: {'id': p['containers'][n]['id'], 'image': p['containers'][n]['image']}\n"
      "                     for n in sorted(p['containers'])}\n"
      "text = json.dumps(doc, separators=(',', ':'))\n"
      "print(hashlib.sha256(text.encode()).hexdigest(), end='')\n",
      stored);
  EXPECT_EQ(legacyPolicyDigest(p), oracle);
}

// A cleanly exited api record as stored: FinishedAt has a fractional second and a zone offset, the
// restart policy is "no" with zero retries, and there is no process.
const std::string kContainerV1 =
    R"({"ID":")" + kApiId + R"(","Image":")" + kImage +
    R"(","ComposeProject":"plant","Service":"api","Status":"exited","StartedAt":"2026-03-01T08:00:00Z",)"
    R"("FinishedAt":"2026-03-02T09:30:00.5+01:00","RestartPolicy":"no","RestartRetries":0,"ProcessID":0,)"
    R"("ExitCode":0,"Running":false,"Restarting":false,"Dead":false,"OOMKilled":false,"APIPort":8080})";

// The readback report carried under a version 2 journal's unmanaged member.
const std::string kReport =
    R"({"protocol":"unmanaged-readback-v1","projectId":"plant-7","profileId":"line.a","sourceBuildId":"legacy-4.2",)"
    R"("candidateBuildId":"build-1","operationId":"op-1","probeId":"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",)"
    R"("clientCertificateSha256":")" +
    std::string(64, 'c') + R"(","catalogSha256":")" + std::string(64, 'b') +
    R"(","commands":3,"connections":1,"sessions":1,"checked":2,"readOnly":true,"sessionsClosed":true})";

// The gateway record is derived from the api record by swapping the id and replacing "\"api\"",
// five characters with its quotes, by "\"gateway\"". The unmanaged argument is empty or begins
// with a comma, and it lands just before the closing brace.
std::string journalText(int version, const std::string& unmanaged) {
  std::string gateway = kContainerV1;
  gateway.replace(gateway.find(kApiId), kApiId.size(), kGatewayId);
  gateway.replace(gateway.find("\"api\""), 5, "\"gateway\"");
  return R"({"formatVersion":)" + std::to_string(version) +
         R"(,"projectId":"plant-7","profileId":"line.a","requestId":"{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D}",)"
         R"("candidateBuildId":"build-1","policySha256":")" +
         std::string(64, 'd') + R"(","phase":"stopped","updatedAt":"2026-03-02T09:31:00Z","before":{"api":)" +
         kContainerV1 + R"(,"gateway":)" + gateway +
         R"(},"proof":{"leaseId":"lease-1","token":"secret-token","ownerBuildId":"legacy-4.2"},"drained":true)" +
         unmanaged + "}";
}

// Decoding then encoding must give the same text for version 1 and for both version 2 forms, so
// the encoder's member order and its omission of absent optionals must match these inputs.
TEST(LegacyJournal, EachVersionReadsStrictlyAndWritesBackByteForByte) {
  const std::string hex = std::string(64, 'e');
  for (const std::string& text : {
           journalText(1, ""),
           journalText(2, R"(,"unmanaged":{"contextSha256":")" + hex + R"("})"),
           journalText(2, R"(,"unmanaged":{"contextSha256":")" + hex +
                              R"(","probeId":"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d","requestSha256":")" +
                              hex + R"(","readback":)" + kReport + "}"),
       }) {
    legacyJournal j;
    ASSERT_EQ(errorText(json::decodeStrict(text, j)), "") << text;
    EXPECT_EQ(json::encode(j), text);
  }
  std::string lowerId = journalText(1, "");
  // Member names are matched case-sensitively, so "id" in place of "ID" is refused.
  lowerId.replace(lowerId.find("\"ID\""), 4, "\"id\"");
  legacyJournal j;
  EXPECT_NE(errorText(json::decodeStrict(lowerId, j)), "");
  // The report is a typed record now: a member it does not declare is refused.
  std::string extra = journalText(
      2, R"(,"unmanaged":{"contextSha256":")" + hex + R"(","readback":{"readOnly":true,"verdict":"ok"}})");
  // A readback member that the report does not declare fails the whole journal decode.
  EXPECT_NE(errorText(json::decodeStrict(extra, j)), "");
}

TEST(MaintenanceProof, ItsTextNeverHoldsTheToken) {
  legacyJournal j;
  ASSERT_EQ(errorText(json::decodeStrict(journalText(1, ""), j)), "");
  // The text shows the lease id but replaces the token.
  EXPECT_EQ(j.proof.String(), "maintenance proof lease-1 (token redacted)");
}

// A controller for the checks that need one; the stop verification is not
// theirs to reach.
class CheckedController final : public LegacyController {
 public:
  // A default result, so these tests never depend on a stop verification.
  LegacyStopResult VerifyStopped(const Context&) override { return {}; }
};

// The baseline running api: pinned id and image, a zoned start with a fraction, process 4242 and
// the API port bound.
LegacyContainer runningApi() {
  return {.ID = kApiId,
          .Image = kImage,
          .ComposeProject = "plant",
          .Service = "api",
          .Status = "running",
          .StartedAt = "2026-03-01T08:00:00.25+01:00",
          .ProcessID = 4242,
          .Running = true,
          .APIPort = 8080};
}

// Identity, health and port faults share one sentence. A missing, zero or zoneless start gives
// another. Running with an exited status, or with process 1, gives a third. An exited container
// with process 0 passes.
TEST(LegacyController, CheckContainer) {
  CheckedController controller;
  controller.policy = reviewedPolicy();
  const std::string identity = "legacy container identity, health or loopback API binding changed";
  const std::string start = "legacy container start identity missing";
  const std::string live = "legacy live OS owner missing";
  const struct {
    const char* name;
    std::function<void(LegacyContainer&)> change;
    std::string want;
  } cases[] = {
      {"the reviewed running api", [](LegacyContainer&) {}, ""},
      {"exited, not running",
       [](LegacyContainer& c) {
         c.Running = false;
         c.Status = "exited";
         c.ProcessID = 0;
       },
       ""},
      {"another id", [](LegacyContainer& c) { c.ID = kGatewayId; }, identity},
      {"another image", [](LegacyContainer& c) { c.Image = "sha256:" + std::string(64, 'd'); }, identity},
      {"another compose project", [](LegacyContainer& c) { c.ComposeProject = "plant2"; }, identity},
      {"another service", [](LegacyContainer& c) { c.Service = "gateway"; }, identity},
      {"dead", [](LegacyContainer& c) { c.Dead = true; }, identity},
      {"killed for memory", [](LegacyContainer& c) { c.OOMKilled = true; }, identity},
      {"restarting", [](LegacyContainer& c) { c.Restarting = true; }, identity},
      {"API port not bound", [](LegacyContainer& c) { c.APIPort = 0; }, identity},
      {"the zero start", [](LegacyContainer& c) { c.StartedAt = "0001-01-01T00:00:00Z"; }, start},
      {"a start without a zone", [](LegacyContainer& c) { c.StartedAt = "2026-03-01T08:00:00"; }, start},
      {"no start", [](LegacyContainer& c) { c.StartedAt = ""; }, start},
      {"running but exited", [](LegacyContainer& c) { c.Status = "exited"; }, live},
      {"running as process 1", [](LegacyContainer& c) { c.ProcessID = 1; }, live},
  };
  for (const auto& c : cases) {
    LegacyContainer seen = runningApi();
    c.change(seen);
    EXPECT_EQ(errorText(controller.checkContainer("api", seen)), c.want) << c.name;
  }
  // A gateway with APIPort 0 passes, so the port binding is required only of the api container.
  LegacyContainer gateway = runningApi();
  gateway.ID = kGatewayId;
  gateway.Service = "gateway";
  gateway.APIPort = 0;
  EXPECT_EQ(errorText(controller.checkContainer("gateway", gateway)), "");
}

// Answers every inspection with one record, or fails.
class OneRecordHost final : public legacyHost {
 public:
  Result<LegacyContainer> answer;
  std::vector<std::string> asked;

  // Records each id asked for and returns the same answer every time.
  Result<LegacyContainer> Inspect(const Context&, std::string_view id) override {
    asked.emplace_back(id);
    return answer;
  }
  // The other host operations succeed and do nothing.
  Status RestartPolicy(const Context&, std::string_view, std::string_view, json::Int) override {
    return ok();
  }
  Status Start(const Context&, std::string_view) override { return ok(); }
  Status Stop(const Context&, std::string_view) override { return ok(); }
};

// inspect asks the host for the pinned id of the named container. It keeps the record even when
// the check fails, and on a host error it leaves the record default with the host's sentence as
// its status.
TEST(LegacyController, InspectAsksForThePinAndKeepsTheRecordBesideTheCheck) {
  CheckedController controller;
  controller.policy = reviewedPolicy();
  auto host = std::make_shared<OneRecordHost>();
  controller.host = host;
  LegacyContainer dead = runningApi();
  dead.Dead = true;
  host->answer = dead;
  LegacyInspection seen = controller.inspect(Context::background(), "api");
  EXPECT_EQ(seen.container, dead);
  EXPECT_EQ(errorText(seen.status), "legacy container identity, health or loopback API binding changed");
  host->answer = fail("legacy Docker command failed; inspect actual container state before recovery");
  seen = controller.inspect(Context::background(), "gateway");
  EXPECT_EQ(seen.container, LegacyContainer{});
  EXPECT_EQ(errorText(seen.status),
            "legacy Docker command failed; inspect actual container state before recovery");
  EXPECT_EQ(host->asked, (std::vector<std::string>{kApiId, kGatewayId}));
}

LegacyContainer exitedApi() {
  LegacyContainer c;
  EXPECT_EQ(errorText(json::decodeStrict(kContainerV1, c)), "");
  return c;
}

// For the version 1 journal, legacyOwnerExited must agree with legacyExited. The version 2
// unmanaged journal also accepts exit 143, and exit 1 from the pinned api image, but not exit 1
// from another image or from the gateway. A FinishedAt whose offset makes it the same instant as
// StartedAt counts as exited, while one a nanosecond before the start does not.
TEST(LegacyExit, CleanExitAndTheUnmanagedAllowances) {
  legacyJournal managed;
  ASSERT_EQ(errorText(json::decodeStrict(journalText(1, ""), managed)), "");
  legacyJournal unmanaged;
  ASSERT_EQ(
      errorText(json::decodeStrict(
          journalText(2, R"(,"unmanaged":{"contextSha256":")" + std::string(64, 'e') + R"("})"), unmanaged)),
      "");
  const struct {
    const char* name;
    std::function<void(LegacyContainer&)> change;
    bool managedExited;
    bool unmanagedExited;
  } cases[] = {
      {"cleanly exited", [](LegacyContainer&) {}, true, true},
      {"finished as it started", [](LegacyContainer& c) { c.FinishedAt = "2026-03-01T09:00:00+01:00"; }, true,
       true},
      {"running", [](LegacyContainer& c) { c.Running = true; }, false, false},
      {"restarting", [](LegacyContainer& c) { c.Restarting = true; }, false, false},
      {"dead", [](LegacyContainer& c) { c.Dead = true; }, false, false},
      {"killed for memory", [](LegacyContainer& c) { c.OOMKilled = true; }, false, false},
      {"a process left", [](LegacyContainer& c) { c.ProcessID = 7; }, false, false},
      {"status created", [](LegacyContainer& c) { c.Status = "created"; }, false, false},
      {"exit 2", [](LegacyContainer& c) { c.ExitCode = 2; }, false, false},
      {"exit 143", [](LegacyContainer& c) { c.ExitCode = 143; }, false, true},
      {"exit 1 of the api seen before", [](LegacyContainer& c) { c.ExitCode = 1; }, false, true},
      {"exit 1 of another image",
       [](LegacyContainer& c) {
         c.ExitCode = 1;
         c.Image = "sha256:" + std::string(64, 'd');
       },
       false, false},
      {"exit 1 of the gateway",
       [](LegacyContainer& c) {
         c.ExitCode = 1;
         c.ID = kGatewayId;
         c.Service = "gateway";
       },
       false, false},
      {"unless-stopped", [](LegacyContainer& c) { c.RestartPolicy = "unless-stopped"; }, false, false},
      {"no with one retry", [](LegacyContainer& c) { c.RestartRetries = 1; }, false, false},
      {"no start", [](LegacyContainer& c) { c.StartedAt = ""; }, false, false},
      {"finish without a zone", [](LegacyContainer& c) { c.FinishedAt = "2026-03-02T09:30:00"; }, false,
       false},
      {"finished before it started",
       [](LegacyContainer& c) { c.FinishedAt = "2026-03-01T07:59:59.999999999Z"; }, false, false},
  };
  for (const auto& c : cases) {
    LegacyContainer seen = exitedApi();
    c.change(seen);
    // The same record is checked three ways; only the unmanaged journal may widen what counts as
    // exited.
    EXPECT_EQ(legacyExited(seen), c.managedExited) << c.name;
    EXPECT_EQ(legacyOwnerExited(managed, seen), c.managedExited) << c.name;
    EXPECT_EQ(legacyOwnerExited(unmanaged, seen), c.unmanagedExited) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
