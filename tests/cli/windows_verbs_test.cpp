// The 24 verbs that only refuse on this platform, through the built
// executable: the Windows build's verbs, each in its accepted form and in
// other shapes, and the retired conversion verbs.

#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/manager/control.hpp"
#include "tests/cli/cli_run.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::Outcome;

constexpr const char* kUuid = "6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e";
constexpr const char* kBounded = "bounded Windows device request required";
constexpr const char* kDeviceRequest =
    R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a",)"
    R"("requestId":"6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e","operation":"status"})";

Outcome runWith(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  return testing::runCommand({.program = testing::kExecutable, .args = std::move(args), .env = {"LANG=C"}},
                             std::move(input));
}

struct Verb {
  std::string name;
  std::vector<std::string> accepted;  // the arguments after the verb
  std::vector<std::vector<std::string>> others;
  std::string acceptedMessage;
  std::string otherMessage;
  std::string printed;  // by the accepted form
};

void PrintTo(const Verb& v, std::ostream* os) { *os << v.name; }

std::vector<Verb> windowsVerbs() {
  const std::string repair =
      R"({"controlsAvailable":false,"alreadyAvailable":false,"alignmentPending":false,"projectStarted":false})"
      "\n";
  const std::string signedResult =
      R"({"installed":false,"alreadyInstalled":false,"recovered":false,"managerVersion":"",)"
      R"("softwareKeyFingerprint":"","serviceEnabled":false,"recoveryServiceEnabled":false,)"
      R"("backendStarted":false,"productionQualified":false,"desktopChanged":false})"
      "\n";
  return {
      {"view-enrolled-windows",
       {},
       {{"x"}, {"--help"}},
       "enrolled Windows desktop launch is unavailable on this platform",
       "view-enrolled-windows accepts no account, path or backend overrides",
       ""},
      {"repair-recovery-windows",
       {"--request", "/x", "--confirm"},
       {{"--request", "x", "--confirm"}, {"--request", "/x"}, {"--request", "/x", "--confirm", "y"}},
       "offline recovery repair requires Windows",
       "repair-recovery-windows requires absolute --request and --confirm",
       repair},
      {"device-proxy-windows",
       {},
       {{"-"}, {"--help"}},
       "Windows device proxy is unavailable on this platform",
       "device-proxy-windows accepts only a bounded JSON request on stdin",
       ""},
      {"install-signed-windows",
       {"--request", "/x", "--confirm", "--accept-unqualified-platform", "--recover", "--adopt-engineering"},
       {{"--request", "/x", "--confirm"}, {"--request", "x", "--confirm", "--accept-unqualified-platform"}},
       "signed Windows installation requires Windows",
       "install-signed-windows requires absolute --request, --confirm and --accept-unqualified-platform",
       signedResult},
      {"inspect-initial-windows",
       {},
       {{"/x"}, {"--help"}},
       "Windows x64 target inspection required",
       "inspect-initial-windows uses only its fixed adjacent signed transfer",
       ""},
      {"software-recovery-windows",
       {},
       {{"x"}, {"--help"}},
       "Windows software boot recovery is unavailable on this platform",
       "software-recovery-windows accepts only its fixed SCM enrollment",
       ""},
      {"device-request-windows",
       {},
       {{"x"}, {"--help"}},
       "Windows device control is unavailable on this platform",
       "device-request-windows reads only a bounded JSON request from stdin",
       manager::encodeControlResponse(manager::ControlResponse{})},
      {"software-task-status-windows",
       {"--request-id", kUuid},
       {{}, {"--request-id", "x"}},
       "Windows software task status is unavailable on this platform",
       "software-task-status-windows requires only --request-id",
       ""},
      {"software-worker-windows",
       {"--request-id", kUuid},
       {{"--request-id", kUuid, "x"}, {}},
       "Windows software worker is unavailable on this platform",
       "software-worker-windows requires only its --request-id UUID",
       ""},
      {"storage-check",
       {},
       {{"x"}, {"--help"}},
       "Windows storage checks require Windows",
       "storage-check accepts no paths, credentials or service arguments",
       ""},
      {"backend-host",
       {"--launch-file", "/x"},
       {{"--launch-file", "x"}, {}},
       "Windows SCM backend host is unavailable on this platform",
       "backend-host requires only its protected absolute --launch-file",
       ""},
      {"install-managed-windows",
       {"--request", "/x", "--confirm", "--engineering-unsigned"},
       {{"--request", "/x", "--confirm"}, {"--request", "x", "--confirm", "--engineering-unsigned"}},
       "Windows service installation requires Windows",
       "install-managed-windows requires absolute --request, --confirm and --engineering-unsigned",
       ""},
  };
}

std::vector<std::string> with(const std::string& verb, std::vector<std::string> args) {
  args.insert(args.begin(), verb);
  return args;
}

// One verb per test: each form starts the sanitized executable, and the
// whole table in one test would run past a minute.
class WindowsVerb : public ::testing::TestWithParam<Verb> {};

