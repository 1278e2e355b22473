/*
 * Tests the host-control queue against a real tree: readRequest's refusals, decoding and the three
 * validity rules with the rule that catches each case, writeResponse's exact bytes, modes and
 * error mapping, the receipt encoding, and the network state file's load and save. QueueTree
 * creates the tree under /run, opens it as an fs::Root and gives the queue a fixed clock. Files
 * are chowned to a non-root id, which needs a root test process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;

// Used as both uid and gid of the backend.
constexpr uid_t kBackend = 65534;
// Fixed UUID-form strings used as request id and owner.
const std::string kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const std::string kOwner = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

using zorv::testing::at;
// Success becomes "ok" so each case compares a single string.
std::string textOf(const Status& s) { return s ? "ok" : s.error().text(); }

// A host-control tree under /run: every directory up to "/" root-owned.
class QueueTree : public ::testing::Test {
 protected:
  TestTree t{"/run"};
  std::string root = t / "host-control";
  std::optional<HostControlQueue> queue;

  void SetUp() override {
    // The test tree must not be writable by group or other for the trust checks.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    // Only the network half and private are created; the system directories are not needed here.
    for (std::string d : {"", "/private", "/network", "/network/requests", "/network/responses"}) {
      ASSERT_EQ(::mkdir((root + d).c_str(), 0750), 0);
    }
    auto r = fs::Root::open(root);
    ASSERT_TRUE(r);
    // The clock's +01:00 offset is converted by writeResponse, so completedAt appears in UTC with
    // its half second.
    queue.emplace(HostControlQueue{std::move(*r), kBackend, kBackend,
                                   [] { return at("2026-12-14T11:00:00.5+01:00"); }});
  }

  // Writes a request with the given mode and owner and returns its path relative to the root, the
  // form readRequest takes.
  std::string request(const std::string& name, std::string_view content, mode_t mode = 0600,
                      uid_t uid = kBackend, gid_t gid = kBackend) {
    std::string path = root + "/network/requests/" + name;
    writeFile(path, content, mode);
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    return "network/requests/" + name;
  }
  // Sorted names let a test prove that no pending file was left behind.
  std::vector<std::string> responseNames() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root + "/network/responses")) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(QueueTree, ReadRequestAcceptsOnlyPrivateBoundedBackendFiles) {
  const std::string kRefused = "private bounded backend host request required";
  // Exactly 65536 bytes is accepted: the upper bound is inclusive.
  EXPECT_EQ(queue->readRequest(request("full", std::string(65536, 'x')))->size(), 65536U);
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string want;
  } cases[] = {
      {"65537 bytes", [&] { return request("big", std::string(65537, 'x')); }, kRefused},
      {"empty", [&] { return request("empty", ""); }, kRefused},
      {"mode 0640", [&] { return request("group", "{}", 0640); }, kRefused},
      {"owner root", [&] { return request("root-owned", "{}", 0600, 0, kBackend); }, kRefused},
      {"group root", [&] { return request("root-group", "{}", 0600, kBackend, 0); }, kRefused},
      {"second hard link",
       [&] {
         // A second link outside the requests directory raises nlink to 2.
         auto rel = request("linked", "{}");
         EXPECT_EQ(::link((root + "/" + rel).c_str(), (t / "other-link").c_str()), 0);
         return rel;
       },
       kRefused},
      {"fifo",
       [&] {
         // The fifo has the right owner and mode, so only the regular-file check refuses it; the
         // non-blocking open keeps the test from waiting for a writer.
         std::string path = root + "/network/requests/fifo";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         EXPECT_EQ(::chown(path.c_str(), kBackend, kBackend), 0);
         return std::string("network/requests/fifo");
       },
       kRefused},
      {"symbolic link",
       [&] {
         // The link is refused at open by O_NOFOLLOW, so the error is the openat one rather than
         // the generic refusal.
         auto rel = request("target", "{}");
         EXPECT_EQ(::symlink("target", (root + "/network/requests/link").c_str()), 0);
         return std::string("network/requests/link");
       },
       "openat network/requests/link: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its file just before reading it.
    auto rel = c.make();
    auto r = queue->readRequest(rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(HostQueueRequest, ValidityRulesInOrder) {
  const time::Instant now = at("2026-12-14T10:00:00Z");
  const std::string net = "network", sys = "system";
  const std::string kRule1 = "invalid host-control request";
  const std::string kRule2 = "invalid or expired network request";
  const std::string kRule3 = "invalid or expired system request";
  // A valid network request whose requestedAt equals now; extra members are appended before the
  // closing brace.
  auto netDoc = [&](std::string extra, std::string requestedAt = "2026-12-14T10:00:00Z") {
    return R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner +
           R"(","operation":"status","payload":{},"requestedAt":")" + requestedAt + "\"" + extra + "}";
  };
  // A valid system request accepted 60 s before now, with requestedBy; extra members are appended
  // before the closing brace.
  auto sysDoc = [&](std::string action, std::string extra, std::string username = "op") {
    return R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner + R"(","action":")" + action +
           R"(","acceptedAt":"2026-12-14T09:59:00Z","requestedBy":{"id":"7","username":")" + username +
           "\"}" + extra + "}";
  };
  // Rule 1 catches unknown or duplicate members, any version but integer 1, and a non-UUID id;
  // rule 2 requires owner and a fresh requestedAt (120 s back and 15 s ahead both pass, 121 s and
  // 16 s fail), rejects system fields and upper-case file names, and accepts a braced id when the
  // file name matches.
  struct Case {
    std::string name;
    std::string kind;
    std::string doc;
    std::string file;
    std::string want;
  } cases[] = {
      {"network", net, netDoc(""), kId + ".request", "ok"},
      {"unknown member", net, netDoc(R"(,"x":1)"), kId + ".request", kRule1},
      {"duplicate member", net, netDoc(R"(,"owner":")" + kOwner + "\""), kId + ".request", kRule1},
      {"version 2", net, R"({"version":2,"requestId":")" + kId + "\"}", kId + ".request", kRule1},
      {"version 1.0", net, R"({"version":1.0,"requestId":")" + kId + "\"}", kId + ".request", kRule1},
      {"requestId x", net, R"({"version":1,"requestId":"x"})", "x.request", kRule1},
      {"upper-case file name", net, netDoc(""), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.request", kRule2},
      {"no owner", net, R"({"version":1,"requestId":")" + kId + R"(","requestedAt":"2026-12-14T10:00:00Z"})",
       kId + ".request", kRule2},
      {"an action", net, netDoc(R"(,"action":"reboot")"), kId + ".request", kRule2},
      {"a requestedBy", net, netDoc(R"(,"requestedBy":{"id":"1","username":"u"})"), kId + ".request", kRule2},
      {"an acceptedAt", net, netDoc(R"(,"acceptedAt":"2026-12-14T10:00:00Z")"), kId + ".request", kRule2},
      {"120 s old", net, netDoc("", "2026-12-14T09:58:00Z"), kId + ".request", "ok"},
      {"15 s ahead", net, netDoc("", "2026-12-14T10:00:15Z"), kId + ".request", "ok"},
      {"121 s old", net, netDoc("", "2026-12-14T09:57:59Z"), kId + ".request", kRule2},
      {"16 s ahead", net, netDoc("", "2026-12-14T10:00:16Z"), kId + ".request", kRule2},
      {"no requestedAt", net, R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner + "\"}",
       kId + ".request", kRule2},
      {"braced id", net,
       R"({"version":1,"requestId":"{)" + kId + R"(}","owner":")" + kOwner +
           R"(","requestedAt":"2026-12-14T10:00:00Z"})",
       "{" + kId + "}.request", "ok"},
      {"system", sys, sysDoc("shutdown", ""), "shutdown-" + kId + ".request", "ok"},
      {"shutdown as reboot", sys, sysDoc("shutdown", ""), "reboot-" + kId + ".request", kRule3},
      {"unknown action", sys, sysDoc("halt", ""), "halt-" + kId + ".request", kRule3},
      {"200-byte username", sys, sysDoc("reboot", "", std::string(200, 'u')), "reboot-" + kId + ".request",
       "ok"},
      {"201-byte username", sys, sysDoc("reboot", "", std::string(201, 'u')), "reboot-" + kId + ".request",
       kRule3},
      {"payload null", sys, sysDoc("reboot", R"(,"payload":null)"), "reboot-" + kId + ".request", kRule3},
      {"a requestedAt", sys, sysDoc("reboot", R"(,"requestedAt":"2026-12-14T10:00:00Z")"),
       "reboot-" + kId + ".request", kRule3},
      {"an operation", sys, sysDoc("reboot", R"(,"operation":"list")"), "reboot-" + kId + ".request", kRule3},
      {"no requestedBy", sys,
       R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner +
           R"(","action":"reboot","acceptedAt":"2026-12-14T10:00:00Z"})",
       "reboot-" + kId + ".request", kRule3},
  };
  // A decoding failure is compared directly and skips validation; otherwise the request is judged
  // by its kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeHostRequest(c.doc);
    if (!r) {
      EXPECT_EQ(r.error().text(), c.want);
      continue;
    }
    EXPECT_EQ(
        textOf(c.kind == net ? validNetworkRequest(*r, c.file, now) : validSystemRequest(*r, c.file, now)),
        c.want);
  }
}

TEST_F(QueueTree, WriteResponsePublishesOneCompactPrivateFile) {
  // Keys given out of order and containing <>& show that the response sorts keys and escapes those
  // characters.
  json::Value result = json::Value::Object{{"transaction", json::Value()}, {"b<>&", 1}, {"a", "x"}};
  ASSERT_TRUE(queue->writeResponse(kId, result, std::nullopt));
  const std::string path = root + "/network/responses/" + kId + ".response";
  EXPECT_EQ(slurp(path),
            R"({"version":1,"requestId":")" + kId +
                R"(","success":true,"result":{"a":"x","b\u003c\u003e\u0026":1,"transaction":null},)"
                R"("completedAt":"2026-12-14T10:00:00.5Z"})");
  // The published file ends up 0600 and owned by the backend after the chown in writeResponse.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, kBackend);
  EXPECT_EQ(st.st_gid, kBackend);

  const std::string generic =
      R"("error":{"code":"network_control_failed","message":"Operazione host non riuscita; consultare i log del Manager"})";
  const Error host = hostcontrol::hostError("network_command_failed", "boom");
  // A plain error and an operation error both fall back to the generic code, while a host error
  // keeps its code and message whether wrapped or joined with others.
  struct Case {
    std::string name;
    Error err;
    std::string wantError;
  } cases[] = {
      {"plain", Error::msg("disk full"), generic},
      {"operation error only", Error::operation("runtime_operation_active", "busy").wrap("x"), generic},
      {"wrapped", host.wrap("apply").wrap("network"),
       R"("error":{"code":"network_command_failed","message":"boom"})"},
      {"joined", join({Error::msg("first"), host}),
       R"("error":{"code":"network_command_failed","message":"boom"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A response of the same id replaces the previous one; the result is
    // never written beside an error.
    ASSERT_TRUE(queue->writeResponse(kId, result, c.err));
    EXPECT_EQ(slurp(path), R"({"version":1,"requestId":")" + kId + R"(","success":false,)" + c.wantError +
                               R"(,"completedAt":"2026-12-14T10:00:00.5Z"})");
  }
  // Rewriting the same id left one file and no pending file.
  EXPECT_EQ(responseNames(), std::vector<std::string>{kId + ".response"});

  // The braced UUID form is accepted as an id, so the size bound is what fails.
  const std::string other = "{" + kOwner + "}";
  // A 4194304-character string plus the envelope is over the bound.
  auto big = queue->writeResponse(other, json::Value(std::string(4194304, 'x')), std::nullopt);
  EXPECT_EQ(textOf(big), "host response exceeds bound");
  // A path-like id is refused before any file is created.
  EXPECT_EQ(textOf(queue->writeResponse("../private/x", std::nullopt, std::nullopt)),
            "invalid host-control request");
  // Neither refused call left a file behind.
  EXPECT_EQ(responseNames(), std::vector<std::string>{kId + ".response"});
}

TEST_F(QueueTree, ReceiptGolden) {
  // A system request with no requestedAt, to show how the zero time is written.
  auto req = decodeHostRequest(R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner +
                               R"(","action":"reboot","acceptedAt":"2026-12-14T09:59:00.25Z",)"
                               R"("requestedBy":{"id":"7","username":"op<1>"}})");
  ASSERT_TRUE(req);
  // An empty problem is omitted from the encoding.
  HostSystemReceipt receipt{.formatVersion = 1, .request = *req, .phase = "attempted", .problem = ""};
  const std::string path = root + "/private/system-" + kId + ".json";
  // atomicJSON writes indented JSON with a trailing newline; the golden also shows the omitted
  // operation and payload and the escaped username.
  ASSERT_TRUE(atomicJSON(path, receipt, 0600, kHostReceiptLimit));
  const std::string golden =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"request\": {\n"
      "    \"version\": 1,\n"
      "    \"requestId\": \"" +
      kId +
      "\",\n"
      "    \"owner\": \"" +
      kOwner +
      "\",\n"
      "    \"requestedAt\": \"0001-01-01T00:00:00Z\",\n"
      "    \"action\": \"reboot\",\n"
      "    \"acceptedAt\": \"2026-12-14T09:59:00.25Z\",\n"
      "    \"requestedBy\": {\n"
      "      \"id\": \"7\",\n"
      "      \"username\": \"op\\u003c1\\u003e\"\n"
      "    }\n"
      "  },\n"
      "  \"phase\": \"attempted\"\n"
      "}\n";
  EXPECT_EQ(slurp(path), golden);
  // Read back through the Manager's private receipt reader.
  auto bytes = readPrivateManagerReceipt(path, kHostReceiptLimit);
  ASSERT_TRUE(bytes);
  HostSystemReceipt back;
  ASSERT_TRUE(strictJSON(*bytes, back));
  // Re-encoding with indentation reproduces the same bytes, so decoding loses nothing.
  EXPECT_EQ(json::encode(back, true) + "\n", golden);
}

TEST_F(QueueTree, NetworkStateFileLoadsStrictlyAndSavesPrivately) {
  const std::string path = root + "/private/network.json";
  // The production-mode loader, used for the rest of the test.
  auto load = networkStateLoader(path, true);
  // A missing file is the empty state, whatever the directories.
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  // The test directory is world-writable at this point, yet the empty state is returned because
  // trust is checked only after the read.
  auto empty = load();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->transaction);
  // Saving the empty state writes only formatVersion and an empty owned map.
  ASSERT_TRUE(networkStateSaver(path)(*empty));
  EXPECT_EQ(slurp(path), "{\n  \"formatVersion\": 1,\n  \"owned\": {}\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // Now that the file exists, the production loader refuses the world-writable ancestor, while the
  // development loader below accepts it.
  EXPECT_FALSE(load()) << "untrusted directory in production";
  EXPECT_TRUE(networkStateLoader(path, false)());
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);

  // A transaction document cut off before the configuration value, which each case completes.
  const std::string tx =
      R"({"formatVersion":1,"transaction":{"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427",)"
      R"("interfaceName":"eth0","candidateConnection":"zorv-runtime-eth0-candidate-1b4e28ba",)"
      R"("candidateUuid":"0e4b1c3a-1111-4222-8333-444455556666",)"
      R"("checkpoint":"/org/freedesktop/NetworkManager/Checkpoint/7",)"
      R"("device":"/org/freedesktop/NetworkManager/Devices/3","startedAt":"2026-12-14T10:00:00Z",)"
      R"("expiresAt":"2026-12-14T10:01:30Z","phase":"pending","configuration":)";
  // Unknown members inside configuration are ignored but inside the transaction refused; manual
  // mode without an address fails validation with its own message; the last case pads a 30-byte
  // document to 262145 bytes, which the bounded read refuses.
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"unknown member in configuration ignored", tx + R"({"method":"auto","x":1}},"owned":{}})", "ok"},
      {"unknown member of the transaction", tx + R"({"method":"auto"},"x":1},"owned":{}})",
       "json: unknown field \"x\""},
      {"manual without address: the document's sentence", tx + R"({"method":"manual"}},"owned":{}})",
       "Indirizzo IPv4 non valido per la modalita scelta"},
      {"phase", tx + R"({"method":"auto"}},"owned":{}})", "ok"},
      {"262145 bytes", R"({"formatVersion":1,"owned":{}})" + std::string(262145 - 30, ' '),
       "regular bounded file required: network.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the state file before loading.
    writeFile(path, c.doc, 0600);
    auto s = load();
    EXPECT_EQ(s ? "ok" : s.error().text(), c.want);
  }

  // The form a transaction is kept in, written by hand.
  const std::string golden = R"({
  "formatVersion": 1,
  "transaction": {
    "id": "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
    "interfaceName": "eth0",
    "candidateConnection": "zorv-runtime-eth0",
    "candidateUuid": "0e4b1c3a-1111-4222-8333-444455556666",
    "checkpoint": "/org/freedesktop/NetworkManager/Checkpoint/7",
    "device": "/org/freedesktop/NetworkManager/Devices/3",
    "startedAt": "2026-12-14T10:00:00.123456789Z",
    "expiresAt": "2026-12-14T10:01:30.123456789Z",
    "phase": "confirmed",
    "configuration": {
      "method": "manual",
      "address": "10.0.0.5",
      "prefix": 8,
      "gateway": "",
      "dns": [
        "1.1.1.1"
      ],
      "defaultRoute": true,
      "autoconnect": false
    }
  },
  "owned": {
    "eth0": "0e4b1c3a-1111-4222-8333-444455556666"
  }
}
)";
  writeFile(path, golden, 0600);
  auto kept = load();
  ASSERT_TRUE(kept) << kept.error().text();
  // Load then save reproduces the hand-written file byte for byte, nanoseconds and field order
  // included.
  ASSERT_TRUE(networkStateSaver(path)(*kept));
  EXPECT_EQ(slurp(path), golden);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  // The state file is replaced by a link to a file inside private.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeFile(root + "/private/elsewhere.json", R"({"formatVersion":1,"owned":{}})", 0600);
  ASSERT_EQ(::symlink("elsewhere.json", path.c_str()), 0);
  // A link at the state path is refused even though its target is inside private.
  EXPECT_FALSE(load());
}

}  // namespace
}  // namespace zorv::manager
