/*
 * Tests softwareRequest with a host whose effective uid, enrollment path and software route are
 * set by the test, so none of the real ones are read. The fixture writes a production enrollment
 * naming uid 1000 as operator and a request file in a temporary tree. Its route lambda records
 * each request that reaches it and answers with a fixed response. The first test breaks one thing
 * per case and expects that case's error, an empty response and nothing routed. The second checks
 * that an owner-only request of root or the operator reaches the route unchanged.
 */
#include "runtime/manager/device/software_request.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

// The enrollment's operator uid, also used as an accepted request owner; kOperator + 1 stands for
// a third account.
constexpr std::uint32_t kOperator = 1000;

// Every request built here has the same identity and differs only in operation; the second test
// expects this project and profile back in the response identity.
managerwire::ManagerRequest softwareRequestOf(std::string operation) {
  managerwire::ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = "plant-7";
  r.profileId = "line.a";
  r.requestId = "6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e";
  r.operation = std::move(operation);
  return r;
}

// Reduces a status to one comparable string: empty on success, the operation error's code when one
// is attached (as "runtime_operator_mismatch"), otherwise the whole error text, so the cases can
// expect either kind.
std::string code(const Status& s) {
  if (s) return "";
  std::optional<OperationError> op = findOperationError(s.error());
  return op ? op->code : s.error().text();
}

// A production enrollment whose operator is uid 1000, a request file in a
// root-owned tree, and a software route that records what reaches it.
class SoftwareRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    config.mode = "production";
    config.operatorUid = kOperator;
    writeEnrollment(config);
  }
  void writeEnrollment(const Config& c) { fs::testing::writeFile(enrollment, json::encode(c, true) + "\n"); }
  // The old file is unlinked and a new one written with the given mode, then chowned to owner with
  // group 0; chowning to another uid needs the test to run privileged.
  void writeRequest(const std::string& bytes, mode_t mode = 0600, uid_t owner = 0) {
    ::unlink(request.c_str());
    fs::testing::writeFile(request, bytes, mode);
    ASSERT_TRUE(fs::chown(request, owner, 0));
  }
  // The default euid of 0 is root; the "not root" case passes the operator's uid instead.
  DeviceAnswer run(std::string_view path, uid_t euid = 0) {
    return softwareRequest(
        Context::background(), path,
        SoftwareRequestHost{.effectiveUid = euid, .enrollmentPath = enrollment, .software = route});
  }

  fs::testing::TestTree tree{"/run"};
  std::string enrollment = tree / "enrollment.json";
  std::string request = tree / "request.json";
  Config config;
  std::vector<managerwire::ManagerRequest> routed;
  // Each request that gets this far is kept in routed, so a refusal shows as routed staying empty.
  SoftwareDeviceRoute route = [this](const Context&, const Config&, const managerwire::ManagerRequest& r) {
    routed.push_back(r);
    ControlResponse answer;
    answer.managerProtocol = 1;
    answer.managerVersion = "0.47.32";
    return DeviceAnswer{.response = answer};
  };
};

TEST_F(SoftwareRequestTest, RefusalsInTheCommandsOrderComeWithAnEmptyResponse) {
  const std::string status = json::encode(softwareRequestOf("software-status"));
  // A symlink to the valid request file; it must still be refused as owner-only, so the link is
  // never followed.
  const std::string link = tree / "link.json";
  ASSERT_TRUE(fs::symlink(request, link));
  const std::string explicitPath = "explicit privileged software request required";
  const std::string ownerOnly = "owner-only software request required";
  // An enrollment whose operator uid is 0, used to get runtime_operator_mismatch for an otherwise
  // valid root-owned request.
  Config noOperator = config;
  noOperator.operatorUid = 0;

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string path;
    uid_t euid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not root", {}, request, kOperator, explicitPath},
      {"empty path", {}, "", 0, explicitPath},
      {"relative path", {}, "request.json", 0, explicitPath},
      {"dot-dot component", {}, tree / "x/../request.json", 0, explicitPath},
      {"doubled separator", {}, tree.path() + "//request.json", 0, explicitPath},
      {"trailing separator", {}, request + "/", 0, explicitPath},
      {"no enrollment", [&] { ::unlink(enrollment.c_str()); }, request, 0,
       "lstat " + enrollment + ": no such file or directory"},
      {"missing request", [&] { ::unlink(request.c_str()); }, request, 0, ownerOnly},
      {"link to a valid request", {}, link, 0, ownerOnly},
      {"directory", {}, tree.path(), 0, ownerOnly},
      {"readable by others", [&] { writeRequest(status, 0604); }, request, 0, ownerOnly},
      {"writable by the group", [&] { writeRequest(status, 0620); }, request, 0, ownerOnly},
      {"third account", [&] { writeRequest(status, 0600, kOperator + 1); }, request, 0,
       "software request belongs to another account"},
      {"empty file", [&] { writeRequest(""); }, request, 0, "regular bounded file required: request.json"},
      {"not a request", [&] { writeRequest(R"({"formatVersion":1,"x":1})"); }, request, 0,
       "invalid device request"},
      {"control command", [&] { writeRequest(json::encode(softwareRequestOf("stop"))); }, request, 0,
       "only Manager software operations are accepted"},
      {"enrollment without operator", [&] { writeEnrollment(noOperator); }, request, 0,
       "runtime_operator_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid enrollment and a root-owned 0600 software-status request, so a
    // file removed by an earlier case never carries over. Rewriting the request leaves the link
    // pointing at a valid file again.
    writeEnrollment(config);
    writeRequest(status);
    if (c.arrange) c.arrange();
    DeviceAnswer answer = run(c.path, c.euid);
    EXPECT_EQ(code(answer.status), c.want);
    // Comparing encodings with a default response catches any field set on a refusal.
    EXPECT_EQ(encodeControlResponse(answer.response), encodeControlResponse(ControlResponse{}));
  }
  EXPECT_TRUE(routed.empty());
}

TEST_F(SoftwareRequestTest, AnOwnerOnlyRequestOfRootOrTheOperatorRunsWithTheOperatorAsCaller) {
  const managerwire::ManagerRequest status = softwareRequestOf("software-status");
  // Both the root-owned and the operator-owned file must be accepted; run always uses euid 0 here.
  for (uid_t owner : {uid_t{0}, uid_t{kOperator}}) {
    SCOPED_TRACE(owner);
    routed.clear();
    writeRequest(json::encode(status), 0600, owner);
    DeviceAnswer answer = run(request);
    ASSERT_TRUE(answer.status) << answer.status.error().text();
    ASSERT_EQ(routed.size(), 1U);
    // Equal encodings show the request reached the route exactly as written in the file.
    EXPECT_EQ(json::encode(routed[0]), json::encode(status));
    // The identity comes from the request's project and profile, and the version from the route's
    // answer.
    EXPECT_EQ(answer.response.identity, (Identity{"plant-7", "line.a"}));
    EXPECT_EQ(answer.response.managerVersion, "0.47.32");
  }
}

}  // namespace
}  // namespace zorv::manager
