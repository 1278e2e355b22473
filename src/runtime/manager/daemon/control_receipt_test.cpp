/*
 * Tests request validation, the plain and keyed digests, and the receipt cycle against a daemon
 * fixture. The keyed digest is checked against an HMAC computed by a Python oracle. Fixture tests
 * drive requests through run, which follows the caller's order: look-up, then the incomplete
 * receipt, then completion. Run also counts how many commands would have executed. Receipts are
 * planted as raw text to cover replay, conflict, uncertainty and read errors. Write failures are
 * injected through the fixture's failWrite hook and writes counter.
 */
#include "runtime/manager/daemon/control_receipt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/daemon/daemon_test_support.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;

// A canonical lower-case UUID that serves as the default request id.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Sixty-four hex digits that serve as the package hash and as a digest that matches no request.
const std::string kHex = std::string(64, 'a');

ControlRequest request(std::string id, std::string command) {
  return ControlRequest{.requestId = std::move(id), .command = std::move(command)};
}

managerwire::ManagerInstall install() {
  managerwire::ManagerInstall i;
  // The package name embeds the same hash the install carries.
  i.package = "pkg-" + kHex + ".zorvpkg";
  i.sha256 = kHex;
  i.buildId = "b1";
  return i;
}

managerwire::RuntimeCredential credential(std::string password) {
  managerwire::RuntimeCredential c;
  c.ref = "plc";
  c.type = "opcua";
  c.username = "operator";
  c.password = std::move(password);
  return c;
}

managerwire::PresentationRequest presentationRequest(std::string action) {
  managerwire::PresentationRequest p;
  p.action = std::move(action);
  return p;
}

TEST(ValidControl, ChecksInOrder) {
  // Copies a base request and applies one change to it, so each case starts from a fresh request.
  auto with = [](ControlRequest r, auto change) {
    change(r);
    return r;
  };
  const Identity badIds{"-bad", "also bad/"};
  struct Case {
    std::string name;
    ControlRequest r;
    bool valid;
  };
  // The first cases show which id forms validUUID takes: upper-case, urn, braced and bare hex
  // pass, while an empty id or a trailing space fails.
  const std::vector<Case> cases = {
      {"canonical id", request(kId, "status"), true},
      {"upper-case id", request("0F8FAD5B-D9CB-469F-A165-70867728950E", "status"), true},
      {"urn id", request("URN:uuid:" + kId, "status"), true},
      {"braced id", request("{" + kId + "}", "status"), true},
      {"bare hex id", request("0f8fad5bd9cb469fa16570867728950e", "status"), true},
      {"no id", request("", "status"), false},
      {"id with a space", request(kId + " ", "status"), false},
      {"presentation with scope ids that break the pattern",
       with(request(kId, "presentation"),
            [&](ControlRequest& r) {
              // Passes because validControl returns for a presentation before the scope-pattern
              // check.
              r.scope = badIds;
              r.presentation = presentationRequest("status");
            }),
       true},
      {"presentation without scope",
       with(request(kId, "presentation"),
            [](ControlRequest& r) { r.presentation = presentationRequest("status"); }),
       false},
      {"presentation with release",
       with(request(kId, "presentation"),
            [](ControlRequest& r) {
              r.scope = Identity{"p", "q"};
              r.presentation = presentationRequest("status");
              r.release = "r1";
            }),
       false},
      {"presentation member on status",
       with(request(kId, "status"),
            [](ControlRequest& r) { r.presentation = presentationRequest("status"); }),
       false},
      {"scope with bad ids on status",
       with(request(kId, "status"), [&](ControlRequest& r) { r.scope = badIds; }), false},
      {"signing trust on stop",
       with(request(kId, "stop"), [](ControlRequest& r) { r.signingTrust.emplace(); }), false},
      {"initialize-runtime without initialization", request(kId, "initialize-runtime"), false},
      {"activate",
       with(request(kId, "activate"), [](ControlRequest& r) { r.release = "b1-0123456789abcdef"; }), true},
      {"activate without release", request(kId, "activate"), false},
      {"activate with dot release",
       with(request(kId, "activate"), [](ControlRequest& r) { r.release = ".x"; }), false},
      {"activate with install",
       with(request(kId, "activate"),
            [](ControlRequest& r) {
              r.release = "r1";
              r.install = install();
            }),
       false},
      {"status with release", with(request(kId, "status"), [](ControlRequest& r) { r.release = "r1"; }),
       false},
      {"recover-abnormal-plan without scope", request(kId, "recover-abnormal-plan"), false},
      {"recover-abnormal-plan with scope",
       with(request(kId, "recover-abnormal-plan"),
            [](ControlRequest& r) {
              r.scope = Identity{"p", "q"};
            }),
       true},
      {"runtime-endpoint without scope", request(kId, "runtime-endpoint"), true},
      {"software-task-status",
       with(request(kId, "software-task-status"), [](ControlRequest& r) { r.taskId = kId; }), true},
      {"software-task-status with upper-case task",
       with(request(kId, "software-task-status"),
            [](ControlRequest& r) { r.taskId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }),
       false},
      {"software-task-status with braced request id",
       with(request("{" + kId + "}", "software-task-status"), [](ControlRequest& r) { r.taskId = kId; }),
       false},
      {"task id on stop", with(request(kId, "stop"), [](ControlRequest& r) { r.taskId = kId; }), false},
      {"install", with(request(kId, "install"), [](ControlRequest& r) { r.install = install(); }), true},
      {"install without package", request(kId, "install"), false},
      {"unknown command", request(kId, "reboot"), false},
  };
  // Each failure is reported with the case name, so one wrong case does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(validControl(c.r), c.valid) << c.name;
}

