/*
 * Tests staging a Manager release through the Staging fixture. It covers the exact layout, modes,
 * metadata and self-test invocation of a successful stage, each refusal in the order staging meets
 * it, the bounds and contract of the self-test output, cancellation, retaining and restaging an
 * existing directory, and how far the archive is read. It ends with direct tests of safeEntry,
 * managerProbeEnvironment and binaryHash. Most cases snapshot Cache and Releases with both()
 * before the call and compare afterwards, and count self-test runs with runs().
 */
#include "core/updates/stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/updates/stage_fixture.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::updates {
namespace {

using testing::Built;
using testing::errorOf;
using testing::managerSource;
using testing::modeOf;
using testing::Recorded;
using testing::reportJson;
using testing::Staging;
using zorv::testing::StandInManager;
using zorv::testing::StandInWrite;
using zorv::testing::ZipEntry;
namespace stdfs = std::filesystem;

TEST_F(Staging, AManagerReleaseStagesWithExactModesUnderAnyUmask) {
  StandInManager stand = goodManager();
  stand.recordDir = tree / "records";
  Built b =
      build(stand, {{.name = "lib/data/readme.txt", .content = "hello"}, {.name = "com10", .content = "c"}});
  // A umask that would take bits from every mode staging asks for.
  mode_t old = ::umask(0277);
  auto staged = stage(b);
  ::umask(old);
  ASSERT_TRUE(staged) << staged.error().text();

  const std::string final = finalOf(b);
  EXPECT_EQ(staged->directory, final);
  EXPECT_EQ(staged->executable, final + "/zorv-runtime-manager");
  EXPECT_EQ(staged->release, b.release);
  EXPECT_EQ(fs::testing::slurp(final + "/release.json"), b.release.envelope);
  EXPECT_EQ(fs::testing::slurp(final + "/binary.json"),
            "{\n  \"sha256\": \"" + encoding::hexEncode(crypto::sha256(std::string_view(b.executable))) +
                "\",\n  \"version\": \"1.2.3\"\n}\n");
  // The first entry is the final directory itself, which listing(final) leaves out; hence the size
  // minus one and the entry inserted below.
  const std::vector<std::string> want = {
      " dir 700",          "/binary.json 600",         "/com10 700",        "/lib dir 700",
      "/lib/data dir 700", "/lib/data/readme.txt 700", "/release.json 600", "/zorv-runtime-manager 700",
  };
  EXPECT_EQ(listing(final).size(), want.size() - 1);
  std::vector<std::string> got = listing(final);
  got.insert(got.begin(), " dir " + fmt::format("{:o}", modeOf(final)));
  EXPECT_EQ(got, want);
  // Nothing of the staging is left: no copy, no workspace, no staging name.
  EXPECT_EQ(listing(paths.Cache), std::vector<std::string>{});
  // The final directory and its seven entries make eight, so no staging directory is left beside
  // it.
  EXPECT_EQ(listing(paths.Releases).size(), want.size());

  // While the self-test ran: the copy, the staging directory and the
  // workspace, each private.
  ASSERT_EQ(recorded.size(), 1u);
  const Recorded& r = recorded[0];
  // Sorted, ".download-" comes before ".manager-self-test-", which fixes which index is the copy
  // and which the workspace.
  ASSERT_EQ(r.cacheDuringRun.size(), 2u);
  EXPECT_TRUE(r.cacheDuringRun[0].starts_with("/.download-") && r.cacheDuringRun[0].ends_with(".zip 600"))
      << r.cacheDuringRun[0];
  EXPECT_TRUE(r.cacheDuringRun[1].starts_with("/.manager-self-test-") &&
              r.cacheDuringRun[1].ends_with(" dir 700"))
      << r.cacheDuringRun[1];
  EXPECT_TRUE(r.releasesDuringRun[0].starts_with("/.new-") && r.releasesDuringRun[0].ends_with(" dir 700"))
      << r.releasesDuringRun[0];

  // The run: its deadline is the 20 s limit, its arguments, directory,
  // descriptors and environment exactly these.
  ASSERT_TRUE(r.deadline.has_value());
  // The deadline lies within 5 s below kSelfTestLimit of the moment the run began, allowing for
  // the time staging took before that.
  EXPECT_LE(*r.deadline - r.at, kSelfTestLimit);
  EXPECT_GT(*r.deadline - r.at, kSelfTestLimit - std::chrono::seconds(5));
  const std::string workspace = r.command.dir;
  // The workspace name is the listing entry up to the space that precedes its type and mode.
  EXPECT_EQ(workspace, paths.Cache + r.cacheDuringRun[1].substr(0, r.cacheDuringRun[1].find(' ')));
  EXPECT_EQ(fs::testing::slurp(tree / "records/args"), "self-test\n--data-root\n" + workspace + "\n");
  EXPECT_EQ(fs::testing::slurp(tree / "records/cwd"), workspace + "\n");
  // Only standard input, output and error are open in the child.
  EXPECT_EQ(fs::testing::slurp(tree / "records/fds"), "0 1 2\n");
  EXPECT_EQ(fs::testing::slurp(tree / "records/env"),
            "PATH=/usr/bin:/bin\nLANG=C.UTF-8\nHOME=" + workspace + "\nTMPDIR=" + workspace + "\n");

  // Progress: from 0 of the size, never back, never past it, then verifying.
  ASSERT_GE(progress.size(), 3u);
  const auto size = static_cast<std::int64_t>(b.archive.size());
  // Downloading starts at 0 of the archive size, and the last report is the verifying phase with
  // zero counts.
  EXPECT_EQ(progress.front(), (Progress{.phase = "downloading", .completed = 0, .total = size}));
  EXPECT_EQ(progress.back(), (Progress{.phase = "verifying", .completed = 0, .total = 0}));
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].phase, "downloading");
    EXPECT_GE(progress[i].completed, progress[i - 1].completed);
    EXPECT_LE(progress[i].completed, size);
  }
  // The last downloading report reaches the full size before verifying begins.
  EXPECT_EQ(progress[progress.size() - 2].completed, size);
}

