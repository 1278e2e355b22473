#include "runtime/manager/software/recovery_executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/stand_in_manager.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
using testing::SignedManager;
using testing::signedManager;
using testing::SoftwareInstallation;

// A canonical lower-case UUID; the same id in braces is refused.
const std::string kRequest = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string kNotRegular = "regular protected recovery executable required";

// A legacy self-test answer of version 0.47.33 serving the given features,
// or a failing run.
std::string selfTestScript(const std::vector<std::string>& projectFeatures, int exitStatus = 0) {
  std::string list;
  // Joins the features as quoted JSON strings: {"a","b"} gives "a","b", and an empty list gives
  // nothing.
  for (const std::string& f : projectFeatures) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  zorv::testing::StandInManager m;
  m.writes.push_back({.text = R"({"application":"Zorv Runtime Manager","features":[],"managerProtocol":1,)"
                              R"("plcContacted":false,"projectFeatures":[)" +
                              list + R"(],"servicesStarted":false,"stateSchema":1,"version":"0.47.33"})"});
  m.exitStatus = exitStatus;
  return zorv::testing::standInManagerScript(m);
}

struct Recovery {
  SoftwareInstallation s;
  SoftwareState state;

  Recovery() {
    s.install(s.bootstrap);
    // The state's current release is the installed bootstrap, so placing its executable makes it
    // the first candidate.
    state.formatVersion = 1;
    state.current = s.bootstrap.record;
  }
  [[nodiscard]] const std::string& path() const { return s.paths.recoveryExecutable; }
  // Defaults to mode 0755, the only mode recoveryHash accepts.
  void place(std::string_view bytes, mode_t mode = 0755) const { writeFile(path(), bytes, mode); }
};

TEST(RecoveryHash, AcceptsOnlyAProtectedRegularExecutable) {
  struct Case {
    std::string name;
    std::function<void(const Recovery&)> place;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", [](const Recovery&) {}, ""},
      {"regular 0755", [](const Recovery& r) { r.place("recovery"); }, ""},
      {"a link",
       [](const Recovery& r) {
         // The path becomes a link to the real file; lstat sees the link, so it is refused
         // although its target is a valid executable.
         r.place("recovery");
         std::filesystem::rename(r.path(), r.path() + ".real");
         std::filesystem::create_symlink(r.path() + ".real", r.path());
       },
       kNotRegular},
      {"0750", [](const Recovery& r) { r.place("recovery", 0750); }, kNotRegular},
      {"0775", [](const Recovery& r) { r.place("recovery", 0775); }, kNotRegular},
      {"empty", [](const Recovery& r) { r.place(""); }, kNotRegular},
      {"134217729 bytes",
       [](const Recovery& r) {
         r.place("recovery");
         // One byte past the 134217728-byte limit.
         std::filesystem::resize_file(r.path(), 134217729);
       },
       kNotRegular},
      {"a directory", [](const Recovery& r) { std::filesystem::create_directory(r.path()); }, kNotRegular},
  };
  for (const Case& c : cases) {
    Recovery r;
    c.place(r);
    auto hash = recoveryHash(r.s.updater, Context::background());
    EXPECT_EQ(errorText(hash), c.error) << c.name;
    if (c.name == "missing") {
      // A missing executable yields the empty digest, not an error.
      EXPECT_EQ(hash.value_or("x"), "") << c.name;
    }
    if (c.name == "regular 0755") {
      EXPECT_EQ(hash.value_or(""), testing::hexSha256("recovery")) << c.name;
    }
  }
}

