/*
 * Tests the device helper through enrolledRequest, with a production enrollment under a root-owned
 * tree in /run, operator uid 1000, a ControlRecorder standing in for the daemon, and a software
 * route that records its calls. One table walks every refusal in the helper's order and checks
 * both the error and whether standard input was read; other tests cover forwarded control
 * requests, the exact size bound, an unreachable daemon, a printed daemon error, a missing
 * operator and the software route. The last test checks which account names SudoersRule accepts
 * and has visudo read each accepted rule.
 */
#include "runtime/manager/device/device.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "tests/support/control_recorder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

constexpr std::string_view kRequestId = "6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e";

// A request valid for the fixture's operator; operation defaults to status, and other tests derive
// from it.
managerwire::ManagerRequest statusRequest(std::string operation = "status") {
  managerwire::ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = "plant-7";
  r.profileId = "line.a";
  r.requestId = std::string(kRequestId);
  r.operation = std::move(operation);
  return r;
}

// A selection the daemon reads; the test below expects it forwarded unchanged.
managerwire::AbnormalRecovery abnormalSelection() {
  return managerwire::AbnormalRecovery{.journalOperationId = "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a",
                                       .processRecordSha256 = std::string(64, 'a'),
                                       .buildId = "build-1",
                                       .hostBootId = "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d",
                                       .confirmPlantSafe = true,
                                       .acknowledgeUnconfirmedClosure = true};
}

// A reader that counts its calls, to prove standard input untouched.
class CountingReader final : public io::Reader {
 public:
  explicit CountingReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  // Counts calls even when failing, so a read attempt shows in reads.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (failing) return fail(Error::msg("read /dev/stdin: input/output error"));
    return inner_.read(buf);
  }
  int reads = 0;
  bool failing = false;

 private:
  std::string data_;
  io::BytesReader inner_;
};

// A fixed daemon response; tests compare printed output against its encoding.
ControlResponse daemonAnswer() {
  ControlResponse r;
  r.identity = {"plant-7", "line.a"};
  r.managerProtocol = 1;
  r.managerVersion = "0.47.32";
  r.boot.state = "stopped";
  return r;
}

// A production enrollment in a root-owned tree under /run whose enrolled
// operator is uid 1000, and a stand-in daemon on its socket.
class DeviceHelperTest : public ::testing::Test {
 protected:
  // The mode and operator are set before PrepareLayout and before the enrollment file is written,
  // so what is written matches config.
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    config.mode = "production";
    config.operatorUid = 1000;
    ASSERT_TRUE(PrepareLayout(config));
    writeEnrollment(config);
  }
  void writeEnrollment(const Config& c) { fs::testing::writeFile(enrollment, json::encode(c, true) + "\n"); }

  struct Run {
    Status status;
    std::string out;
    int reads = 0;
  };
  // Defaults describe an accepted caller: SUDO_UID 1000, root effective uid and readable input.
  Run helper(std::string input, std::optional<std::string> sudoUid = "1000", uid_t euid = 0,
             bool failingInput = false) {
    CountingReader reader(std::move(input));
    reader.failing = failingInput;
    Run r;
    HelperRun run{.effectiveUid = euid,
                  .sudoUid = std::move(sudoUid),
                  .input = reader,
                  .output =
                      [&r](std::string_view text) {
                        r.out += text;
                        return ok();
                      },
                  .enrollmentPath = enrollment,
                  .software = software};
    r.status = enrolledRequest(Context::background(), run);
    r.reads = reader.reads;
    return r;
  }

  fs::testing::TestTree tree{"/run"};
  std::string enrollment = tree / "enrollment.json";
  Config config;
  std::vector<managerwire::ManagerRequest> softwareCalls;
  // Answers with a foreign identity, a response error and a failed status, so tests can tell which
  // parts ProxyDeviceRequest keeps and which it overwrites.
  SoftwareDeviceRoute software = [this](const Context&, const Config&, const managerwire::ManagerRequest& r) {
    softwareCalls.push_back(r);
    ControlResponse other;
    other.identity = {"other-project", "other-profile"};
    other.managerProtocol = 1;
    other.error = ControlError{"manager_software_update_pending", "pending"};
    return DeviceAnswer{.response = other, .status = fail(Error::operation("software_double", "refused"))};
  };
};