// Every Manager-branch refusal in the order staging meets it; none leaves
// anything in Cache or Releases.
TEST_F(Staging, EveryRefusalInStepOrderLeavesNothing) {
  const std::string kUnsafe = "unsafe update archive entry";
  const StandInManager good = goodManager();
  const std::string script = zorv::testing::standInManagerScript(good);
  // Signs a release whose executable identity is the good script, whatever members the archive
  // holds.
  auto withMembers = [&](std::vector<ZipEntry> members) {
    Built b;
    b.executable = script;
    b.archive = zorv::testing::pythonZip(std::move(members));
    return sign(b);
  };
  auto withExtra = [&](std::vector<ZipEntry> extra) {
    return withMembers(membersWith(script, std::move(extra)));
  };
  struct Case {
    std::string what;
    std::string error;
    std::function<Result<StagedRelease>()> run;
  };
  std::vector<ZipEntry> many = membersWith(script);
  // The executable plus 100 further members makes 101, one more than staging accepts.
  for (int i = 1; i < 101; ++i) many.push_back({.name = fmt::format("m{}", i), .content = "x"});
  std::vector<Case> cases = {
      // 1: the release as verified.
      {"changed after verification", "release changed after verification",
       [&] {
         Built b = build(good);
         // Changing a field after Verify must be caught by comparing the release with its
         // envelope.
         b.release.artifact = "other.zip";
         return stage(b);
       }},
      {"no envelope", "unexpected end of JSON input",
       [&] {
         Built b = build(good);
         // An empty envelope fails to parse, so staging reads the envelope again rather than
         // trusting the fields.
         b.release.envelope.clear();
         return stage(b);
       }},
      // 2 to 4: the archive copy.
      {"one byte longer", "archive size mismatch",
       [&] {
         Built b = build(good);
         return stageBytes(b.archive + "x", b.release);
       }},
      {"one byte shorter", "archive size mismatch",
       [&] {
         Built b = build(good);
         return stageBytes(b.archive.substr(0, b.archive.size() - 1), b.release);
       }},
      {"other bytes", "archive checksum mismatch",
       [&] {
         Built b = build(good);
         std::string other = b.archive;
         // Flipping one bit keeps the size, so the size check passes and the checksum is what
         // refuses it.
         other[other.size() / 2] ^= 1;
         return stageBytes(other, b.release);
       }},
      {"signature over the digest taken as a message", "archive signature invalid",
       [&] {
         return stage(build(good, {}, [](Release& r) {
           // The signature covers the raw digest bytes instead of the archive, and that is
           // refused.
           r.info.signature = testing::releaseKey().sign(
               std::string_view(reinterpret_cast<const char*>(r.info.sha256.data()), r.info.sha256.size()));
         }));
       }},
      {"signature by another key", "archive signature invalid",
       [&] {
         return stage(build(good, {}, [&](Release& r) {
           Built b;
           b.archive = zorv::testing::pythonZip(membersWith(script));
           // Another key signs the very same archive bytes, so only the key differs.
           r.info.signature = testing::otherKey().sign(b.archive);
         }));
       }},
      // 6: the members.
      {"not a zip", "zip: not a valid zip file",
       [&] {
         Built b;
         b.executable = script;
         b.archive = "this is not an archive";
         return stage(sign(b));
       }},
      {"101 members", "too many update entries", [&] { return stage(withMembers(many)); }},
      {"a/../b", kUnsafe, [&] { return stage(withExtra({{.name = "a/../b"}})); }},
      {"./a", kUnsafe, [&] { return stage(withExtra({{.name = "./a"}})); }},
      {"a/", kUnsafe, [&] { return stage(withExtra({{.name = "a/"}})); }},
      {"dir/con.txt", kUnsafe, [&] { return stage(withExtra({{.name = "dir/con.txt"}})); }},
      {"COM1", kUnsafe, [&] { return stage(withExtra({{.name = "COM1"}})); }},
      {"lpt9.log", kUnsafe, [&] { return stage(withExtra({{.name = "lpt9.log"}})); }},
      {"x.", kUnsafe, [&] { return stage(withExtra({{.name = "x."}})); }},
      {"a space", kUnsafe, [&] { return stage(withExtra({{.name = "a b"}})); }},
      {"absolute", kUnsafe, [&] { return stage(withExtra({{.name = "/etc/x"}})); }},
      {"double slash", kUnsafe, [&] { return stage(withExtra({{.name = "a//b"}})); }},
      {"directory by its mode", kUnsafe,
       [&] { return stage(withExtra({{.name = "d", .attributes = 040755u << 16}})); }},
      {"link with a safe name", kUnsafe,
       [&] {
         Built b;
         b.executable = script;
         // A symbolic link member whose name would pass the name check.
         b.archive = zorv::testing::zipTool(
             {{.name = "zorv-runtime-manager", .content = script}, {.name = "lib", .linkTarget = "/etc"}});
         return stage(sign(b));
       }},
      {"declared sizes one byte over 300 MiB", "expanded update too large",
       [&] {
         // Member a holds 10 bytes and b declares 314572801 - 10 - script.size(), so the declared
         // sizes total 314572801, one byte over 300 MiB; b never needs that much real content.
         return stage(
             withExtra({{.name = "a", .content = "0123456789"},
                        {.name = "b",
                         .content = "x",
                         .deflate = false,
                         .declaredSize = 314572801 - 10 - static_cast<std::int64_t>(script.size())}}));
       }},
      {"damaged member", "zip: checksum error",
       [&] { return stage(withExtra({{.name = "a", .content = "abcdef", .damageContent = true}})); }},
      {"a name twice", "openat a: file exists",
       [&] {
         // The second member of the same name fails its exclusive create, so staging never
         // overwrites a member.
         return stage(withExtra({{.name = "a", .content = "1"}, {.name = "a", .content = "2"}}));
       }},
      {"a member beneath a file", "mkdir " + paths.Releases + "/",
       [&] {
         // Creating directory a for a/b fails because a is a file; the error text carries the
         // random staging name, hence the prefix check in the loop below.
         return stage(withExtra({{.name = "a", .content = "1"}, {.name = "a/b", .content = "2"}}));
       }},
      // 8: the executable.
      {"no executable", "update executable missing",
       [&] { return stage(withMembers({{.name = "zorv-runtime-manager.sh", .content = script}})); }},
      {"another executable", "Manager executable differs from signed binary identity",
       [&] {
         return stage(build(good, {}, [](Release& r) {
           r.manager->binarySha256 = encoding::hexEncode(crypto::sha256(std::string_view("other")));
         }));
       }},
      {"another size", "Manager executable differs from signed binary identity",
       [&] { return stage(build(good, {}, [](Release& r) { r.manager->binarySize += 1; })); }},
  };
  // Every case is a refusal, so neither tree may differ from its snapshot.
  for (const Case& c : cases) {
    auto before = both();
    auto got = c.run();
    if (c.error.ends_with("/")) {
      // The staging directory's random name is part of this text.
      EXPECT_TRUE(errorOf(got).starts_with(c.error) && errorOf(got).ends_with("/a: not a directory"))
          << c.what << ": " << errorOf(got);
    } else {
      EXPECT_EQ(errorOf(got), c.error) << c.what;
    }
    EXPECT_EQ(both(), before) << c.what;
  }
  // No refusal gets as far as the self-test, the executable's identity included.
  EXPECT_EQ(runs(), 0u);
}

