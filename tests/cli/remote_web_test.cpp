// remote-web-enroll through the built executable: the setup on standard
// input, the receipt on standard output, and a data root left as it was by
// every refusal.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "core/remoteweb/config.hpp"
#include "core/remoteweb/setup.hpp"
#include "core/remoteweb/state.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::kExecutable;
using testing::Outcome;

// The answer to a setup that fails parsing or validation: empty input, an extra field, a second
// JSON value, non-JSON text, port 1023, a malformed origin and a repeated origin all get it.
constexpr const char* kStrict = "strict remote Web enrollment required";
// The answer when no usable data root is given; a stray positional argument gets it too, even with
// a root present.
constexpr const char* kRoot = "explicit private backend root required";
// A setup that is accepted: one listen address and two distinct origins on the same port, 9443.
constexpr const char* kSetup =
    R"({"formatVersion":1,"address":"0.0.0.0:9443","origins":["https://plant.local:9443","https://10.0.0.5:9443"]})";

// Runs the built executable with the verb put before args, only LANG=C in its environment, input
// on standard input, each output stream capped at 1 << 20 = 1048576 bytes and a 60 second limit.
Outcome enroll(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), "remote-web-enroll");
  process::Command cmd{.program = kExecutable, .args = std::move(args), .env = {"LANG=C"}};
  process::RunOptions opts({1 << 20, Error::msg("output too long")},
                           {1 << 20, Error::msg("error output too long")});
  opts.input = input;
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  process::RunResult r = process::run(ctx, cmd, opts);
  Outcome o{r.output, r.errorOutput, 0};
  if (!r.status) {
    const std::string& text = r.status.error().text();
    // The code is parsed from the error text: "exit status 1" gives stoi("1") = 1, while any other
    // failure, such as a timeout, gives -1; a clean run keeps 0.
    o.code = text.starts_with("exit status ") ? std::stoi(text.substr(text.rfind(' ') + 1)) : -1;
  }
  return o;
}

// Every entry under dir with its mode, modification time and bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A data root that does not exist gives an empty map, so a refusal that made nothing compares
  // equal.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // lstat reports links themselves; the inode is recorded as well, so a file replaced with the
    // same bytes and times still shows as changed.
    const auto info = fs::lstat(e.path().string()).value();
    std::string what = std::to_string(info.mode) + " " + std::to_string(info.ino) + " " +
                       std::to_string(info.mtimeSec) + "." + std::to_string(info.mtimeNsec);
    // Only regular files add their bytes; directories and links are compared by metadata alone.
    if (info.isRegular()) what += fmt::format(" {}", fs::testing::slurp(e.path().string()));
    out[e.path().string()] = what;
  }
  return out;
}

// Each refusal must exit 1, print nothing on standard output and give exactly the enveloped
// message; after all of them, even the cases given a valid root, the root must not exist.
TEST(RemoteWebEnroll, RefusedBeforeAnythingIsMade) {
  fs::testing::TestTree t{"/var/lib"};
  const std::string root = t / "runtime";
  const std::vector<std::string> withRoot = {"--data-root", root};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string want;
  };
  const std::string setup = kSetup;
  for (
      const Case& c : std::vector<Case>{
          {"no data root", {}, setup, kRoot},
          {"an empty data root", {"--data-root", ""}, setup, kRoot},
          {"a positional argument", {"--data-root", root, "x"}, setup, kRoot},
          {"empty input", withRoot, "", kStrict},
          {"16,385 bytes", withRoot, setup + std::string(16385 - setup.size(), ' '),
           "bounded remote Web enrollment required"},
          {"an extra field", withRoot, setup.substr(0, setup.size() - 1) + R"(,"extra":1})", kStrict},
          {"a second value", withRoot, setup + setup, kStrict},
          {"not JSON", withRoot, "setup", kStrict},
          {"port 1023", withRoot,
           R"({"formatVersion":1,"address":"0.0.0.0:1023","origins":["https://plant.local:1023"]})", kStrict},
          {"an origin that is no URL host", withRoot,
           R"({"formatVersion":1,"address":"0.0.0.0:9443","origins":["https://plant.local:9443:9443"]})",
           kStrict},
          {"a repeated origin", withRoot,
           R"({"formatVersion":1,"address":"0.0.0.0:9443","origins":["https://a.local:9443","https://a.local:9443"]})",
           kStrict},
      }) {
    Outcome o = enroll(c.args, c.input);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, envelope(c.want)) << c.name;
  }
  // Holds only if no case, including those given a valid root, created the data root.
  EXPECT_FALSE(std::filesystem::exists(root));

  // An undefined flag is answered by the parser, which names it with one dash and prints its usage
  // before the envelope.
  Outcome bogus = enroll({"--bogus"}, kSetup);
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(bogus.err,
            std::string("flag provided but not defined: -bogus\n") +
                "Usage of remote-web-enroll:\n  -data-root string\n    \tPrivate enrolled backend data "
                "root\n" +
                envelope("flag provided but not defined: -bogus"));
}