// An operation error compares by code, any other failure by its text, and success by the empty
// string.
std::string code(const Status& s) {
  if (s) return "";
  std::optional<OperationError> op = findOperationError(s.error());
  return op ? op->code : s.error().text();
}

TEST_F(DeviceHelperTest, EveryRefusalBeforeTheDaemonInTheHelpersOrder) {
  testing::ControlRecorder daemon(config, daemonAnswer());
  const std::string valid = json::encode(statusRequest());
  auto handover = statusRequest("initial-handover");
  handover.handover = managerwire::ManagerHandover{};
  handover.handover->action = "status";
  handover.handover->legacyRequestId = std::string(kRequestId);
  handover.handover->releaseName = "r";
  handover.handover->buildId = "b";
  auto badFormat = statusRequest();
  badFormat.formatVersion = 2;

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string input;
    std::optional<std::string> sudoUid;
    uid_t euid;
    std::string want;
    bool inputRead;
  };
  Config development = config;
  development.mode = "development";
  const std::string bounded = "bounded device request required";
  const std::string sudo = "enrolled sudo operator required";
  // The first twelve cases are refused before any read, which proves standard input is untouched
  // until the account and enrollment checks pass; the rest read input.
  const std::vector<Case> cases = {
      {"not root", {}, valid, "1000", 65534, "device helper requires the enrolled privileged account", false},
      {"no enrollment", [&] { ::unlink(enrollment.c_str()); }, valid, "1000", 0,
       "lstat " + enrollment + ": no such file or directory", false},
      {"development", [&] { writeEnrollment(development); }, valid, "1000", 0,
       "device helper requires protected production enrollment", false},
      {"no SUDO_UID", {}, valid, std::nullopt, 0, sudo, false},
      {"empty SUDO_UID", {}, valid, "", 0, sudo, false},
      {"root through sudo", {}, valid, "0", 0, sudo, false},
      {"zeros", {}, valid, "00", 0, sudo, false},
      {"plus sign", {}, valid, "+5", 0, sudo, false},
      {"minus sign", {}, valid, "-1", 0, sudo, false},
      {"leading blank", {}, valid, " 1000", 0, sudo, false},
      {"hex", {}, valid, "0x10", 0, sudo, false},
      {"over 32 bits", {}, valid, "4294967296", 0, sudo, false},
      {"empty input", {}, "", "1000", 0, bounded, true},
      {"one byte over",
       {},
       valid + std::string(kMaxDeviceRequestBytes + 1 - valid.size(), ' '),
       "1000",
       0,
       bounded,
       true},
      {"second value", {}, valid + valid, "1000", 0, "invalid device request", true},
      {"unknown member", {}, R"({"formatVersion":1,"x":1})", "1000", 0, "invalid device request", true},
      {"duplicate member",
       {},
       R"({"formatVersion":1,"formatVersion":1})",
       "1000",
       0,
       "invalid device request",
       true},
      {"invalid request", {}, json::encode(badFormat), "1000", 0, "invalid Manager request identity", true},
      {"another caller", {}, valid, "1001", 0, "runtime_operator_mismatch", true},
      {"largest uid, not the operator", {}, valid, "4294967295", 0, "runtime_operator_mismatch", true},
      {"conversion", {}, json::encode(handover), "1000", 0, "runtime_conversion_tool_required", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the enrollment each case may have removed or changed.
    writeEnrollment(config);
    if (c.arrange) c.arrange();
    Run r = helper(c.input, c.sudoUid, c.euid);
    EXPECT_EQ(code(r.status), c.want);
    EXPECT_EQ(r.reads > 0, c.inputRead);
    EXPECT_EQ(r.out, "");
  }
  writeEnrollment(config);
  // A failing read gives the same message as a size refusal.
  Run unreadable = helper(valid, "1000", 0, true);
  EXPECT_EQ(code(unreadable.status), bounded);
  // No case in this test reached the daemon.
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(DeviceHelperTest, AcceptedCallersReachTheDaemonWithTheScopedControlRequest) {
  testing::ControlRecorder daemon(config, daemonAnswer());
  // "01000" parses to 1000, as leading zeros are allowed.
  for (std::string uid : {"1000", "01000"}) {
    Run r = helper(json::encode(statusRequest()), uid);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.out, encodeControlResponse(daemonAnswer()));
  }
  // A uid near the top of the 32 bit range, to show large values pass parsing and matching.
  config.operatorUid = 4294967294;
  writeEnrollment(config);
  EXPECT_TRUE(helper(json::encode(statusRequest()), "4294967294").status);

  // A payload the daemon reads travels; the scope is the request's.
  auto abnormal = statusRequest("recover-abnormal");
  abnormal.abnormalRecovery = abnormalSelection();
  EXPECT_TRUE(helper(json::encode(abnormal), "4294967294").status);

  std::vector<ControlRequest> got = daemon.requests();
  // Two from the loop, one for the large uid, one for the abnormal recovery.
  ASSERT_EQ(got.size(), 4U);
  const ControlRequest plain{
      .requestId = std::string(kRequestId), .command = "status", .scope = Identity{"plant-7", "line.a"}};
  EXPECT_EQ(got[0], plain);
  // The third request equals the first, since the caller's uid is not part of the control request.
  EXPECT_EQ(got[2], plain);
  ControlRequest forwarded = plain;
  forwarded.command = "recover-abnormal";
  forwarded.abnormalRecovery = abnormalSelection();
  EXPECT_EQ(got[3], forwarded);
}