TEST(ControlDigest, PlainDigestCoversTheCompactEncoding) {
  // The compact encoding leaves out empty members, so only the id and the command are hashed.
  EXPECT_EQ(controlRequestDigest(request("U", "stop")),
            encoding::hexEncode(crypto::sha256(std::string_view(R"({"requestId":"U","command":"stop"})"))));
  ControlRequest a = request(kId, "install");
  a.install = install();
  a.install->credentials = {credential("first-password")};
  ControlRequest b = a;
  b.install->credentials = {credential("second-password")};
  // Runtime credentials of an install do not make the digest keyed, but
  // they are covered by it.
  EXPECT_FALSE(carriesControlSecrets(a));
  // The passwords differ only inside install credentials, yet the digests differ. Replaying such a
  // request with another password therefore conflicts.
  EXPECT_NE(controlRequestDigest(a), controlRequestDigest(b));
}

// A presentation activation that carries a credential, so its digest must be keyed.
ControlRequest presentationActivation(std::string password) {
  ControlRequest r = request(kId, "presentation");
  r.scope = Identity{"plant1", "line1"};
  r.presentation = presentationRequest("activate");
  r.presentation->transferId = kId;
  r.presentation->credentials = {credential(std::move(password))};
  return r;
}

// An initialization with an administrator account, the other kind of request whose digest is
// keyed.
ControlRequest initialization(std::string password) {
  ControlRequest r = request(kId, "initialize-runtime");
  r.initialization = managerwire::ManagerInitialization{};
  r.initialization->action = "initialize";
  r.initialization->releaseName = "r1";
  managerwire::InitialAccount admin;
  admin.name = "Admin";
  admin.username = "admin";
  admin.email = "a@example.com";
  admin.password = std::move(password);
  r.initialization->administrator = admin;
  return r;
}