TEST(RecoveryHash, AFileChangedAroundTheOpenOrTheReadIsRefusedAtOnce) {
  Recovery r;
  r.place("recovery executable bytes");
  // Renamed over the path after lstat, giving a new inode with the same bytes, so the open check
  // refuses.
  auto replaced = recoveryHash(r.s.updater, Context::background(), [&] {
    writeFile(r.path() + ".new", "recovery executable bytes", 0755);
    std::filesystem::rename(r.path() + ".new", r.path());
  });
  EXPECT_EQ(errorText(replaced), "recovery executable changed while opening");

  // Shortened to 3 bytes after lstat, so the bytes read fall short of the examined size.
  auto shortened =
      recoveryHash(r.s.updater, Context::background(), [&] { std::filesystem::resize_file(r.path(), 3); });
  EXPECT_EQ(errorText(shortened), "recovery executable cannot be read completely");

  r.place("recovery");
  // Exactly at the limit, so examination accepts it and the file must actually be read.
  std::filesystem::resize_file(r.path(), 134217728);
  auto [cancelled, cancel] = Context::background().withCancel();
  auto started = std::chrono::steady_clock::now();
  // The cancel function runs as beforeOpen, so the context is cancelled before reading starts; the
  // read must stop promptly rather than hash 128 MiB.
  auto hash = recoveryHash(r.s.updater, cancelled, cancel);
  EXPECT_EQ(errorText(hash), "recovery executable cannot be read completely");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(KnownRecoveryRelease, TheFirstCandidateWithTheDigestIsTheOnlyOneVerified) {
  Recovery r;
  // The bootstrap release has the current executable's bytes but is not
  // installed: verifying it would fail.
  const SignedManager sameBytes = signedManager("0.47.30", r.s.bootstrap.executable);
  r.s.updater.Policy.bootstrap = sameBytes.record;
  r.place(r.s.bootstrap.executable);
  std::string hash;
  auto known = knownRecoveryRelease(r.s.updater, Context::background(), r.state, hash);
  ASSERT_TRUE(known) << known.error().text();
  // current comes first in the candidate order, so it is returned and the bootstrap is never
  // verified.
  EXPECT_EQ(known->value(), r.state.current);
  EXPECT_EQ(hash, r.state.current.sha256);

  // Now the unverifiable release comes first and its verification error is returned instead of
  // falling back to the bootstrap.
  r.state.current = sameBytes.record;
  known = knownRecoveryRelease(r.s.updater, Context::background(), r.state, hash);
  ASSERT_FALSE(known);
  EXPECT_TRUE(known.error().isNotFound()) << known.error().text();

  r.place("bytes of no release");
  known = knownRecoveryRelease(r.s.updater, Context::background(), r.state, hash);
  EXPECT_EQ(errorText(known), "recovery executable is not a known signed/enrolled Manager");
  // The digest is set although the lookup failed.
  EXPECT_EQ(hash, testing::hexSha256("bytes of no release"));

  std::filesystem::remove(r.path());
  known = knownRecoveryRelease(r.s.updater, Context::background(), r.state, hash);
  ASSERT_TRUE(known);
  // No executable: the lookup succeeds with no release and an empty digest.
  EXPECT_FALSE(known->has_value());
  EXPECT_EQ(hash, "");
}

recoveryRefreshState refreshOf(const Recovery& r) {
  // An accepted checkpoint with no before and an empty expected recovery digest, as for a refresh
  // begun with no executable.
  return {.formatVersion = 1,
          .identity = r.s.config.identity,
          .requestId = kRequest,
          .input = {.expectedBinarySha256 = r.state.current.sha256, .expectedRecoverySha256 = ""},
          .candidate = r.state.current,
          .phase = "publishing",
          .updatedAt = "2026-12-14T08:00:00.5Z"};
}

TEST(RecoveryRefresh, LoadRefusesEachFaultInStepOrder) {
  struct Case {
    std::string name;
    std::function<void(recoveryRefreshState&)> change;
    std::string error;
    // Written with 0600 unless a case asks for another mode.
    mode_t mode = 0600;
  };
  const std::string scope = "recovery refresh checkpoint scope/identity mismatch";
  const SignedManager older = signedManager("0.47.31", "older manager");
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, ""},
      {"with its before",
       [&](recoveryRefreshState& j) {
         j.before = older.record;
         j.input.expectedRecoverySha256 = older.record.sha256;
       },
       ""},
      {"readable by the group", [](auto&) {}, "private recovery refresh checkpoint required", 0640},
      {"another project", [](recoveryRefreshState& j) { j.identity.projectId = "other"; }, scope},
      {"an id in braces", [](recoveryRefreshState& j) { j.requestId = "{" + kRequest + "}"; }, scope},
      {"an invalid input", [](recoveryRefreshState& j) { j.input.expectedBinarySha256 = "x"; }, scope},
      {"a candidate of another digest",
       [](recoveryRefreshState& j) { j.input.expectedBinarySha256 = std::string(64, 'e'); }, scope},
      {"a before without its expected digest", [&](recoveryRefreshState& j) { j.before = older.record; },
       scope},
      {"an expected digest without its before",
       [&](recoveryRefreshState& j) { j.input.expectedRecoverySha256 = older.record.sha256; }, scope},
      {"an unknown phase", [](recoveryRefreshState& j) { j.phase = "done"; },
       "unknown recovery refresh phase"},
      {"no timestamp", [](recoveryRefreshState& j) { j.updatedAt = "yesterday"; },
       "recovery refresh timestamp missing"},
      {"an unsigned candidate",
       [](recoveryRefreshState& j) {
         // An unsigned candidate under another name fails the candidate's metadata check.
         j.candidate.envelope.clear();
         j.candidate.name = "0.47.32-ffffffffffffffff";
       },
       "unenrolled Manager bootstrap binary"},
  };
  for (const Case& c : cases) {
    Recovery r;
    recoveryRefreshState j = refreshOf(r);
    c.change(j);
    // Written with the case's mode so that the permission check sees it.
    writeFile(recoveryRefreshPath(r.s.paths.stateRoot), json::encode(j, true), c.mode);
    auto loaded = loadRecoveryRefresh(r.s.updater);
    EXPECT_EQ(errorText(loaded), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(loaded.value(), j) << c.name;
    }
  }
  Recovery none;
  // No checkpoint file gives no refresh rather than an error.
  EXPECT_EQ(loadRecoveryRefresh(none.s.updater).value(), std::nullopt);
}