// With no daemon listening, the control client's own error ends the run.
TEST_F(DeviceHelperTest, AnUnreachableDaemonIsTheClientsError) {
  Run r = helper(json::encode(statusRequest()));
  ASSERT_FALSE(r.status);
  // Built by hand to match what the helper sends, so the two errors can be compared.
  Result<ControlResponse> direct = remoteControl(
      Context::background(), 0, config,
      ControlRequest{
          .requestId = std::string(kRequestId), .command = "status", .scope = Identity{"plant-7", "line.a"}});
  ASSERT_FALSE(direct);
  // The helper adds nothing to the client's error, neither in code nor text.
  EXPECT_EQ(code(r.status), code(fail(direct.error())));
  EXPECT_EQ(r.status.error().text(), direct.error().text());
  EXPECT_EQ(r.out, "");
}

TEST_F(DeviceHelperTest, ARequestOfExactlyTheBoundIsDecoded) {
  testing::ControlRecorder daemon(config, daemonAnswer());
  std::string padded = json::encode(statusRequest());
  // Exactly kMaxDeviceRequestBytes, the largest accepted input.
  padded.append(kMaxDeviceRequestBytes - padded.size(), ' ');
  Run r = helper(padded);
  EXPECT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(daemon.requests().size(), 1U);
}

TEST_F(DeviceHelperTest, TheDaemonsErrorIsPrintedThenFailsTheRun) {
  ControlResponse refused = daemonAnswer();
  refused.error = ControlError{"runtime_operation_active", "busy <now>"};
  testing::ControlRecorder daemon(config, refused);
  Run r = helper(json::encode(statusRequest()));
  EXPECT_EQ(code(r.status), "runtime_operation_active");
  EXPECT_EQ(r.status.error().text(), "busy <now>");
  // The response is printed in full before the run fails with its code and message.
  EXPECT_EQ(r.out, encodeControlResponse(refused));
  EXPECT_NE(r.out.find("\\u003cnow\\u003e"), std::string::npos);
}