TEST(ControlDigest, KeyedDigestIsHmacUnderTheBackendSecret) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const ControlRequest r = initialization("s3cret <pw>");
  // The key and the encoding are passed as hex, so the oracle hashes exactly the bytes the code
  // hashes.
  auto oracle = crypto::testing::runPythonOracle(fmt::format(
      "import hmac, hashlib\n"
      "print('mac', hmac.new(bytes.fromhex('{}'), bytes.fromhex('{}'), hashlib.sha256).hexdigest())\n",
      encoding::hexEncode(encoding::bytesOf(key)), encoding::hexEncode(encoding::bytesOf(json::encode(r)))));
  // Fails loudly when python3 could not run, rather than comparing against nothing.
  ASSERT_EQ(oracle.count("mac"), 1u) << "python3 oracle did not run";
  auto got = keyedControlDigest(r, BackendEnvironment{{"ZORV_GO_AUTH_SECRET", key}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, encoding::hexEncode(oracle["mac"]));
  // The keyed digest of a request differs from its plain SHA-256.
  EXPECT_NE(*got, controlRequestDigest(r));

  auto other =
      keyedControlDigest(initialization("another"), BackendEnvironment{{"ZORV_GO_AUTH_SECRET", key}});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *got);
  auto presentationA =
      keyedControlDigest(presentationActivation("a"), BackendEnvironment{{"ZORV_GO_AUTH_SECRET", key}});
  auto presentationB =
      keyedControlDigest(presentationActivation("b"), BackendEnvironment{{"ZORV_GO_AUTH_SECRET", key}});
  ASSERT_TRUE(presentationA && presentationB);
  EXPECT_NE(*presentationA, *presentationB);
}

// A 31-byte key, a missing key and an unreadable environment all give the same refusal text.
TEST(ControlDigest, KeyedDigestRefusesAShortOrMissingKey) {
  const std::string unavailable = "private Runtime initialization receipt key unavailable";
  const std::vector<Result<BackendEnvironment>> environments = {
      BackendEnvironment{{"ZORV_GO_AUTH_SECRET", std::string(31, 'k')}},
      BackendEnvironment{},
      Result<BackendEnvironment>(std::unexpected(Error::msg("backend environment unreadable"))),
  };
  for (const auto& env : environments) {
    auto got = keyedControlDigest(initialization("pw"), env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), unavailable);
  }
}

class ControlReceiptTest : public testing::DaemonFixture {
 protected:
  // Mirrors controlReceiptPath for a state root at tree/state.
  std::string receiptPath(const std::string& id) {
    return tree / ("state/data/control-receipts/" + id + ".json");
  }
  std::string dir() { return tree / "state/data/control-receipts"; }
  // A receipt as another run of the daemon left it.
  void plant(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(dir());
    writeFile(receiptPath(id), text, 0600);
  }
  // Returns early for a replay or refusal and counts a command only when the look-up found no
  // receipt. The count is raised before the incomplete write, so a refused write still counts.
  ControlResponse run(const ControlRequest& r, ControlResponse members = {}, zorv::Status result = {}) {
    ControlReceiptLookup found = lookupControlReceipt(*daemon, r);
    if (found.answer) return *found.answer;
    ++commandsRun;
    if (auto refused = writeIncompleteControlReceipt(*daemon, r, found.digest)) return *refused;
    return completeControlReceipt(*daemon, r, found.digest, std::move(members), result);
  }
  int commandsRun = 0;
};

// Uses lstat so a symlink's own mode is read, and keeps only the permission and special bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A state controller that forwards every call to the plain one, as a
// per-operation wrapper does, without being it.
class ForwardingState final : public StateController {
 public:
  explicit ForwardingState(std::shared_ptr<StateController> inner) : inner_(std::move(inner)) {}
  PrepareResult Prepare(const Context& ctx, const Release* current, const Release& candidate,
                        const manager::Snapshot& snapshot) override {
    return inner_->Prepare(ctx, current, candidate, snapshot);
  }
  zorv::Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override {
    return inner_->Restore(ctx, snapshot);
  }
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override {
    return inner_->Snapshot(ctx, current);
  }
  zorv::Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) override {
    return inner_->ValidateChange(ctx, current, candidate);
  }

 private:
  std::shared_ptr<StateController> inner_;
};