TEST(RecoveryRefresh, SaveStampsThePhaseAndTheTimeInUtc) {
  Recovery r;
  // The clock carries an offset of +02:00, so the stamp saved must be shifted two hours back and
  // end in Z.
  time::FakeClock clock(time::parseRfc3339("2026-12-14T10:00:00.500000000+02:00").value());
  r.s.updater.clock = &clock;
  recoveryRefreshState j = refreshOf(r);
  ASSERT_TRUE(saveRecoveryRefresh(r.s.updater, j, "complete"));
  EXPECT_EQ(j.phase, "complete");
  EXPECT_EQ(j.updatedAt, "2026-12-14T08:00:00.5Z");
  const std::string path = recoveryRefreshPath(r.s.paths.stateRoot);
  // The saved file is the pretty encoding plus a trailing newline.
  EXPECT_EQ(slurp(path), json::encode(j, true) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file keeps mode 0600, which load requires.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Round-trips through load unchanged.
  EXPECT_EQ(loadRecoveryRefresh(r.s.updater).value(), j);
}

TEST(RecoveryStatus, EachOutcomeKeepsItsDocumentForm) {
  // The fields every failing outcome shares.
  const std::string kScope = R"("matchesCurrent":false,"compatible":false)";
  struct Case {
    std::string name;
    std::function<void(Recovery&)> arrange;
    std::function<std::string(const Recovery&)> golden;
  };
  auto sha = [](const Recovery& r) { return r.state.current.sha256; };
  const std::vector<Case> cases = {
      {"missing", [](Recovery&) {},
       [](const Recovery&) { return R"({"missing":true,"matchesCurrent":false,"compatible":false})"; }},
      {"unknown bytes", [](Recovery& r) { r.place("bytes of no release"); },
       [&](const Recovery&) {
         return R"({"sha256":")" + testing::hexSha256("bytes of no release") + R"(",)" + kScope +
                R"(,"error":"recovery executable is not a known signed/enrolled Manager"})";
       }},
      {"an unreadable journal",
       [](Recovery& r) {
         r.place(r.s.bootstrap.executable);
         // The group-readable checkpoint makes the refresh load fail before the executable is
         // hashed, so no digest appears, only the error.
         writeFile(recoveryRefreshPath(r.s.paths.stateRoot), json::encode(refreshOf(r)), 0640);
       },
       [&](const Recovery&) {
         return "{" + kScope + R"(,"error":"private recovery refresh checkpoint required"})";
       }},
      {"compatible with nothing required", [](Recovery& r) { r.place(r.s.bootstrap.executable); },
       [&](const Recovery& r) {
         // Nothing is required by this state, so the known bootstrap is compatible without a
         // probe.
         return R"({"version":"0.47.32","sha256":")" + sha(r) +
                R"(","matchesCurrent":true,"compatible":true})";
       }},
      {"an unfinished refresh",
       [](Recovery& r) {
         // No executable is placed, so the status is missing, and the "publishing" checkpoint is
         // reported as pending.
         writeFile(recoveryRefreshPath(r.s.paths.stateRoot), json::encode(refreshOf(r)), 0600);
       },
       [&](const Recovery& r) {
         return R"({"missing":true,"matchesCurrent":false,"compatible":false,"pending":{"requestId":")" +
                kRequest + R"(","input":{"expectedBinarySha256":")" + sha(r) +
                R"(","expectedRecoverySha256":""}}})";
       }},
  };
  for (const Case& c : cases) {
    Recovery r;
    c.arrange(r);
    EXPECT_EQ(json::encode(recoveryStatus(r.s.updater, Context::background(), r.state)), c.golden(r))
        << c.name;
  }
}

TEST(RecoveryStatus, TheKnownReleaseIsAskedForTheFeaturesTheStateRequires) {
  struct Case {
    std::string name;
    std::string script;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"served", selfTestScript({"native-protocol-32-v1"}), R"("matchesCurrent":true,"compatible":true})"},
      {"a missing feature", selfTestScript({}), R"("matchesCurrent":true,"compatible":false})"},
      {"a failing probe", selfTestScript({"native-protocol-32-v1"}, 3),
       R"("matchesCurrent":true,"compatible":false,"error":"Manager project compatibility self-test failed"})"},
  };
  for (const Case& c : cases) {
    Recovery r;
    r.s.updater.Config.nativeProtocols = std::vector<json::Int>{32};
    const SignedManager current = signedManager("0.47.33", c.script);
    r.s.install(current);
    r.state.current = current.record;
    r.place(current.executable);
    SoftwareRecoveryStatus status = recoveryStatus(r.s.updater, Context::background(), r.state);
    EXPECT_EQ(json::encode(status),
              R"({"version":"0.47.33","sha256":")" + current.record.sha256 + R"(",)" + c.tail)
        << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