TEST_F(DeviceHelperTest, WithoutAnEnrolledOperatorEveryRequestIsRefused) {
  testing::ControlRecorder daemon(config, daemonAnswer());
  // No operator: the operator check comes before the software route, so software operations are
  // refused too.
  config.operatorUid = 0;
  writeEnrollment(config);
  for (std::string op : {"status", "software-status"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(code(helper(json::encode(statusRequest(op))).status), "runtime_operator_mismatch");
  }
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(softwareCalls.empty());
}

TEST_F(DeviceHelperTest, SoftwareOperationsGoToTheSoftwareLifecycleOnly) {
  testing::ControlRecorder daemon(config, daemonAnswer());
  DeviceAnswer answer =
      ProxyDeviceRequest(Context::background(), 1000, config, statusRequest("software-status"), software);
  EXPECT_EQ(code(answer.status), "software_double");
  // The double's foreign identity is replaced by the request's scope.
  EXPECT_EQ(answer.response.identity, (Identity{"plant-7", "line.a"}));
  ASSERT_TRUE(answer.response.error);
  EXPECT_EQ(answer.response.error->code, "manager_software_update_pending");
  ASSERT_EQ(softwareCalls.size(), 1U);
  // The software route gets the request unchanged.
  EXPECT_EQ(softwareCalls[0], statusRequest("software-status"));

  // Through the helper, the software lifecycle's failure ends the run
  // before anything is printed.
  Run r = helper(json::encode(statusRequest("software-status")));
  // Its failed status ends the run before printing, even though the response carried an error.
  EXPECT_EQ(code(r.status), "software_double");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(daemon.requests().empty());
}

// visudo must read every line SudoersRule gives as a rule for one account.
void expectVisudoAccepts(const std::string& dir, const std::string& rule) {
  const std::string path = dir + "/rule";
  fs::testing::writeFile(path, rule, 0440);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c", "-f", path}, std::vector<std::string>{"-c", "-s", "-f", path}}) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(30));
    // LANG=C keeps visudo's messages in one fixed language; each run is limited to 30 seconds.
    process::RunResult r = process::run(ctx, {.program = "/usr/sbin/visudo", .args = args, .env = {"LANG=C"}},
                                        process::RunOptions({1 << 16, Error::msg("long")}));
    EXPECT_TRUE(r.status) << rule << r.output;
  }
}

TEST(SudoersRule, OneAccountOnlyAndVisudoReadsIt) {
  auto rule = SudoersRule("operator");
  ASSERT_TRUE(rule);
  // The exact text of one rule: the account may run the control program as root without a
  // password, with an empty argument.
  EXPECT_EQ(*rule, "operator ALL=(root) NOPASSWD: /usr/local/libexec/zorv-runtime-control \"\"\n");
  fs::testing::TestTree tree{"/run"};
  for (const std::string& name :
       std::vector<std::string>{"operator", "_ops", "a", "ops.site-2", "o_P9", "Ops", std::string(64, 'x')}) {
    SCOPED_TRACE(name);
    auto made = SudoersRule(name);
    ASSERT_TRUE(made) << made.error().text();
    expectVisudoAccepts(tree.path(), *made);
  }
  for (const std::string& name :
       std::vector<std::string>{"",           "1ops",        "op s",       "op\n",      std::string(65, 'x'),
                                "-ops",       ".ops",        "op:s",       "op,s",      "ALL",
                                "OPS",        "O",           "OPS_2",      "Defaults",  "Host_Alias",
                                "User_Alias", "Runas_Alias", "Cmnd_Alias", "Cmd_Alias", "op%s",
                                "%ops",       "sha224",      "sha256",     "sha384",    "sha512",
                                "sudoedit"}) {
    SCOPED_TRACE(name);
    auto made = SudoersRule(name);
    ASSERT_FALSE(made);
    // Every refusal gives the same message.
    EXPECT_EQ(made.error().text(), "explicit SSH operator account required");
  }
}

}  // namespace
}  // namespace zorv::manager
