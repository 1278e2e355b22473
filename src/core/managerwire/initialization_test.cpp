/*
 * Tests for the Runtime initialization wire types: request validation, answer validation, decoding
 * of a status nested in a strictly decoded parent, and JSON goldens. initialize() and
 * statusRequest() are valid requests and answer() echoes a request's identity with a confirmed
 * result, so each table case makes one edit and compares errorText with a message copied verbatim
 * from the implementation.
 */
#include "core/managerwire/initialization.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using testing::hex64;

const std::string kIdentity = "exact staged Runtime initialization identity required";
const std::string kStatusData = "initialization status must not contain credentials or consent";
const std::string kExplicit = "explicit first Runtime account, panel and confirmation required";
const std::string kAdmin = "invalid initial administrator; explicit password of 12 to 64 characters required";
const std::string kNotConfirmed = "first Runtime initialization response was not confirmed";
const std::string kResult = "initial Runtime account/panel result was not confirmed; inspect before retry";
const std::string kGates = "explicit initialization service and PLC gates required";

// Concatenates s n times. It is used to build multi-byte characters that a std::string of n chars
// cannot express.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A request that passes Validate. Its password has 21 characters, well inside the 12 to 64 range,
// and its email is empty, which is allowed.
ManagerInitialization initialize() {
  return {.action = "initialize",
          .releaseName = "build-7-0123456789abcdef",
          .buildId = "build-7",
          .manifestSha256 = hex64('c'),
          .confirmed = true,
          .administrator = InitialAccount{"Mario Rossi", "mrossi", "", "correct horse battery"},
          .panelName = "Pannello 1"};
}

// Clears every field that a status request must not carry; setting any one of them back gives
// kStatusData.
ManagerInitialization statusRequest() {
  ManagerInitialization r = initialize();
  r.action = "status";
  r.confirmed = false;
  r.administrator.reset();
  r.panelName.clear();
  return r;
}

// Limits count characters, not bytes: 120 copies of a two-byte character, 240 bytes in all, pass,
// while 121 ASCII characters fail. A zero-width space alone passes as a name, but an ideographic
// or no-break space alone is rejected, as are 12 blanks as a password. A password whose bytes are
// not valid UTF-8 is refused.
TEST(ManagerInitializationValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(ManagerInitialization&)> edit;
    std::string want;
  };
  // Wraps an edit of the administrator in place. It relies on initialize() always supplying one,
  // since it dereferences the optional.
  auto admin = [](auto set) { return [set](ManagerInitialization& r) { set(*r.administrator); }; };
  const Case cases[] = {
      {"initialize", [](auto&) {}, ""},
      {"status", [](auto& r) { r = statusRequest(); }, ""},
      {"bad release name", [](auto& r) { r.releaseName = "-x"; }, kIdentity},
      {"bad build id", [](auto& r) { r.buildId = ""; }, kIdentity},
      {"upper-case manifest", [](auto& r) { r.manifestSha256 = hex64('C'); }, kIdentity},
      {"identity before action", [](auto& r) { r.action = "wipe", r.buildId = ""; }, kIdentity},
      {"status confirmed", [](auto& r) { r = statusRequest(), r.confirmed = true; }, kStatusData},
      {"status with administrator", [](auto& r) { r = statusRequest(), r.administrator = InitialAccount{}; },
       kStatusData},
      {"status with panel", [](auto& r) { r = statusRequest(), r.panelName = "P"; }, kStatusData},
      {"other action", [](auto& r) { r.action = "reset"; }, kExplicit},
      {"not confirmed", [](auto& r) { r.confirmed = false; }, kExplicit},
      {"no administrator", [](auto& r) { r.administrator.reset(); }, kExplicit},
      {"blank panel", [](auto& r) { r.panelName = " \t "; }, kExplicit},
      {"120-character panel", [](auto& r) { r.panelName = repeat("\u00e0", 120); }, ""},
      {"121-character panel", [](auto& r) { r.panelName = std::string(121, 'p'); }, kExplicit},
      {"name of ideographic space", admin([](InitialAccount& a) { a.name = "\u3000"; }), kAdmin},
      {"name of zero-width space", admin([](InitialAccount& a) { a.name = "\u200b"; }), ""},
      {"name of no-break space", admin([](InitialAccount& a) { a.name = "\u00a0"; }), kAdmin},
      {"empty username", admin([](InitialAccount& a) { a.username.clear(); }), kAdmin},
      {"65-character username", admin([](InitialAccount& a) { a.username = std::string(65, 'u'); }), kAdmin},
      {"email with line feed", admin([](InitialAccount& a) { a.email = "a@b\n"; }), kAdmin},
      {"email of 64 characters", admin([](InitialAccount& a) { a.email = std::string(64, 'e'); }), ""},
      {"11-character password", admin([](InitialAccount& a) { a.password = std::string(11, 'x'); }), kAdmin},
      {"12-character password", admin([](InitialAccount& a) { a.password = std::string(12, 'x'); }), ""},
      {"12 blanks", admin([](InitialAccount& a) { a.password = std::string(12, ' '); }), kAdmin},
      {"64 characters", admin([](InitialAccount& a) { a.password = std::string(64, 'x'); }), ""},
      {"65 characters", admin([](InitialAccount& a) { a.password = std::string(65, 'x'); }), kAdmin},
      // Astral characters count two UTF-16 units each.
      {"32 astral characters", admin([](InitialAccount& a) { a.password = repeat("\U0001F600", 32); }), ""},
      {"33 astral characters", admin([](InitialAccount& a) { a.password = repeat("\U0001F600", 33); }),
       kAdmin},
      {"64 astral characters", admin([](InitialAccount& a) { a.password = repeat("\U0001F600", 64); }),
       kAdmin},
      {"password not UTF-8", admin([](InitialAccount& a) { a.password = "correct horse\xed\xa0\x80"; }),
       kAdmin},
  };
  // Each case starts again from initialize().
  for (const Case& c : cases) {
    ManagerInitialization r = initialize();
    c.edit(r);
    EXPECT_EQ(errorText(r.Validate()), c.want) << c.name;
  }
}

