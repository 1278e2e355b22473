/*
 * Tests that staging a signed Connector or Studio bundle puts it in its final release directory
 * with the expected files, modes and identity files, and runs the launcher's self-test once. When
 * staging refuses a bundle, the two state trees must be left as they were. BundleStaging builds
 * each archive and release. BundleRefusals adds a two-pass driver: the first pass only gathers
 * every row's zip entries so they can be made ahead, and the second stages each row, comparing its
 * error and the trees before and after. Other tests cover a Connector release without a contract,
 * staging a retained bundle again, and recovery from a crash at each durable step.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/updates/stage.hpp"

#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "core/updates/bundle_stage_fixture.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::updates {
namespace {

using testing::Built;
using testing::BundleBuilt;
using testing::BundleStaging;
using testing::envelopeOf;
using testing::errorOf;
using testing::sha;
using zorv::testing::Bundle;
using zorv::testing::StandInManager;
using zorv::testing::StandInWrite;
using zorv::testing::ZipEntry;
namespace stdfs = std::filesystem;

// Keeps only pieces that end in a newline, so a trailing piece without one is dropped: "a\nb"
// gives {"a"}, while "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Every file beneath dir with its content and mode, relative to dir.
std::vector<std::string> contentOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    // Cutting dir.size() + 1 characters strips dir and the slash after it, so dir must be passed
    // without a trailing slash.
    std::string rel = e.path().string().substr(dir.size() + 1);
    // The mode is printed in octal, giving lines such as "CompilerHost 700" for a directory (no
    // digest) or "name 600 <sha256>" for a file.
    out.push_back(rel + " " + fmt::format("{:o}", testing::modeOf(e.path())) +
                  (e.is_directory() ? "" : " " + sha(fs::testing::slurp(e.path()))));
  }
  // Sorting makes the listing independent of the order the directory iterator happens to visit
  // entries.
  std::sort(out.begin(), out.end());
  return out;
}

// The listing contentOf should give for a staged Application directory: release-inventory.json at
// 600, each bundle file at 700 if it is listed in executables and 600 otherwise, and each ancestor
// directory of a file at 700.
std::vector<std::string> expectedContent(const Bundle& b) {
  std::vector<std::string> out = {"release-inventory.json 600 " + sha(b.inventory())};
  std::set<std::string> dirs;
  for (const auto& [name, content] : b.files) {
    out.push_back(name + (b.executables.contains(name) ? " 700 " : " 600 ") + sha(content));
    // Walks up the parents, so "CompilerHost/bin/node" adds "CompilerHost/bin" and then
    // "CompilerHost". A top-level file has an empty parent and adds nothing, and the set keeps a
    // directory shared by several files only once.
    for (std::string d = stdfs::path(name).parent_path(); !d.empty(); d = stdfs::path(d).parent_path())
      dirs.insert(d);
  }
  for (const std::string& d : dirs) out.push_back(d + " 700");
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BundleStaging, EachComponentStagesOnEachPlatform) {
  for (std::string component : {"connector", "studio"}) {
    for (std::string platform : {"linux-amd64", "windows-amd64"}) {
      SCOPED_TRACE(component + " " + platform);
      // Cleared so the single-run check below counts only this combination's staging.
      recorded.clear();
      BundleBuilt b = buildBundle(bundleFor(component, platform));
      const std::string final = finalOf(b.built);
      // Takes whatever follows the final name's last '-', so a final ending
      // "1.2.3-0123456789abcdef" gives "0123456789abcdef". That suffix names the self-test path
      // staging must clear.
      const std::string hex16 = final.substr(final.rfind('-') + 1);
      // A leftover self-test path: a directory, or a link whose target stays.
      const std::string leftover = paths.Cache + "/update-self-test-" + hex16;
      const std::string target = tree / ("target-" + component + platform);
      ASSERT_TRUE(stdfs::create_directories(target + "/keep"));
      // On linux the leftover is a real directory with contents. On windows it is a symlink to
      // target, so clearing it must drop the link without emptying target/keep, which is checked
      // further down.
      if (platform == "linux-amd64") {
        ASSERT_TRUE(stdfs::create_directories(leftover + "/inner"));
      } else {
        stdfs::create_directory_symlink(target, leftover);
      }

      auto staged = stageBundle(b);
      ASSERT_TRUE(staged) << staged.error().text();
      const std::string exeName = b.bundle.executable();
      EXPECT_EQ(staged->directory, final);
      EXPECT_EQ(staged->executable, final + "/Application/" + exeName);
      // The Application tree must match the bundle exactly, including every file and directory
      // mode.
      EXPECT_EQ(contentOf(final + "/Application"), expectedContent(b.bundle));
      EXPECT_EQ(fs::testing::slurp(final + "/release.json"), b.built.release.envelope);
      // Only a Connector's binary.json carries a hostSha256 line; for Studio this piece is empty.
      std::string host = component == "connector"
                             ? ",\n  \"hostSha256\": \"" + b.built.release.connector->hostSha256 + "\""
                             : "";
      std::string inventory = component == "connector" ? b.built.release.connector->inventorySha256
                                                       : b.built.release.studio->inventorySha256;
      // binary.json is compared byte for byte, including its two-space indentation and trailing
      // newline.
      EXPECT_EQ(fs::testing::slurp(final + "/binary.json"), "{\n  \"sha256\": \"" + sha(b.built.executable) +
                                                                "\",\n  \"version\": \"1.2.3\",\n"
                                                                "  \"executable\": \"Application/" +
                                                                exeName + "\",\n  \"inventorySha256\": \"" +
                                                                inventory + "\"" + host + "\n}\n");
      EXPECT_EQ(testing::modeOf(final + "/release.json"), 0600u);
      EXPECT_EQ(testing::modeOf(final + "/binary.json"), 0600u);

      // The stand-in ran with exactly its arguments and this process's
      // environment, in its working directory, and no workspace was made.
      std::vector<std::string> args = component == "connector"
                                          ? std::vector<std::string>{"check-installation"}
                                          : std::vector<std::string>{"--self-test", "--quiet"};
      EXPECT_EQ(lines(fs::testing::slurp(tree / "records/args")), args);
      EXPECT_EQ(lines(fs::testing::slurp(tree / "records/env")), process::ownEnvironment());
      EXPECT_EQ(lines(fs::testing::slurp(tree / "records/cwd")), std::vector<std::string>{*fs::getcwd()});
      ASSERT_EQ(recorded.size(), 1u);
      // While the self-test ran, the cache may hold only the downloaded archive and the self-test
      // path.
      for (const std::string& entry : recorded[0].cacheDuringRun)
        EXPECT_TRUE(entry.starts_with("/.download-") || entry.starts_with("/update-self-test-")) << entry;

      // symlink_status checks the leftover path itself, so a link left behind whose target still
      // exists would fail here.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(leftover)));
      EXPECT_TRUE(stdfs::exists(target + "/keep"));
      // After a successful staging the cache is empty: the download and the self-test path are
      // both gone.
      EXPECT_EQ(listing(paths.Cache), std::vector<std::string>{});
      // Removing the staged release keeps the next combination from finding a release already in
      // Releases.
      ASSERT_TRUE(stdfs::remove_all(final));
    }
  }
}

// One refusal row: a label for the trace, the exact error text expected, and the call that stages
// the row.
struct Refusal {
  std::string what;
  std::string error;
  std::function<Result<StagedRelease>()> run;
};

class BundleRefusals : public BundleStaging {
 protected:
  void expectRefusals(const std::vector<Refusal>& cases) {
    // A first pass only gathers the rows' archives, made then in one
    // python3 run.
    std::vector<std::vector<ZipEntry>> ahead;
    collecting = &ahead;
    // While collecting is set, each row's run only records its zip entries and returns an error,
    // so nothing is staged in this pass.
    for (const Refusal& c : cases) (void)c.run();
    collecting = nullptr;
    zorv::testing::pythonZipAhead(ahead);
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.what);
      // The state trees are snapshotted before each row so a refusal can be shown to leave them
      // untouched.
      auto before = both();
      auto got = c.run();
      EXPECT_EQ(errorOf(got), c.error);
      EXPECT_EQ(both(), before);
    }
  }

  // Builds a linux-amd64 bundle of the component and applies edit. On the gathering pass it
  // records the zip entries; otherwise it zips, signs and stages the bundle.
  Result<StagedRelease> with(const std::string& component, std::function<void(Bundle&)> edit,
                             std::function<void(Release&)> mutate = {},
                             std::function<void(std::vector<ZipEntry>&)> entries = {}) {
    Bundle b = bundleFor(component, "linux-amd64");
    if (edit) edit(b);
    // mutate is not applied here because it changes only the Release, never the zip members, so
    // gathering needs only edit and entries.
    if (collecting) {
      auto members = b.zipEntries();
      if (entries) entries(members);
      collecting->push_back(std::move(members));
      return fail("only gathering archives");
    }
    return stageBundle(buildBundle(std::move(b), std::move(mutate), std::move(entries)));
  }

  // Non-null only during expectRefusals' first pass.
  std::vector<std::vector<ZipEntry>>* collecting = nullptr;

  // A Connector whose self-test does what `stand` says.
  Result<StagedRelease> connectorRunning(std::function<std::vector<StandInWrite>(const Bundle&)> writes,
                                         int exitStatus = 0) {
    return with("connector", [&](Bundle& b) {
      StandInManager m = standIn(writes(b));
      m.exitStatus = exitStatus;
      b.files[b.executable()] = zorv::testing::standInManagerScript(m);
    });
  }
};

// A well-formed 64-character hex digest that differs from the bundle's real digests, used to make
// a signed field disagree.
const std::string kOther(64, 'c');

TEST_F(BundleRefusals, ConnectorInStepOrder) {
  // Builds a probe writer whose output has the first occurrence of from replaced by to, looked for
  // in both the text and the afterOwnDirectory piece.
  auto probeReplacing = [](std::string from, std::string to) {
    return [from, to](const Bundle& b) {
      StandInWrite w = probe(b);
      // afterOwnDirectory can be dereferenced here because probe always sets it.
      for (std::string* s : {&w.text, &*w.afterOwnDirectory}) {
        if (auto at = s->find(from); at != std::string::npos) s->replace(at, from.size(), to);
      }
      return std::vector<StandInWrite>{w};
    };
  };
  const std::string mismatch = "Connector installed application/Host probe mismatch";
  // The Host digest of an unedited Connector bundle, which is the value probe writes and which the
  // "another sha256" row replaces.
  const std::string hostShaOf = hostSha(bundleFor("connector", "linux-amd64"));
  const std::vector<Refusal> cases = {
      {"invalid contract", "unsupported Connector application/Host bundle contract",
       [&] { return with("connector", nullptr, [](Release& r) { r.connector->binarySize = 0; }); }},
      {"three members", "bounded complete installer archive required",
       [&] { return with("connector", nullptr, {}, [](auto& e) { e.resize(3); }); }},
      {"an unsafe member", "unsafe installer archive member",
       [&] {
         // "a:b" is a member name staging must refuse as unsafe.
         return with("connector", nullptr, {}, [](auto& e) { e.push_back({.name = "a:b", .content = "x"}); });
       }},
      {"inventory digest off", "Connector bundle inventory differs from signed identity",
       [&] { return with("connector", nullptr, [](Release& r) { r.connector->inventorySha256 = kOther; }); }},
      {"hostSha256 off", "Connector compiler Host differs from signed identity",
       [&] { return with("connector", nullptr, [](Release& r) { r.connector->hostSha256 = kOther; }); }},
      {"CheckConnector's error", "installed compiler Host identity mismatch",
       [&] {
         // Rewrites the Host descriptor for another platform, then renders connector-install.json
         // again from the edited bundle.
         return with("connector", [](Bundle& b) {
           auto h = b.hostDescriptor();
           h.platform = "linux-arm64";
           b.files["CompilerHost/compiler-host.json"] = render(h);
           b.files["connector-install.json"] = render(b.connectorDescriptor());
         });
       }},
      {"executable size off", "Connector executable differs from signed bundle identity",
       [&] { return with("connector", nullptr, [](Release& r) { r.connector->binarySize += 1; }); }},
      {"executable digest off", "Connector executable differs from signed bundle identity",
       [&] { return with("connector", nullptr, [](Release& r) { r.connector->binarySha256 = kOther; }); }},
      {"self-test exit 3", "new release self-test failed: exit status 3 ()",
       [&] { return connectorRunning([](const Bundle&) { return std::vector<StandInWrite>{}; }, 3); }},
      {"self-test writing 16385 bytes", "new release self-test exceeds the bounded16KiB contract",
       [&] {
         // 16385 bytes to stderr is one byte over 16 KiB (16384), the self-test's output limit.
         return connectorRunning(
             [](const Bundle&) { return std::vector<StandInWrite>{{.fd = 2, .repeat = 16385}}; });
       }},
      {"probe of another version", mismatch,
       [&] { return connectorRunning([](const Bundle& b) { return std::vector{probe(b, "1.2.4")}; }); }},
      {"payload not verified", mismatch,
       [&] {
         return connectorRunning([](const Bundle& b) { return std::vector{probe(b, "1.2.3", false)}; });
       }},
      {"payload verification missing", mismatch,
       [&] { return connectorRunning(probeReplacing(R"(,"installedPayloadVerified":true)", "")); }},
      {"the final directory's root", mismatch,
       [&] {
         // The final name is known once the archive is: the stand-in takes
         // it from the archive copy.
         return connectorRunning([&](const Bundle& b) {
           StandInWrite head = probe(b);
           std::string tail = *head.afterOwnDirectory;
           head.afterOwnDirectory.reset();
           head.command = "printf '%s' \"" + paths.Releases + "/1.2.3-$(sha256sum " + paths.Cache +
                          "/.download-*.zip | cut -c1-16)/Application\"";
           return std::vector<StandInWrite>{head, {.fd = 1, .text = tail}};
         });
       }},
      {"another sha256", mismatch,
       [&] { return connectorRunning(probeReplacing(hostShaOf, std::string(64, 'd'))); }},
      {"an extra key", mismatch, [&] { return connectorRunning(probeReplacing("true}", "true,\"x\":1}")); }},
  };
  expectRefusals(cases);
  EXPECT_EQ(runs(), 8u);
}

TEST_F(BundleRefusals, StudioInStepOrder) {
  // Builds an edit that removes the named file with the platform's suffix and adds ui/more.html.
  auto without = [](std::string name) {
    return [name](Bundle& b) {
      b.files.erase(name + b.suffix());
      b.files["ui/more.html"] = "more";
    };
  };
  auto running = [&](std::vector<StandInWrite> writes, int exitStatus) {
    return with("studio", [&](Bundle& b) {
      StandInManager m = standIn(writes);
      m.exitStatus = exitStatus;
      b.files[b.executable()] = zorv::testing::standInManagerScript(m);
    });
  };
  const std::string incomplete = "complete Studio API/editor/launcher required";
  const std::vector<Refusal> cases = {
      {"invalid contract", "complete Studio application bundle contract required",
       [&] { return with("studio", nullptr, [](Release& r) { r.studio->directory = "App"; }); }},
      {"no inventory", "installer inventory missing",
       [&] { return with("studio", nullptr, {}, [](auto& e) { e.front().name = "inventory.json"; }); }},
      {"inventory digest off", "Studio inventory differs from signed identity",
       [&] { return with("studio", nullptr, [](Release& r) { r.studio->inventorySha256 = kOther; }); }},
      {"no ui/index.html", incomplete,
       [&] {
         return with("studio", [](Bundle& b) {
           b.files.erase("ui/index.html");
           b.files["ui/other.html"] = "other";
         });
       }},
      {"no zorv-studio", incomplete, [&] { return with("studio", without("zorv-studio")); }},
      {"no launcher", incomplete, [&] { return with("studio", without("zorv-studio-desktop")); }},
      {"launcher size off", "Studio launcher differs from signed identity",
       [&] { return with("studio", nullptr, [](Release& r) { r.studio->binarySize += 1; }); }},
      {"launcher digest off", "Studio launcher differs from signed identity",
       [&] { return with("studio", nullptr, [](Release& r) { r.studio->binarySha256 = kOther; }); }},
      {"self-test exit 3", "new release self-test failed: exit status 3 (out)",
       [&] { return running({{.fd = 1, .text = "out"}}, 3); }},
      {"self-test writing 16385 bytes", "new release self-test exceeds the bounded16KiB contract",
       [&] { return running({{.fd = 1, .repeat = 16385}}, 0); }},
  };
  expectRefusals(cases);
  EXPECT_EQ(runs(), 2u);
}

// Without a contract a Connector release is no bundle: it is extracted as
// the Manager's are, runs its check, and then has no Host digest to match.
TEST_F(BundleStaging, AConnectorReleaseWithoutAContractIsRefusedAtItsProbe) {
  Bundle b = bundleFor("connector", "linux-amd64");
  Built built;
  // The archive holds only the launcher. Its mode, 0100755, sits in the top 16 bits of the zip
  // external attributes, the Unix convention for a regular file with mode 755.
  built.executable = b.files.at("zorv-connector");
  built.archive = zorv::testing::pythonZip(
      {{.name = "zorv-connector", .content = built.executable, .attributes = 0100755u << 16}});
  Release r = releaseFor(b, built.archive);
  // Without a Connector contract Verify still accepts the release, as the assertion below shows.
  r.connector.reset();
  Source source = sourceFor("connector", "linux-amd64");
  auto verified = verifier(source).Verify(envelopeOf(r));
  ASSERT_TRUE(verified) << verified.error().text();
  auto before = both();
  auto got = stageBytes(built.archive, *verified, Context::background(), source);
  EXPECT_EQ(errorOf(got), "Connector installed application/Host probe mismatch");
  // The check ran with check-installation before the Host digest comparison refused the release.
  EXPECT_EQ(lines(fs::testing::slurp(tree / "records/args")), std::vector<std::string>{"check-installation"});
  EXPECT_EQ(both(), before);
}

TEST_F(BundleStaging, ARetainedBundleIsProvenAgainstItsContract) {
  BundleBuilt connector = buildBundle(bundleFor("connector", "linux-amd64"));
  BundleBuilt studio = buildBundle(bundleFor("studio", "linux-amd64"));
  // Staging both components first leaves two retained releases and two self-test runs.
  auto first = stageBundle(connector);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(stageBundle(studio));
  ASSERT_EQ(runs(), 2u);
  // Staging the same Connector again reuses the retained release without running the self-test, so
  // the run count stays at 2.
  auto again = stageBundle(connector);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->directory, first->directory);
  EXPECT_EQ(again->executable, first->executable);
  EXPECT_EQ(runs(), 2u);

  // Each change is made to a copy of the staged state and undone after.
  auto changed = [&](const BundleBuilt& b, const std::string& rel,
                     std::function<std::string(std::string)> edit) {
    std::string path = finalOf(b.built) + "/" + rel;
    std::string saved = fs::testing::slurp(path);
    mode_t mode = testing::modeOf(path);
    fs::testing::writeFile(path, edit(saved), mode);
    std::string error = errorOf(stageBundle(b));
    fs::testing::writeFile(path, saved, mode);
    return error;
  };
  // Decodes binary.json strictly, changes one field and encodes it again pretty-printed with a
  // trailing newline. The result stays well-formed and differs from the signed identity only in
  // that field.
  auto identity = [](std::function<void(binaryIdentity&)> change) {
    return [change](std::string text) {
      binaryIdentity id;
      EXPECT_TRUE(json::decodeStrict(text, id));
      change(id);
      return json::encode(id, true) + "\n";
    };
  };
  const std::string connectorSentence =
      "retained Connector bundle launcher identity differs from signed release";
  struct Case {
    std::string what;
    // A reference to the connector or studio locals, which outlive every case.
    const BundleBuilt& bundle;
    std::string rel;
    std::function<std::string(std::string)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an Application byte", connector, "Application/CompilerHost/bin/node",
       [](std::string s) { return s.replace(0, 1, "N"); }, "installed release member integrity failed"},
      {"binary.json damaged", connector, "binary.json", [](std::string s) { return s.substr(1); },
       "existing staged release integrity failed"},
      {"another executable", connector, "binary.json",
       identity([](binaryIdentity& i) { i.executable = "Application/zorv-other"; }), connectorSentence},
      {"another inventorySha256", connector, "binary.json",
       identity([](binaryIdentity& i) { i.inventorySha256 = kOther; }), connectorSentence},
      {"another version", connector, "binary.json", identity([](binaryIdentity& i) { i.version = "1.2.4"; }),
       connectorSentence},
      {"another hostSha256", connector, "binary.json",
       identity([](binaryIdentity& i) { i.hostSha256 = kOther; }), connectorSentence},
      {"a Studio hostSha256", studio, "binary.json",
       identity([](binaryIdentity& i) { i.hostSha256 = kOther; }),
       "retained Studio launcher identity differs from signed release"},
  };
  for (const Case& c : cases) EXPECT_EQ(changed(c.bundle, c.rel, c.edit), c.error) << c.what;
  // None of these refusals ran the self-test again.
  EXPECT_EQ(runs(), 2u);
}

TEST_F(BundleStaging, ACrashAtAnyDurableStepIsRecoveredByStagingAgain) {
  // A launcher that records nothing but its run: the table stages the
  // release once per row.
  Bundle connector = bundleFor("connector", "linux-amd64");
  StandInManager quiet = standIn({probe(connector)});
  quiet.recordDir.clear();
  connector.files[connector.executable()] = zorv::testing::standInManagerScript(quiet);
  BundleBuilt b = buildBundle(std::move(connector));
  const std::string final = finalOf(b.built);
  // Set by recover to the run count just before the recovering staging, so check can tell whether
  // that staging ran the self-test.
  std::size_t runsBefore = 0;
  // Staging's whole state lies in the two trees: the operation runs once,
  // and each row recovers from a copy of what it left after that step.
  fs::testing::CrashTable table;
  table.prefix = tree.path();
  table.trees = {paths.Cache, paths.Releases};
  // Each row starts from empty Cache and Releases trees and no launcher run log.
  table.prepare = [&] {
    for (const std::string& d : {paths.Cache, paths.Releases}) {
      stdfs::remove_all(d);
      stdfs::create_directory(d);
    }
    stdfs::remove(tree / "runs.log");
  };
  table.operation = [&]() -> Status {
    ZORV_TRY(stageBundle(b));
    return ok();
  };
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    runsBefore = runs();
    ZORV_TRY(stageBundle(b));
    return ok();
  };
  // If the crash came after the staging directory was renamed to final, recovery finds a retained
  // release and runs no self-test; otherwise it runs the self-test exactly once.
  table.check = [&](const fs::testing::CrashRun& run) {
    bool renamed = std::any_of(run.steps.begin(), run.steps.end(), [&](const fs::testing::SeenStep& s) {
      return s.step == fs::fault::Step::rename && s.other == final;
    });
    EXPECT_EQ(runs(), runsBefore + (renamed ? 0 : 1)) << run.n;
    EXPECT_EQ(contentOf(final + "/Application"), expectedContent(b.bundle)) << run.n;
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();

  // Every extracted file and directory is flushed before the rename.
  auto renameAt = std::find_if(steps->begin(), steps->end(), [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::rename && s.other == final;
  });
  ASSERT_NE(renameAt, steps->end());
  // The source of that rename is the staging directory.
  const std::string staging = renameAt->path;
  auto flushedBefore = [&](const std::string& path, fs::fault::Step step) {
    return std::any_of(steps->begin(), renameAt,
                       [&](const fs::testing::SeenStep& s) { return s.step == step && s.path == path; });
  };
  EXPECT_TRUE(flushedBefore(staging, fs::fault::Step::dirFlush));
  for (const auto& e : stdfs::recursive_directory_iterator(final + "/Application")) {
    // Maps each final path to its staging counterpart by swapping the final prefix for the staging
    // one, e.g. final + "/Application/x" becomes staging + "/Application/x".
    std::string path = staging + e.path().string().substr(final.size());
    EXPECT_TRUE(flushedBefore(path, e.is_directory() ? fs::fault::Step::dirFlush : fs::fault::Step::flush))
        << path;
  }
}

}  // namespace
}  // namespace zorv::updates