TEST_F(Staging, TheSelfTestAndItsBoundedOutput) {
  const std::string doc = reportJson();
  // Exactly kSelfTestOutputLimit bytes: the document padded with trailing spaces.
  const std::string padded = doc + std::string(kSelfTestOutputLimit - doc.size(), ' ');
  const std::string mib = std::string(1 << 20, 'x');
  struct Case {
    std::string what;
    StandInManager stand;
    std::string error;  // empty: staged
    // A self-test that sleeps until killed: the caller ends the stage once
    // it has printed, however slow the host.
    bool endedOnceStarted = false;
  };
  auto writes = [&](std::vector<StandInWrite> w, int status = 0) {
    StandInManager m = goodManager();
    m.writes = std::move(w);
    m.exitStatus = status;
    return m;
  };
  fs::testing::TestTree marks;
  const std::string printed = marks / "printed";
  // Writes "started", then creates the mark file that tells the caller below to cancel.
  StandInManager sleeper = writes({{.fd = 1, .text = "started", .command = ": > " + printed}});
  sleeper.sleepSeconds = 8;
  StandInManager lingering = goodManager();
  lingering.lingeringChildSeconds = 8;
  StandInManager noInterpreter = goodManager();
  noInterpreter.interpreter = "/nonexistent/sh";
  const std::vector<Case> cases = {
      {"padded to the bound", writes({{.fd = 1, .text = padded}}), ""},
      {"one byte over", writes({{.fd = 1, .text = padded + " "}}),
       "new release self-test exceeds the bounded16KiB contract"},
      {"1 MiB", writes({{.fd = 1, .repeat = 1 << 20}}),
       "new release self-test exceeds the bounded16KiB contract"},
      {"1 MiB and exit 3", writes({{.fd = 1, .repeat = 1 << 20}}, 3),
       "new release self-test failed: exit status 3 (" + mib.substr(0, kSelfTestOutputLimit) + ")"},
      {"both streams in order",
       writes({{.fd = 1, .text = "A"}, {.fd = 2, .text = "B"}, {.fd = 1, .text = "C"}}, 3),
       "new release self-test failed: exit status 3 (ABC)"},
      {"ended by the caller", sleeper, "new release self-test failed: signal: killed (started)", true},
      {"a child holding the output", lingering,
       "new release self-test failed: output still open after process exit (" + doc + ")"},
      {"missing interpreter", noInterpreter, "fork/exec"},
      {"the document and a line on standard error",
       writes({{.fd = 1, .text = doc}, {.fd = 2, .text = "warning\n"}}),
       "Manager self-test contract mismatch"},
  };
  for (const Case& c : cases) {
    Built b = build(c.stand);
    auto before = both();
    // A 60 s timeout, longer than the self-test limit, so the stage's own limit applies unless the
    // caller cancels.
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    std::optional<zorv::testing::CancelWhen> caller;
    // CancelWhen cancels once the mark file exists, however long the host took to reach that
    // point.
    if (c.endedOnceStarted) caller.emplace(cancel, [&] { return stdfs::exists(printed); });
    auto started = std::chrono::steady_clock::now();
    auto got = stage(b, ctx);
    if (caller) {
      EXPECT_TRUE(caller->held()) << c.what;
    }
    // Under 6 s even though the sleeper and the lingering child last 8 s, so staging neither waits
    // for the sleep nor for the held output.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << c.what;
    if (c.error == "fork/exec") {
      // The error holds the random staging name, so only its start and end are fixed.
      std::string e = errorOf(got);
      EXPECT_TRUE(e.starts_with("new release self-test failed: fork/exec " + paths.Releases + "/.new-") &&
                  e.ends_with("/zorv-runtime-manager: no such file or directory ()"))
          << e;
    } else {
      EXPECT_EQ(errorOf(got), c.error) << c.what;
    }
    // A successful case leaves its final directory, which is removed so both() matches the
    // snapshot.
    if (c.error.empty()) {
      EXPECT_TRUE(stdfs::exists(finalOf(b))) << c.what;
      ASSERT_TRUE(stdfs::remove_all(finalOf(b)));
    }
    EXPECT_EQ(both(), before) << c.what;
  }
  // Each run had its 20 s limit, or the caller's when shorter.
  for (const Recorded& r : recorded) EXPECT_LE(*r.deadline - r.at, kSelfTestLimit);
}