// Echoes the request's identity, so that only the case's edit differs. The result has positive
// user and group ids and a panel id.
InitializationStatus answer(const ManagerInitialization& r) {
  return {.feature = "runtime-initialization-v1",
          .releaseName = r.releaseName,
          .buildId = r.buildId,
          .manifestSha256 = r.manifestSha256,
          .state = "initialized",
          .storageProvider = "sqlite",
          .servicesStarted = false,
          .plcContacted = false,
          .result = InitializationResult{7, 3, true, "panel-1", "ABCD", "2026-12-14T10:00:00Z"}};
}

// For "initialize" the answer must be in state "initialized" with a result marked initialized and
// positive ids. "uninitialized" and "nonempty" pass the general check but fail kResult, while a
// status request accepts "nonempty" without any result. Either started gate fails as
// kNotConfirmed, whatever the request.
TEST(InitializationStatusValidate, Table) {
  struct Case {
    std::string name;
    bool initializeRequest;
    std::function<void(InitializationStatus&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"initialized", true, [](auto&) {}, ""},
      {"nonempty answers status", false, [](auto& s) { s.state = "nonempty", s.result.reset(); }, ""},
      {"nonempty answers initialize", true, [](auto& s) { s.state = "nonempty"; }, kResult},
      {"mysql", true, [](auto& s) { s.storageProvider = "mysql"; }, ""},
      {"services started", false, [](auto& s) { s.servicesStarted = true; }, kNotConfirmed},
      {"plc contacted", true, [](auto& s) { s.plcContacted = true; }, kNotConfirmed},
      {"feature", true, [](auto& s) { s.feature = "runtime-initialization-v2"; }, kNotConfirmed},
      {"other release", true, [](auto& s) { s.releaseName = "other"; }, kNotConfirmed},
      {"other build", false, [](auto& s) { s.buildId = "other"; }, kNotConfirmed},
      {"other manifest", true, [](auto& s) { s.manifestSha256 = hex64('d'); }, kNotConfirmed},
      {"storage", true, [](auto& s) { s.storageProvider = "postgres"; }, kNotConfirmed},
      {"state", false, [](auto& s) { s.state = "empty"; }, kNotConfirmed},
      {"no result", true, [](auto& s) { s.result.reset(); }, kResult},
      {"not initialized", true, [](auto& s) { s.result->initialized = false; }, kResult},
      {"user 0", true, [](auto& s) { s.result->userId = 0; }, kResult},
      {"group negative", true, [](auto& s) { s.result->groupId = -1; }, kResult},
      {"panel id", true, [](auto& s) { s.result->panelId = std::string(37, 'p'); }, kResult},
      {"uninitialized", true, [](auto& s) { s.state = "uninitialized"; }, kResult},
  };
  for (const Case& c : cases) {
    // The flag picks the request, and the answer is derived from that same request.
    const ManagerInitialization request = c.initializeRequest ? initialize() : statusRequest();
    InitializationStatus s = answer(request);
    c.edit(s);
    EXPECT_EQ(errorText(s.Validate(request)), c.want) << c.name;
  }
}

// A strictly read document that carries a status, as a control response does.
struct Carrier {
  // Plain members of a parent that is decoded strictly, with unknown members refused.
  std::string note;
  std::optional<InitializationStatus> initialization;
};