// For both secret-bearing requests, the daemon's digest must equal keyedControlDigest under the
// plain controller's key. The install request still uses the plain hash.
TEST_F(ControlReceiptTest, PrivateDigestIsKeyedByThePlainStateControllersEnvironment) {
  const std::string key(32, 'k');
  state->environment = {{"ZORV_GO_AUTH_SECRET", key}};
  for (const ControlRequest& r : {initialization("pw"), presentationActivation("pw")}) {
    auto got = daemon->privateControlDigest(r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, keyedControlDigest(r, BackendEnvironment{{"ZORV_GO_AUTH_SECRET", key}}).value());
  }
  ControlRequest plain = request(kId, "install");
  plain.install = install();
  plain.install->credentials = {credential("pw")};
  EXPECT_EQ(daemon->privateControlDigest(plain).value(), controlRequestDigest(plain));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short key",
       [&] {
         state->environment = {{"ZORV_GO_AUTH_SECRET", std::string(31, 'k')}};
       },
       "private Runtime initialization receipt key unavailable"},
      {"environment refused",
       [&] {
         // An extra variable makes the environment fail to load, and that shows up as the same
         // unavailable-key message.
         state->environment = {{"ZORV_GO_AUTH_SECRET", key}, {"NOT_ALLOWED", "x"}};
       },
       "private Runtime initialization receipt key unavailable"},
      // Checked first: a wrapper's environment is never asked for.
      {"wrapped controller", [&] { daemon->Manager.state = std::make_shared<ForwardingState>(state); },
       "private Runtime initialization controller required"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto keyed = daemon->privateControlDigest(initialization("pw"));
    ASSERT_FALSE(keyed) << c.name;
    EXPECT_EQ(keyed.error().text(), c.message) << c.name;
    // Refused before anything is written.
    ControlResponse answer = run(presentationActivation("pw"));
    ASSERT_TRUE(answer.error) << c.name;
    EXPECT_EQ(answer.error->code, "runtime_manager_operation_failed") << c.name;
    EXPECT_EQ(answer.error->message, c.message) << c.name;
  }
  EXPECT_EQ(commandsRun, 0);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(ControlReceiptTest, FilesAreNamedByTheIdAsWrittenAndPrivate) {
  // Four spellings of one id give four receipt files, each with mode 0600.
  for (const std::string& id :
       {kId, "{" + kId + "}", "urn:uuid:" + kId, std::string("0F8FAD5BD9CB469FA16570867728950E")}) {
    ControlRequest r = request(id, "stop");
    ControlReceiptLookup found = lookupControlReceipt(*daemon, r);
    ASSERT_FALSE(found.answer) << id;
    ASSERT_FALSE(writeIncompleteControlReceipt(*daemon, r, found.digest)) << id;
    EXPECT_EQ(modeOf(receiptPath(id)), 0600u) << id;
  }
  EXPECT_EQ(modeOf(dir()), 0700u);
  // The incomplete receipt's answer holds the identity and who answered only.
  EXPECT_EQ(slurp(receiptPath(kId)),
            fmt::format(R"({{
  "formatVersion": 1,
  "request": {{
    "requestId": "{}",
    "command": "stop"
  }},
  "requestSha256": "{}",
  "complete": false,
  "response": {{
    "projectId": "plant1",
    "profileId": "line1",
    "managerProtocol": 1,
    "managerVersion": "0.47.32",
    "managerProcessId": {},
    "boot": {{
      "state": ""
    }},
    "journal": {{
      "formatVersion": 0,
      "operationId": "",
      "operation": "",
      "phase": "",
      "updatedAt": "",
      "stateMayHaveChanged": false,
      "servicesStopped": false,
      "startAttempted": false,
      "enableAttempted": false
    }}
  }}
}}
)",
                        kId, controlRequestDigest(request(kId, "stop")), ::getpid()));
}