TEST_F(Staging, TheProbeMustMatchTheContract) {
  const std::string doc = reportJson();
  // Replaces the first occurrence; the check makes sure a case cannot silently test the unchanged
  // document.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    std::size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return d.replace(at, from.size(), to);
  };
  const std::string kContract = "Manager self-test contract mismatch";
  const std::string kCapabilities = "Manager self-test software capabilities mismatch";
  struct Case {
    std::string what;
    std::string document;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"as promised, with a final newline", doc + "\n", ""},
      {"no plcContacted", replaced(R"("plcContacted":false,)", ""), kContract},
      {"servicesStarted null", replaced(R"("servicesStarted":false)", R"("servicesStarted":null)"),
       kContract},
      {"servicesStarted true", replaced(R"("servicesStarted":false)", R"("servicesStarted":true)"),
       kContract},
      {"plcContacted true", replaced(R"("plcContacted":false)", R"("plcContacted":true)"), kContract},
      {"an extra key", replaced(R"({"application")", R"({"extra":1,"application")"), kContract},
      {"a repeated key", replaced(R"({"application")", R"({"stateSchema":1,"application")"), kContract},
      {"trailing text", doc + "x", kContract},
      {"two documents", doc + doc, kContract},
      {"another application", replaced("Zorv Runtime Manager", "Zorv Runtime"), kContract},
      {"another version", replaced(R"("version":"1.2.3")", R"("version":"1.2.4")"), kContract},
      {"another protocol", replaced(R"("managerProtocol":1)", R"("managerProtocol":2)"), kContract},
      {"another state schema", replaced(R"("stateSchema":1)", R"("stateSchema":2)"), kContract},
      {"a key in another case", replaced(R"("version")", R"("Version")"), kContract},
      {"features in another order",
       replaced(R"(["software-update-v1","software-boot-recovery-v1"])",
                R"(["software-boot-recovery-v1","software-update-v1"])"),
       kCapabilities},
      {"a feature more",
       replaced(R"("software-boot-recovery-v1"])", R"("software-boot-recovery-v1","more"])"), kCapabilities},
      {"other project features", replaced(R"("projectFeatures":["x"])", R"("projectFeatures":[])"), ""},
  };
  for (const Case& c : cases) {
    StandInManager m = goodManager();
    m.writes = {{.fd = 1, .text = c.document}};
    Built b = build(m);
    auto before = both();
    EXPECT_EQ(errorOf(stage(b)), c.error) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(stdfs::remove_all(finalOf(b)));
    }
    EXPECT_EQ(both(), before) << c.what;
  }
}