// The status is an optional member that is omitted when empty, as in a control response.
constexpr auto jsonFields(json::Tag<Carrier>) {
  using json::field;
  return json::record<Carrier>("Carrier", field("note", &Carrier::note),
                               field("initialization", &Carrier::initialization, json::omitEmpty));
}

// Every non-gate member of a status, left unclosed so that each case appends its gates and the
// closing brace.
const std::string kHead =
    R"({"feature":"runtime-initialization-v1","releaseName":"r","buildId":"b","manifestSha256":"m",)"
    R"("state":"uninitialized","storageProvider":"sqlite",)";

// Inside a strict parent the status still ignores unknown members, but a gate must appear under
// its exact key as a literal boolean. A parent with "initialization": null decodes without error.
// plcContacted true decodes fine here, because refusing started gates is left to Validate.
TEST(InitializationStatusDecode, GatesInsideStrictParent) {
  struct Case {
    std::string name;
    std::string status;
    std::string want;
  };
  const Case cases[] = {
      {"both gates", kHead + R"("servicesStarted":false,"plcContacted":false})", ""},
      {"unknown member ignored", kHead + R"("servicesStarted":false,"plcContacted":true,"extra":[1]})", ""},
      {"unknown member in result ignored",
       kHead + R"("servicesStarted":false,"plcContacted":false,"result":{"userId":1,"x":2}})", ""},
      {"plc missing", kHead + R"("servicesStarted":false})", kGates},
      {"plc null", kHead + R"("servicesStarted":false,"plcContacted":null})", kGates},
      {"plc text", kHead + R"("servicesStarted":false,"plcContacted":"false"})", kGates},
      {"services number", kHead + R"("servicesStarted":0,"plcContacted":false})", kGates},
      // Gates are matched exactly; the plain reader's case folding does not count.
      {"folded key", kHead + R"("ServicesStarted":false,"plcContacted":false})", kGates},
      {"whole status null", "null", ""},
      {"other member of wrong type", kHead + R"("servicesStarted":false,"plcContacted":false,"result":[]})",
       "json: cannot unmarshal array into InitializationStatus.result of type InitializationResult"},
      {"not an object", "5", "json: cannot unmarshal number into value of type InitializationStatus"},
      // The outer duplicate pass still reaches inside.
      {"duplicate inside", kHead + R"("servicesStarted":false,"plcContacted":false,"state":"x"})",
       "duplicate JSON property"},
  };
  // Wraps each status as the initialization member of a strict Carrier.
  for (const Case& c : cases) {
    Carrier carrier;
    Status st = json::decodeStrict(R"({"note":"n","initialization":)" + c.status + "}", carrier);
    EXPECT_EQ(errorText(st), c.want) << c.name;
  }

  // Confirms that the decoded values reach the carrier, the unknown "z" being ignored.
  Carrier carrier;
  ASSERT_TRUE(json::decodeStrict(
      R"({"note":"n","initialization":)" + kHead + R"("servicesStarted":false,"plcContacted":true,"z":1}})",
      carrier));
  ASSERT_TRUE(carrier.initialization);
  EXPECT_TRUE(carrier.initialization->plcContacted);
  EXPECT_EQ(carrier.initialization->state, "uninitialized");
  // The outer refusal of unknown members still holds outside the status.
  EXPECT_EQ(errorText(json::decodeStrict(R"({"note":"n","other":1})", carrier)),
            "json: unknown field \"other\"");
}

// For a status request, confirmed, administrator and panelName are omitted when empty. The gates
// are written even when false, which is what the decode hook requires.
TEST(InitializationJson, Goldens) {
  const std::string m = hex64('c');
  testing::roundTrip<ManagerInitialization>(
      R"({"action":"status","releaseName":"r","buildId":"b","manifestSha256":")" + m + R"("})");
  testing::roundTrip<ManagerInitialization>(
      R"({"action":"initialize","releaseName":"r","buildId":"b","manifestSha256":")" + m +
      R"(","confirmed":true,"administrator":{"name":"","username":"","email":"","password":""},"panelName":"P"})");
  // The gates are always written, also as false.
  testing::roundTrip<InitializationStatus>(kHead + R"("servicesStarted":false,"plcContacted":false})");
  testing::roundTrip<InitializationStatus>(
      kHead +
      R"("servicesStarted":false,"plcContacted":false,"result":{"userId":1,"groupId":2,"initialized":false,)"
      R"("panelId":"p","activationCode":"A","expiresAt":"2026-12-14T10:00:00Z"}})");
}

}  // namespace
}  // namespace zorv::managerwire
