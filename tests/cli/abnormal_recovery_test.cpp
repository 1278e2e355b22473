// recover-abnormal-offline: the selection reader in-process, and the verb's
// checks through the built executable with the enrollment in a private /etc.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/json/record.hpp"
#include "runtime/cmd/zorv-runtime-manager/abnormal_recovery.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/reachable_copy.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::Outcome;
namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// A well-formed selection: 64 hex digits for the SHA-256, a build id, a boot id and both
// acknowledgements true.
constexpr const char* kSelection =
    R"({"journalOperationId":"0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a","processRecordSha256":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","buildId":"build-1","hostBootId":"1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d",)"
    R"("confirmPlantSafe":true,"acknowledgeUnconfirmedClosure":true})";
constexpr const char* kBounded = "bounded explicit abnormal recovery selection required";
constexpr const char* kOptions =
    "offline abnormal recovery requires exact enrolled paths, a request UUID and no unrelated options";
constexpr const char* kRootOperator = "offline abnormal recovery requires the enrolled root Linux operator";
constexpr const char* kEnrollment = "/etc/zorv-runtime-manager/enrollment.json";
constexpr const char* kPrivate = "/etc/zorv-runtime-manager/private.json";
// The canonical UUID form. The flag tests also accept its urn, braced and bare-hex spellings.
constexpr const char* kRequestId = "6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e";

// Decodes from the given bytes, or from a reader whose every read fails. It returns "" on success
// and the error text otherwise.
std::string decoded(std::string input, bool failing = false) {
  class Failing final : public io::Reader {
   public:
    Result<std::size_t> read(std::span<std::uint8_t>) override {
      return fail(Error::msg("read /dev/stdin: input/output error"));
    }
  } broken;
  io::BytesReader bytes(input);
  io::Reader& reader = failing ? static_cast<io::Reader&>(broken) : bytes;
  Result<managerwire::AbnormalRecovery> r = decodeAbnormalRecovery(reader);
  return r ? "" : r.error().text();
}

// Input is limited to 8192 bytes, including trailing white space, so 8193 bytes or none at all are
// refused. A failing read also reports the bounded message instead of the I/O text. Keys match in
// any case, and of duplicates the last one wins. Unknown members, a second JSON value and trailing
// text are refused.
TEST(DecodeAbnormalRecovery, BoundsAndReaderRules) {
  const std::string valid = kSelection;
  std::string upper = valid;
  for (std::string key : {"journalOperationId", "confirmPlantSafe"}) {
    std::string shouted = key;
    for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(upper.find(key), key.size(), shouted);
  }
  std::string unsafe = valid;
  // 23 is the length of "\"confirmPlantSafe\":true".
  unsafe.replace(unsafe.find("\"confirmPlantSafe\":true"), 23, "\"confirmPlantSafe\":false");
  // An invalid buildId is put first, so it passes only if the later one replaces it.
  const std::string lastCounts =
      R"({"buildId":"not an identifier",)" + valid.substr(1);  // the later buildId holds
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly 8192 bytes", valid + std::string(8192 - valid.size(), ' '), ""},
      {"8193 bytes", valid + std::string(8193 - valid.size(), ' '), kBounded},
      {"empty", "", kBounded},
      {"keys in any case", upper, ""},
      {"last duplicate counts", lastCounts, ""},
      {"first duplicate does not", valid.substr(0, valid.size() - 1) + R"(,"buildId":"bad id"})",
       "explicit scoped abnormal Runtime recovery and plant-safety acknowledgement required"},
      {"unknown member", R"({"x":1})", "json: unknown field \"x\""},
      {"second value", valid + valid, "one exact abnormal recovery selection required"},
      {"trailing text", valid + " x", "one exact abnormal recovery selection required"},
      {"white space after", valid + " \n\t", ""},
      {"plant not confirmed safe", unsafe,
       "explicit scoped abnormal Runtime recovery and plant-safety acknowledgement required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.input), c.want) << c.name;
  }
  EXPECT_EQ(decoded(valid, true), kBounded);
}