TEST_F(ControlReceiptTest, SameRequestReplaysTheRecordedAnswerAndRunsOnce) {
  ControlRequest r = request(kId, "activate");
  r.release = "r1";
  r.scope = Identity{"plant1", "line1"};
  // Sets the boot status that completion reads from the daemon, which shows up as processId 4 in
  // the answer.
  daemon->set(BootStatus{.state = "active", .releaseName = "r1", .buildId = "b", .processId = 4});
  const ControlResponse first =
      run(r, {}, fail(Error::operation("runtime_activation_failed", "Attivazione fallita")));
  EXPECT_EQ(commandsRun, 1);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code, "runtime_activation_failed");
  EXPECT_EQ(first.boot.processId, 4);
  ASSERT_TRUE(first.automaticBackup);
  const std::size_t published = events.size();
  // The replay matches the first answer byte for byte, publishes no events and runs nothing.
  const ControlResponse again = run(r);
  EXPECT_EQ(commandsRun, 1);
  EXPECT_EQ(json::encode(again), json::encode(first));
  EXPECT_EQ(events.size(), published);

  ControlRequest otherRelease = r;
  otherRelease.release = "r2";
  // The same id with another release is refused as a conflict without running.
  ControlResponse conflict = run(otherRelease);
  EXPECT_EQ(commandsRun, 1);
  EXPECT_EQ(encodeControlResponse(conflict),
            encodeControlResponse(bareRefusal("runtime_control_identity_conflict",
                                              "Identita comando gia usata con dati diversi")));
}

TEST_F(ControlReceiptTest, LookUpOfPlantedReceipts) {
  const ControlRequest r = request(kId, "stop");
  const std::string digest = controlRequestDigest(r);
  const std::string response =
      R"({"projectId":"plant1","profileId":"line1","managerProtocol":1,"managerVersion":"0.47.31",)"
      R"("managerProcessId":77,"boot":{"state":"stopped","releaseName":"r1","buildId":"b1"},"journal":)"
      R"({"formatVersion":1,"operationId":"o","operation":"stop","phase":"active","updatedAt":"2026-01-01T00:00:00Z",)"
      R"("stateMayHaveChanged":false,"servicesStopped":true,"startAttempted":false,"enableAttempted":false},)"
      R"("error":{"code":"runtime_stop_unconfirmed","message":"x"}})";
  // Wraps members in a receipt with format version 1; the "format 2" case writes its own text.
  auto receipt = [&](std::string members) { return "{\"formatVersion\":1," + members + "}"; };
  const std::string conflict = "runtime_control_identity_conflict";
  const std::string uncertain = "runtime_control_outcome_uncertain";
  struct Case {
    std::string name;
    std::string file;
    // Empty: the stored response is the answer.
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"complete",
       receipt(R"("request":{"requestId":")" + kId + R"(","command":"stop"},"requestSha256":")" + digest +
               R"(","complete":true,"response":)" + response),
       "", ""},
      {"complete without digest, equal request",
       receipt(R"("request":{"requestId":")" + kId + R"(","command":"stop"},"complete":true,"response":)" +
               response),
       "", ""},
      {"incomplete",
       receipt(R"("request":{"requestId":")" + kId + R"(","command":"stop"},"requestSha256":")" + digest +
               R"(","complete":false,"response":)" + response),
       uncertain, "Esito precedente non confermato; verificare lo stato prima di riprovare"},
      {"other digest",
       receipt(R"("request":{"requestId":")" + kId + R"(","command":"stop"},"requestSha256":")" + kHex +
               R"(","complete":true,"response":)" + response),
       conflict, ""},
      {"without digest, other request",
       receipt(R"("request":{"requestId":")" + kId + R"(","command":"start"},"complete":true,"response":)" +
               response),
       conflict, ""},
      {"format 2",
       R"({"formatVersion":2,"request":{"requestId":")" + kId + R"(","command":"stop"},"requestSha256":")" +
           digest + R"(","complete":true,"response":)" + response + "}",
       conflict, ""},
      {"unknown member",
       receipt(R"("request":{"requestId":")" + kId + R"(","command":"stop"},"requestSha256":")" + digest +
               R"(","complete":true,"note":1,"response":)" + response),
       conflict, ""},
      {"not JSON", "{\"formatVersion\":1,", conflict, ""},
  };
  for (const Case& c : cases) {
    plant(kId, c.file);
    ControlReceiptLookup found = lookupControlReceipt(*daemon, r);
    ASSERT_TRUE(found.answer) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(json::encode(*found.answer), response) << c.name;
      continue;
    }
    ASSERT_TRUE(found.answer->error) << c.name;
    EXPECT_EQ(found.answer->error->code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(found.answer->error->message, c.message) << c.name;
    }
    // Refusals built at look-up carry no manager head, so the protocol stays 0.
    EXPECT_EQ(found.answer->managerProtocol, 0) << c.name;
  }
  // Look-up publishes no events, whatever it finds.
  EXPECT_TRUE(events.empty());
}