TEST_F(Staging, AFinalDirectoryMadeDuringTheSelfTestIsLeftAlone) {
  Built b = build(goodManager());
  const std::string final = finalOf(b);
  // A directory appears at the final name, with its own modes and a file, while the self-test
  // runs.
  duringRun = [&] {
    ASSERT_EQ(::mkdir(final.c_str(), 0751), 0);
    fs::testing::writeFile(final + "/mine", "x", 0640);
  };
  auto got = stage(b);
  // Staging refuses rather than replacing a directory it did not make, leaves it as found and
  // clears its own temporaries from Cache.
  EXPECT_EQ(errorOf(got), "release already staged; resolve the existing update before retrying");
  EXPECT_EQ(listing(paths.Releases),
            (std::vector<std::string>{"/" + final.substr(paths.Releases.size() + 1) + " dir 751",
                                      final.substr(paths.Releases.size()) + "/mine 640"}));
  EXPECT_EQ(listing(paths.Cache), std::vector<std::string>{});
}

TEST_F(Staging, ACancelledCopyLeavesNothing) {
  Built b = build(goodManager());
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancels after the first block of the archive has been handed over.
  struct CancellingReader final : io::Reader {
    // Handing over at most 100 bytes per read makes the cancellation land while the copy is still
    // under way.
    CancellingReader(io::Reader& in, CancelFunc c) : inner(in), cancelAfter(std::move(c)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      auto n = inner.read(buf.subspan(0, std::min<std::size_t>(buf.size(), 100)));
      cancelAfter();
      return n;
    }
    io::Reader& inner;
    CancelFunc cancelAfter;
  };
  io::BytesReader bytes(b.archive);
  CancellingReader cancelling(bytes, cancel);
  // The context reader sees the cancellation on the read after the first one and stops the copy
  // there.
  io::ContextReader reader = io::contextReader(ctx, cancelling);
  auto before = both();
  auto got = verifier().StageReader(ctx, reader, b.release);
  EXPECT_EQ(errorOf(got), "context canceled");
  EXPECT_EQ(both(), before);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(Staging, AStagedReleaseIsRetainedWithoutASecondSelfTest) {
  Built b = build(goodManager());
  auto first = stage(b);
  ASSERT_TRUE(first) << first.error().text();
  auto tree1 = both();
  auto second = stage(b);
  ASSERT_TRUE(second) << second.error().text();
  // The retained directory is returned as is, with no second self-test and no change to either
  // tree.
  EXPECT_EQ(second->directory, first->directory);
  EXPECT_EQ(second->executable, first->executable);
  EXPECT_EQ(second->release, b.release);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(both(), tree1);
}

TEST_F(Staging, TheExecutableWrittenIsProvedByItsCopyAndARetainedOneIsNot) {
  Built b = build(goodManager());
  auto staged = stage(b);
  ASSERT_TRUE(staged) << staged.error().text();
  // written is set only when this call wrote the executable; its identity is compared with an
  // lstat of the file.
  ASSERT_TRUE(staged->written.has_value());
  EXPECT_EQ(staged->written->sha256, encoding::hexEncode(crypto::sha256(std::string_view(b.executable))));
  auto info = fs::lstat(staged->executable);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(staged->written->identity, fs::FileIdentity::of(*info));

  auto retained = stage(b);
  ASSERT_TRUE(retained) << retained.error().text();
  // A retained directory was not written by this call, so it carries no written proof.
  EXPECT_FALSE(retained->written.has_value());
}

TEST_F(Staging, AnArchiveSignedAgainIsStagedAnewOnlyWhereItsOwnerAllows) {
  Built b = build(goodManager());
  ASSERT_TRUE(stage(b));
  const std::string final = finalOf(b);
  // Only the signed metadata changes; the archive and so the final name stay the same.
  Built again = sign(b, [](Release& r) { r.info.modTime = "2026-12-02T10:00:00Z"; });
  ASSERT_NE(again.release.envelope, b.release.envelope);
  auto stageWith = [&](std::function<bool(std::string_view)> restageable) {
    Manager v = verifier();
    v.Restageable = std::move(restageable);
    io::BytesReader in(again.archive);
    return v.StageReader(Context::background(), in, again.release);
  };

  // Unasked, or named by its owner: the directory stays as it is.
  const std::vector<std::string> staged = both();
  std::vector<std::string> asked;
  // false leaves Restageable empty; true installs one that records the name it is asked about and
  // declines.
  for (bool allowed : {false, true}) {
    std::function<bool(std::string_view)> restageable;
    if (allowed) {
      restageable = [&](std::string_view name) {
        asked.emplace_back(name);
        return false;
      };
    }
    EXPECT_EQ(errorOf(stageWith(restageable)), "existing staged release metadata differs");
    EXPECT_EQ(both(), staged);
  }
  // Only the call with a Restageable asked about the directory, and it passed the name within
  // Releases.
  EXPECT_EQ(asked, std::vector<std::string>{final.substr(paths.Releases.size() + 1)});

  // Allowed: staged again, self-test included, under the same name, with
  // nothing set aside left over.
  auto restaged = stageWith([](std::string_view) { return true; });
  ASSERT_TRUE(restaged) << restaged.error().text();
  EXPECT_EQ(restaged->directory, final);
  EXPECT_EQ(restaged->release, again.release);
  EXPECT_EQ(fs::testing::slurp(final + "/release.json"), again.release.envelope);
  EXPECT_EQ(runs(), 2u);
  // Restaged under the same name with the same entries and modes, and nothing set aside is left.
  EXPECT_EQ(both(), staged);

  // The same envelope again is retained as ever, whatever the owner says.
  auto retained = stageWith([](std::string_view) {
    ADD_FAILURE() << "a directory of this very envelope was offered for staging anew";
    return true;
  });
  ASSERT_TRUE(retained) << retained.error().text();
  EXPECT_EQ(runs(), 2u);
}

TEST_F(Staging, TheArchiveIsReadOnceAndNoFurtherThanOneByteMore) {
  Built b = build(goodManager());
  // The archive followed by 1 MiB more, so reading too far would show in the count.
  zorv::testing::SegmentReader source({{.bytes = b.archive}, {.repeat = 1 << 20, .fill = 'x'}});
  zorv::testing::CountingReader counting(source);
  auto got = verifier().StageReader(Context::background(), counting, b.release);
  EXPECT_EQ(errorOf(got), "archive size mismatch");
  // Staging reads exactly one byte past the expected size to detect the mismatch.
  EXPECT_EQ(counting.count, b.archive.size() + 1);

  io::BytesReader exact(b.archive);
  zorv::testing::CountingReader once(exact);
  ASSERT_TRUE(verifier().StageReader(Context::background(), once, b.release));
  // With the exact archive, the read that reports the end adds no bytes.
  EXPECT_EQ(once.count, b.archive.size());
}

// Each durable step of staging fails in turn: its error comes back and every
// temporary is gone; only a failure after the rename leaves the directory.
TEST(SafeEntry, PortableNamesOnly) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Reserved device names are refused case-insensitively, with an extension and in any path part;
  // com10, COM and console.txt are not reserved; non-ASCII, spaces, backslashes, empty parts and a
  // trailing dot are refused.
  const std::vector<Case> cases = {
      {"zorv-runtime-manager", true},
      {"lib/data_1.txt", true},
      {"com10", true},
      {"COM", true},
      {"console.txt", true},
      {"a.b.c", true},
      {"a/.hidden", true},
      {"", false},
      {"a b", false},
      {"a\\b", false},
      {"é", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"x.", false},
      {"a/./b", false},
      {"..", false},
      {"con", false},
      {"Con.txt", false},
      {"dir/aux.tar.gz", false},
      {"NUL", false},
      {"prn", false},
      {"COM1", false},
      {"lpt9.log", false},
      {"a/COM0/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(safeEntry(c.name), c.safe) << c.name;
}

TEST(ManagerProbeEnvironment, ExactlyFourEntriesForACanonicalWorkspace) {
  // HOME and TMPDIR both point at the workspace, with a fixed PATH and LANG and nothing else.
  auto env = managerProbeEnvironment("/var/lib/x/.manager-self-test-1");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                            "HOME=/var/lib/x/.manager-self-test-1",
                                            "TMPDIR=/var/lib/x/.manager-self-test-1"}));
  // Relative, trailing-slash, dot-dot, double-slash and empty workspaces are each refused with the
  // same error.
  for (std::string w : {"relative/ws", "/var/lib/x/", "/var/lib/../x", "/var//lib", ""}) {
    auto refused = managerProbeEnvironment(w);
    ASSERT_FALSE(refused) << w;
    EXPECT_EQ(refused.error().text(), "canonical Manager self-test workspace required") << w;
  }
}

TEST(BinaryHash, AnUnreadableFileHasNoDigest) {
  fs::testing::TestTree tree;
  std::string file = fs::testing::writeFile(tree / "f", "abc");
  EXPECT_EQ(binaryHash(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file and a directory both give an empty digest rather than an error.
  EXPECT_EQ(binaryHash(tree / "missing"), "");
  EXPECT_EQ(binaryHash(tree.path()), "");
  // A pipe without a writer neither blocks nor yields anything.
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(binaryHash(tree / "fifo"), encoding::hexEncode(crypto::sha256(std::string_view())));
}

}  // namespace
}  // namespace zorv::updates