TEST_P(WindowsVerb, AcceptedFormAndOtherShapes) {
  const Verb& v = GetParam();
  Outcome accepted = runWith(with(v.name, v.accepted), kDeviceRequest);
  EXPECT_EQ(accepted.code, 1);
  EXPECT_EQ(accepted.out, v.printed);
  EXPECT_EQ(accepted.err, envelope(v.acceptedMessage));
  for (const auto& other : v.others) {
    Outcome o = runWith(with(v.name, other), kDeviceRequest);
    EXPECT_EQ(o.out, "") << other.size();
    EXPECT_EQ(o.err, envelope(v.otherMessage)) << other.size();
  }
}

INSTANTIATE_TEST_SUITE_P(WindowsVerbs, WindowsVerb, ::testing::ValuesIn(windowsVerbs()),
                         [](const ::testing::TestParamInfo<Verb>& param) {
                           std::string name = param.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST(WindowsVerbs, StandardInputReaders) {
  const std::string tooLong(1048577, ' ');
  for (std::string verb : {"device-proxy-windows", "device-request-windows"}) {
    Outcome o = runWith({verb}, tooLong);
    EXPECT_EQ(o.out, "") << verb;
    EXPECT_EQ(o.err, envelope(kBounded)) << verb;
  }
  // A request the device helper would refuse is refused with its reason,
  // and no response is printed.
  Outcome invalid = runWith({"device-request-windows"}, R"({"formatVersion":1,"x":1})");
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, envelope("invalid device request"));
  Outcome empty = runWith({"device-request-windows"}, "");
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, envelope("bounded device request required"));
  Outcome proxy = runWith({"device-proxy-windows"}, "");
  EXPECT_EQ(proxy.err, envelope("Windows device proxy is unavailable on this platform"));
}

TEST(WindowsVerbs, RequestIdsInEveryUuidForm) {
  for (std::string id : {std::string(kUuid), std::string("urn:uuid:") + kUuid, fmt::format("{{{}}}", kUuid),
                         std::string("6F1C2A449B0E4D1A8C3E2F4B5A6C7D8E")}) {
    Outcome o = runWith({"software-worker-windows", "--request-id", id});
    EXPECT_EQ(o.err, envelope("Windows software worker is unavailable on this platform")) << id;
  }
}

TEST(WindowsVerbs, OwnFlagSetsShowTheirUsage) {
  Outcome help = runWith({"install-signed-windows", "-h"});
  EXPECT_EQ(
      help.err,
      "Usage of install-signed-windows:\n"
      "  -accept-unqualified-platform\n"
      "    \tExplicitly accept Windows hardware qualification is still pending\n"
      "  -adopt-engineering\n"
      "    \tAdopt only the exact inactive engineering enrollment without resetting its data or secrets\n"
      "  -confirm\n    \tEnroll only the verified signed inactive Manager\n"
      "  -recover\n    \tRecover only this recorded initial signed enrollment\n"
      "  -request string\n    \tPrivate signed Windows provisioning request\n" +
          envelope("flag: help requested"));
  const std::vector<std::pair<std::string, std::string>> usages = {
      {"repair-recovery-windows",
       "  -confirm\n    \tRestore observe-only Manager controls, never start a project\n"
       "  -request string\n    \tPrivate reviewed interrupted recovery identity and hashes\n"},
      {"software-task-status-windows", "  -request-id string\n    \tRecorded software task UUID\n"},
      {"software-worker-windows", "  -request-id string\n    \tProtected one-start software task UUID\n"},
      {"backend-host", "  -launch-file string\n    \tProtected one-start SCM backend launch\n"},
      {"install-managed-windows",
       "  -confirm\n    \tInstall the inactive Manager services only\n"
       "  -engineering-unsigned\n    \tExplicitly accept the unsigned unqualified Windows engineering build\n"
       "  -request string\n    \tPrivate Windows initial enrollment\n"},
  };
  for (const auto& [verb, usage] : usages) {
    Outcome o = runWith({verb, "--bogus"});
    EXPECT_EQ(o.err, "flag provided but not defined: -bogus\nUsage of " + verb + ":\n" + usage +
                         envelope("flag provided but not defined: -bogus"));
  }
}

TEST(RetiredVerbs, RefuseWhateverFollows) {
  const std::string message = "Node-to-Go conversion is a one-time operator task; use zorv-runtime-convert";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"original-backup"},
           {"original-backup", "--config", "/etc/zorv-runtime-manager/enrollment.json"}}) {
    EXPECT_EQ(runWith(args).err, envelope(message)) << args.size();
  }
  for (std::string verb :
       {"original-backup", "audit-legacy-backup", "legacy-request-linux", "candidate-check-linux",
        "original-export-linux", "original-source-linux", "migration-export-linux", "original-capture-linux",
        "source-preflight-linux", "migration-request-linux", "original-source-auto-linux",
        "original-key-challenge-linux"}) {
    Outcome o = runWith({verb, "--bogus"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, envelope(message)) << verb;
  }
}

}  // namespace
}  // namespace zorv::cli