TEST_F(ControlReceiptTest, ReceiptWithoutDigestMatchesOnlyTheFullRequest) {
  // A request with secrets never equals the stripped copy that was stored.
  ControlRequest r = request(kId, "install");
  r.install = install();
  r.install->credentials = {credential("pw")};
  const std::string stripped = json::encode(strippedControlRequest(r));
  const std::string response =
      R"({"projectId":"","profileId":"","managerProtocol":1,"boot":{"state":""},"journal":)" +
      json::encode(Journal{}) + "}";
  // A stripped request stored without a digest cannot equal the full request, so this is a
  // conflict. Storing the full request makes the next look-up a replay.
  plant(kId,
        R"({"formatVersion":1,"request":)" + stripped + R"(,"complete":true,"response":)" + response + "}");
  ControlReceiptLookup found = lookupControlReceipt(*daemon, r);
  ASSERT_TRUE(found.answer && found.answer->error);
  EXPECT_EQ(found.answer->error->code, "runtime_control_identity_conflict");
  plant(kId, R"({"formatVersion":1,"request":)" + json::encode(r) + R"(,"complete":true,"response":)" +
                 response + "}");
  found = lookupControlReceipt(*daemon, r);
  ASSERT_TRUE(found.answer);
  EXPECT_FALSE(found.answer->error);
}

TEST_F(ControlReceiptTest, UnreadableReceiptIsTheReadError) {
  const ControlRequest r = request(kId, "stop");
  const std::string name = kId + ".json";
  // An empty file, a file one byte over the bound and a symlink all fail in the bounded read with
  // the same message, not as a conflict.
  plant(kId, "");
  EXPECT_EQ(lookupControlReceipt(*daemon, r).answer->error->message,
            "regular bounded file required: " + name);
  plant(kId, std::string(1048577, ' '));
  EXPECT_EQ(lookupControlReceipt(*daemon, r).answer->error->message,
            "regular bounded file required: " + name);
  std::filesystem::remove(receiptPath(kId));
  writeFile(tree / "elsewhere.json", "{}", 0600);
  std::filesystem::create_symlink(tree / "elsewhere.json", receiptPath(kId));
  ControlReceiptLookup found = lookupControlReceipt(*daemon, r);
  ASSERT_TRUE(found.answer && found.answer->error);
  EXPECT_EQ(found.answer->error->code, "runtime_manager_operation_failed");
  EXPECT_EQ(found.answer->error->message, "regular bounded file required: " + name);
}