// A first enrollment, then a repeat that must change nothing, a different setup that is refused,
// and a refusal while the Runtime lock is held.
TEST(RemoteWebEnroll, EnrolledOnceConfirmedThenGuarded) {
  fs::testing::TestTree t{"/var/lib"};
  const std::string root = t / "runtime";
  // Keys in any letter case, the last duplicate counting, padded to the
  // limit.
  std::string input = R"({"FORMATVERSION":1,"address":"0.0.0.0:1","Address":"0.0.0.0:9443",)"
                      R"("origins":["https://plant.local:9443","https://10.0.0.5:9443"]})";
  // Exactly 16384 bytes, one fewer than the 16385 refused as unbounded.
  input.resize(16384, ' ');
  Outcome first = enroll({"--data-root", root}, input);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  remoteweb::Report report;
  ASSERT_TRUE(json::decodeStrict(first.out, report)) << first.out;
  // The receipt must be the report's own encoding followed by one newline, so no other bytes reach
  // standard output.
  EXPECT_EQ(first.out, json::encode(report) + "\n");
  EXPECT_EQ(report.address, "0.0.0.0:9443");
  EXPECT_EQ(report.origins, (std::vector<std::string>{"https://plant.local:9443", "https://10.0.0.5:9443"}));
  EXPECT_TRUE(report.certificateFile.starts_with(root + "/data/remote-web-")) << report.certificateFile;
  EXPECT_EQ(fs::testing::slurp(report.certificateFile), report.certificatePem);
  EXPECT_NE(first.out.find(R"("selfSigned":true,"browserTrustNeeded":true,"servicesStarted":false,)"
                           R"("plcContacted":false})"),
            std::string::npos);
  // The state after the first enrollment, against which every later run is compared.
  const auto before = snapshot(root);

  // The same setup sent as different bytes (unpadded, with lower-case keys) still counts as the
  // same enrollment and gives the same receipt.
  Outcome again = enroll({"--data-root", root}, kSetup);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(snapshot(root), before);

  // The same origins in the opposite order count as a different configuration.
  Outcome other = enroll(
      {"--data-root", root},
      R"({"formatVersion":1,"address":"0.0.0.0:9443","origins":["https://10.0.0.5:9443","https://plant.local:9443"]})");
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, envelope("existing remote Web configuration differs from initial enrollment"));
  EXPECT_EQ(snapshot(root), before);

  // While this lock is held, even the already-enrolled setup, which otherwise exits 0, is refused.
  zorv::testing::LockHolder runtime(root + "/data/runtime-owner.lock");
  Outcome held = enroll({"--data-root", root}, kSetup);
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err, envelope("stop Runtime before configuring remote Web"));
  EXPECT_EQ(snapshot(root), before);
}

// A certificate that ran out, or was made while the clock was ahead, is
// renewed by the same enrollment.
TEST(RemoteWebEnroll, ACertificateNotValidNowIsRenewed) {
  remoteweb::Setup setup;
  ASSERT_TRUE(json::decodeStrict(kSetup, setup));
  // The fake clock sits 400 days before now in one round and 2 days after it in the other.
  for (const auto made : {-std::chrono::days(400), std::chrono::days(2)}) {
    SCOPED_TRACE(made.count());
    fs::testing::TestTree t{"/var/lib"};
    const std::string root = t / "runtime";
    const time::FakeClock then(time::systemClock().now() + made);
    // The first enrollment is made in-process with the fake clock, so its certificate's validity
    // is set by that clock's time.
    auto old = remoteweb::configure(root, setup, false, true, {.clock = &then, .random = nullptr});
    ASSERT_TRUE(old) << old.error().text();

    Outcome renewed = enroll({"--data-root", root}, kSetup);
    ASSERT_EQ(renewed.code, 0) << renewed.err;
    remoteweb::Report report;
    ASSERT_TRUE(json::decodeStrict(renewed.out, report)) << renewed.out;
    // Renewal must issue a new certificate that still validates against the same setup.
    EXPECT_NE(report.certificateSha256, old->certificateSha256);
    EXPECT_TRUE(remoteweb::Validate(report, setup));
    EXPECT_EQ(fs::testing::slurp(report.certificateFile), report.certificatePem);

    // Once renewed, a repeat enrollment must leave the files untouched and repeat the receipt.
    const auto before = snapshot(root);
    Outcome again = enroll({"--data-root", root}, kSetup);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, renewed.out);
    EXPECT_EQ(snapshot(root), before);
  }
}

}  // namespace
}  // namespace zorv::cli