// A production enrollment at the fixed path of a private /etc, with its
// private settings beside it.
class OfflineRecoveryProgram : public ::testing::Test {
 protected:
  // Builds a production config rooted under tree/device and prepares its layout. It then writes
  // the enrollment and owner-only private settings into the upper layer that the private mounts
  // show as /etc.
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = manager::testing::withRootsUnder(manager::testing::validConfig(), tree / "device");
    config.mode = "production";
    ASSERT_TRUE(manager::PrepareLayout(config));
    sfs::create_directories(etc);
    ASSERT_EQ(::chmod(etc.c_str(), 0755), 0);
    testing::writeConfig(etc + "/enrollment.json", config);
    fs::testing::writeFile(etc + "/private.json", "{}", 0600);
  }
  // Runs the command inside private mounts over the tree, so the fixed /etc paths resolve to this
  // test's files. Standard input defaults to empty. The root-operator test passes none and
  // redirects standard input through /bin/sh instead.
  Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::string(),
              std::optional<process::Credential> account = std::nullopt, std::string program = "") {
    process::Command inner{.program = program.empty() ? testing::kExecutable : program,
                           .args = std::move(args),
                           .env = {"LANG=C"},
                           .credential = account};
    Result<process::Command> cmd = zorv::testing::inPrivateMounts(tree.path(), std::move(inner));
    EXPECT_TRUE(cmd) << cmd.error().text();
    // The failure is already recorded, so an empty Outcome is returned.
    if (!cmd) return {};
    return testing::runCommand(*cmd, std::move(input));
  }
  static std::vector<std::string> verb(std::vector<std::string> extra) {
    std::vector<std::string> args = {"recover-abnormal-offline"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  fs::testing::TestTree tree{"/run"};
  std::string etc = zorv::testing::etcUpper(tree.path()) + "/zorv-runtime-manager";
  manager::Config config;
};

// Options are judged only after an enrollment loads. An invalid enrollment therefore reports its
// own error, even with private settings missing. Paths must match exactly: one that resolves to
// the same file through ".." is still refused. All four request id spellings pass, so those runs
// fail next on the empty standard input with the bounded message.
TEST_F(OfflineRecoveryProgram, FlagChecksAfterTheEnrollmentLoads) {
  const std::string other = tree / "other.json";
  manager::Config development = manager::testing::validConfig();
  testing::writeConfig(other, development);
  const std::string invalid = tree / "invalid.json";
  fs::testing::writeFile(invalid, "{}");
  const std::vector<std::string> exact = {"--config", kEnrollment, "--private-settings", kPrivate};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = exact;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another enrollment",
       {"--config", other, "--private-settings", kPrivate, "--request-id", kRequestId},
       kOptions},
      {"an invalid enrollment",
       {"--config", invalid, "--request-id", kRequestId},
       "explicit manager mode/project/profile enrollment required"},
      {"no private settings", {"--config", kEnrollment, "--request-id", kRequestId}, kOptions},
      {"other private settings",
       {"--config", kEnrollment, "--private-settings",
        "/etc/zorv-runtime-manager/../zorv-runtime-manager/"
        "private.json",
        "--request-id", kRequestId},
       kOptions},
      {"pilot", with({"--request-id", kRequestId, "--development-pilot"}), kOptions},
      {"package", with({"--request-id", kRequestId, "--package", "/p"}), kOptions},
      {"release", with({"--request-id", kRequestId, "--release", "r"}), kOptions},
      {"no request id", exact, kOptions},
      {"request id no UUID", with({"--request-id", "6f1c2a44"}), kOptions},
      {"canonical", with({"--request-id", kRequestId}), kBounded},
      {"urn", with({"--request-id", std::string("urn:uuid:") + kRequestId}), kBounded},
      {"braces", with({"--request-id", std::string("{") + kRequestId + "}"}), kBounded},
      {"bare hex", with({"--request-id", "6F1C2A449B0E4D1A8C3E2F4B5A6C7D8E"}), kBounded},
  };
  for (const Case& c : cases) {
    // Every refusal exits with 1, keeps stdout empty and puts one envelope on stderr.
    Outcome o = run(verb(c.args));
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, envelope(c.want)) << c.name;
  }
}

// Refused before standard input is read: a pipe whose writer stays open
// would otherwise hold the run until the test's bound. The other account
// runs a copy: it may not reach the build tree.
TEST_F(OfflineRecoveryProgram, OnlyTheRootOperatorOfAProductionDevice) {
  // The FIFO is opened read-write and held open, so a reader would never see end of input. A run
  // that finishes therefore shows the refusal came before any read.
  const std::string fifo = tree / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  // A copy of the executable placed where the unprivileged account can reach it.
  const std::string program = zorv::testing::reachableCopy(testing::kExecutable, tree / "bin");
  // "$0" is the program and "$@" its arguments, with standard input taken from the FIFO.
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" < " + fifo, program};
  for (std::string a :
       verb({"--config", kEnrollment, "--private-settings", kPrivate, "--request-id", kRequestId}))
    args.push_back(a);

  // A non-root account is refused even with a valid production enrollment.
  Outcome unprivileged = run(args, std::nullopt, process::Credential{.uid = 65534, .gid = 65534}, "/bin/sh");
  EXPECT_EQ(unprivileged.err, envelope(kRootOperator));

  // Root with a development enrollment gets the same refusal.
  manager::Config development = config;
  development.mode = "development";
  testing::writeConfig(etc + "/enrollment.json", development);
  Outcome pilot = run(args, std::nullopt, std::nullopt, "/bin/sh");
  EXPECT_EQ(pilot.err, envelope(kRootOperator));
}

TEST_F(OfflineRecoveryProgram, PrivateSettingsAreCheckedAfterTheSelectionIsRead) {
  // Group-readable private settings. The valid selection is read first, and only then are the
  // settings refused.
  fs::testing::writeFile(etc + "/private.json", "{}", 0640);
  Outcome o = run(verb({"--config", kEnrollment, "--private-settings", kPrivate, "--request-id", kRequestId}),
                  kSelection);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, envelope("owner-only private settings required"));
}

}  // namespace
}  // namespace zorv::cli