TEST_F(ControlReceiptTest, SecretsNeverReachTheReceipts) {
  ControlRequest withCredentials = request(kId, "install");
  withCredentials.install = install();
  withCredentials.install->credentials = {credential("install-password-1")};
  ControlResponse installed;
  installed.installed = true;
  EXPECT_TRUE(run(withCredentials, installed).installed);

  // A key of at least 32 bytes, so the initialization and presentation get keyed digests.
  const std::string hmacKey = "receipt-key-5-0123456789abcdefghij";
  state->environment = {{"ZORV_GO_AUTH_SECRET", hmacKey}};
  const std::string id2 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  ControlRequest admin = initialization("admin-password-2");
  admin.requestId = id2;
  EXPECT_FALSE(run(admin).error);
  ControlRequest presentation = presentationActivation("presentation-password-3");
  // The urn spelling of id2 names a separate file from the initialization's id2.
  presentation.requestId = "urn:uuid:" + id2;
  EXPECT_FALSE(run(presentation).error);
  // A retry with another password is another request.
  ControlRequest otherPassword = initialization("admin-password-2b");
  otherPassword.requestId = id2;
  // The same id with another administrator password yields another keyed digest, so it is refused
  // as a conflict.
  EXPECT_EQ(run(otherPassword).error->code, "runtime_control_identity_conflict");

  // The braced spelling of id2 gives this status request a fourth receipt file.
  ControlRequest status = request("{" + id2 + "}", "initialize-runtime");
  status.initialization = managerwire::ManagerInitialization{};
  status.initialization->action = "status";
  ControlResponse members;
  members.initialization = managerwire::InitializationStatus{};
  members.initialization->state = "initialized";
  members.initialization->result = managerwire::InitializationResult{};
  members.initialization->result->initialized = true;
  members.initialization->result->activationCode = "ACTIVATION-4";
  ControlResponse answer = run(status, members);
  ASSERT_TRUE(answer.initialization && answer.initialization->result);
  // The client gets the activation code in the completed answer.
  EXPECT_EQ(answer.initialization->result->activationCode, "ACTIVATION-4");

  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    ++files;
    const std::string content = slurp(entry.path());
    // Neither the secret values nor the member names that would hold them may appear in any
    // receipt file.
    for (std::string_view secret : std::initializer_list<std::string_view>{
             "install-password-1", "admin-password-2", "presentation-password-3", "ACTIVATION-4",
             "credentials", "administrator", std::string_view(hmacKey)}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }
  // Four files: one each for the install, the initialization, the presentation and the status. The
  // conflicting retry adds none.
  EXPECT_EQ(files, 4u);
  // The stored copy is what an equal retry replays, without the code.
  ControlResponse replay = run(status);
  ASSERT_TRUE(replay.initialization && replay.initialization->result);
  // The replay comes from the stored copy, where the code was cleared.
  EXPECT_EQ(replay.initialization->result->activationCode, "");
}

TEST_F(ControlReceiptTest, UnrecordedOutcomeIsUncertainNowAndLater) {
  const std::string refusal = encodeControlResponse(
      bareRefusal("runtime_control_outcome_uncertain",
                  "Operazione eseguita ma esito non registrato; non ripetere automaticamente"));
  struct Case {
    std::string name;
    std::function<bool(int)> failWrite;
    ControlResponse members;
  };
  ControlResponse huge;
  // 30000 ids of 40 bytes each, already over the 1048576-byte bound before any JSON punctuation,
  // so the completing write is refused.
  huge.removedBackupIds.assign(30000, std::string(40, 'x'));
  const std::vector<Case> cases = {
      {"write fails", [](int n) { return n == 2; }, {}},
      {"answer beyond the reader's bound", nullptr, huge},
  };
  for (const Case& c : cases) {
    const std::string id = encoding::newUuid();
    writes = 0;
    failWrite = c.failWrite;
    EXPECT_EQ(encodeControlResponse(run(request(id, "stop"), c.members)), refusal) << c.name;
    failWrite = nullptr;
    // With writes working again, the leftover incomplete receipt still makes the id uncertain, now
    // with the look-up's message.
    ControlReceiptLookup later = lookupControlReceipt(*daemon, request(id, "stop"));
    ASSERT_TRUE(later.answer && later.answer->error) << c.name;
    EXPECT_EQ(later.answer->error->code, "runtime_control_outcome_uncertain") << c.name;
    EXPECT_EQ(later.answer->error->message,
              "Esito precedente non confermato; verificare lo stato prima di riprovare");
  }
  // An incomplete receipt that cannot be written stops the command.
  failWrite = [](int) { return true; };
  // The look-up still succeeds while every write fails, and only the incomplete receipt is refused
  // with the injected error.
  ControlReceiptLookup found = lookupControlReceipt(*daemon, request(kId, "stop"));
  ASSERT_FALSE(found.answer);
  auto refused = writeIncompleteControlReceipt(*daemon, request(kId, "stop"), found.digest);
  ASSERT_TRUE(refused && refused->error);
  EXPECT_EQ(refused->error->message, "injected write failure");
}

}  // namespace
}  // namespace zorv::manager
