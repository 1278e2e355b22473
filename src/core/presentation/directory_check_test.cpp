/*
 * Tests the directory check of compiled presentation payloads against real trees on disk, along
 * with its PE header reader and its parallel verifier pool. Payload writes a manifest's artifacts
 * under a temporary root, fills in each artifact's size and hash from what it wrote, and then
 * seals the manifest. Each test then changes the tree, the manifest or the context and compares
 * the outcome text with the expected message. PeFile rewrites one executable path with moved or
 * patched PE headers for checkWindowsPE64. The verifier tests pass counting lambdas and a
 * thread-start hook to verifyInParallel to observe how work is split, stopped and joined.
 */
#include "core/presentation/directory_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/native_fixture.hpp"
#include "core/presentation/store.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/windows_native_binary.hpp"

namespace zorv::presentation {
namespace {

using namespace std::chrono_literals;
using testing::outcome;
using zorv::testing::peBinary;
using zorv::testing::PeKind;
using zorv::testing::PeOffsets;
using zorv::testing::putLE;

// Parent directories are created first so deep paths such as web/more/extra.js can be written.
// Truncating makes a rewrite replace the old content, and binary mode keeps PE bytes exactly as
// built.
void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A payload directory holding exactly its manifest's artifacts, each with
// the content given for it (by default its path).
struct Payload {
  // Declared before root because root's initializer reads tmp, and members are initialized in
  // declaration order.
  fs::testing::TestTree tmp;
  std::string root = tmp / "payload";
  Manifest manifest;

  // parent chooses the filesystem the tree lives on; the entry-limit test passes /dev/shm to keep
  // its large tree in memory.
  explicit Payload(Manifest m, const std::map<std::string, std::string>& contents = {},
                   const std::string& parent = "/tmp")
      : tmp(parent), manifest(std::move(m)) {
    std::filesystem::create_directories(root);
    for (Artifact& a : manifest.artifacts) {
      auto it = contents.find(a.path);
      std::string content = it != contents.end() ? it->second : "content of " + a.path;
      // Size and hash are taken from the content actually written, so the manifest matches the
      // tree until a test case changes one of them.
      a.bytes = static_cast<std::int64_t>(content.size());
      a.sha256 = testing::hexOf(content);
      writeFile(file(a.path), content);
    }
    // Sealed only after every artifact carries its final size and hash.
    testing::seal(manifest);
  }
  [[nodiscard]] std::string file(const std::string& rel) const { return root + "/" + rel; }
  // Returns the outcome text, which is "ok" on success, so cases compare plain strings.
  [[nodiscard]] std::string check(const Context& ctx = Context::background()) const {
    return outcome(CheckDirectoryNative(ctx, root, manifest));
  }
};

// The three PE files of the Windows Web graph, each of the kind its role is checked for: a console
// backend, a GUI WebView host and a DLL loader.
std::map<std::string, std::string> windowsWebFiles() {
  return {{"bin/zorv-runtime.exe", peBinary({}, PeKind::Console)},
          {"bin/zorv-webview.exe", peBinary({}, PeKind::Gui)},
          {"bin/WebView2Loader.dll", peBinary({}, PeKind::Dll)}};
}

// Copies the bridge binary's identities into the manifest so that the check finds them agreeing
// with the executable b builds.
Manifest windowsNativeFor(const zorv::testing::WindowsNativeBinary& b) {
  Manifest m = testing::windowsNativeManifest();
  m.identity.projectId = b.projectId;
  m.windowsNative->engineId = b.engineId;
  m.windowsNative->abiId = b.abiId;
  m.windowsNative->metadataSha256 = b.bridgeSha256();
  m.windowsNative->compilerWitnessSha256 = b.compilerWitness;
  return m;
}

// A Web payload yields an empty bridge, while both native kinds return their metadata bytes
// exactly as embedded or written.
TEST(DirectoryCheckTest, AcceptsEachKindOfPresentationAndReturnsItsBridge) {
  Payload web(testing::webManifest());
  auto got = CheckDirectoryNative(Context::background(), web.root, web.manifest);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->raw.empty());

  Payload windowsWeb(testing::windowsWebManifest(), windowsWebFiles());
  EXPECT_EQ(windowsWeb.check(), "ok");

  zorv::testing::WindowsNativeBinary b;
  Payload windows(windowsNativeFor(b),
                  {{"bin/zorv-runtime.exe", peBinary({}, PeKind::Console)}, {"bin/zorv-hmi.exe", b.exe()}});
  got = CheckDirectoryNative(Context::background(), windows.root, windows.manifest);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->raw.begin(), got->raw.end()), b.metadata());

  testing::NativeFixture lin;
  const Native& n = *lin.manifest.native;
  Payload native(lin.manifest, {{n.modulePath, lin.module}, {n.metadataPath, lin.descriptor()}});
  got = CheckDirectoryNative(Context::background(), native.root, native.manifest);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->raw.begin(), got->raw.end()), lin.metadata);
}

TEST(DirectoryCheckTest, ShowsTheTreesFaults) {
  const std::string undeclared = "undeclared file in compiled presentation";
  const std::string missing = "compiled presentation artifact missing";
  struct Case {
    const char* name;
    std::function<void(Payload&)> change;
    std::function<std::string(const Payload&)> want;
  };
  // Builds a fixed expectation that ignores the payload it is given.
  auto is = [](std::string text) { return [text](const Payload&) { return text; }; };
  // For the link cases the expected text is whatever plainDirectory reports for the changed root,
  // so the test follows that function's own wording.
  auto plainDirectoryError = [](const Payload& p) { return outcome(plainDirectory(p.root)); };
  const std::vector<Case> cases = {
      {"extra file deep in the tree", [](Payload& p) { writeFile(p.file("web/more/extra.js"), "x"); },
       is(undeclared)},
      {"extra empty directory",
       [](Payload& p) { std::filesystem::create_directories(p.file("web/empty/deeper")); }, is("ok")},
      {"name differs in letter case",
       [](Payload& p) { std::filesystem::rename(p.file("web/app.js"), p.file("web/App.js")); },
       is(undeclared)},
      {"artifact removed", [](Payload& p) { std::filesystem::remove(p.file("web/app.js")); }, is(missing)},
      {"artifact is a directory",
       [](Payload& p) {
         // The path still exists but names a directory, which is reported as a missing artifact
         // rather than as an undeclared entry.
         std::filesystem::remove(p.file("web/app.js"));
         std::filesystem::create_directories(p.file("web/app.js"));
       },
       is(missing)},
      {"artifact replaced by a link",
       [](Payload& p) {
         // The link's target keeps the exact content and hash, so only the link itself can cause
         // the refusal.
         std::filesystem::rename(p.file("web/app.js"), p.tmp / "app.js");
         std::filesystem::create_symlink(p.tmp / "app.js", p.file("web/app.js"));
       },
       is("presentation object is not an exact regular file")},
      {"artifact changed", [](Payload& p) { writeFile(p.file("web/app.js"), "content of web/app.jZ"); },
       is("presentation object checksum mismatch")},
      {"root is a link",
       [](Payload& p) {
         // The root becomes a link to a real directory that holds the same, otherwise valid files.
         std::filesystem::rename(p.root, p.tmp / "real");
         std::filesystem::create_symlink(p.tmp / "real", p.root);
       },
       plainDirectoryError},
      {"link above the root",
       [](Payload& p) {
         // Every element of the new root path is a real directory except "link", one level above
         // the root.
         std::filesystem::create_directories(p.tmp / "up");
         std::filesystem::rename(p.root, p.tmp / "up/payload");
         std::filesystem::create_symlink(p.tmp / "up", p.tmp / "link");
         // Reassigning root makes check() walk through the link while the files stay intact.
         p.root = p.tmp / "link/payload";
       },
       plainDirectoryError},
  };
  // Each case starts from a fresh payload so that changes never add up across cases.
  for (const Case& c : cases) {
    Payload p(testing::webManifest());
    c.change(p);
    EXPECT_EQ(p.check(), c.want(p)) << c.name;
  }
  Payload p(testing::webManifest());
  // A relative root is refused before the tree is read.
  EXPECT_EQ(outcome(CheckDirectoryNative(Context::background(), "payload", p.manifest)),
            "absolute compiled presentation directory required");
  // With the project id cleared the manifest no longer validates, and the check returns Validate's
  // own error, so the manifest is validated before the walk.
  Manifest invalid = p.manifest;
  invalid.identity.projectId.clear();
  EXPECT_EQ(outcome(CheckDirectoryNative(Context::background(), p.root, invalid)),
            outcome(invalid.Validate(invalid.identity)));
  // A context cancelled before the call ends the check with the cancellation text.
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_EQ(p.check(cancelled), "context canceled");
}

TEST(DirectoryCheckTest, CountsEntriesAndReportsTheFirstFaultInWalkOrder) {
  // In memory: the tree is walked four times.
  Payload p(testing::webManifest(), {}, "/dev/shm");
  // Root, bin, web and the manifest's files: the rest of 65,536 entries are
  // empty directories under "fill".
  std::size_t entries = 1 + 2 + p.manifest.artifacts.size();
  // "fill" is an entry of its own, hence the increment below.
  std::filesystem::create_directories(p.file("fill"));
  ++entries;
  // Stops once entries equals kMaxDirectoryEntries, so the tree holds exactly the limit and must
  // still pass.
  for (std::size_t i = 0; entries < kMaxDirectoryEntries; ++i, ++entries) {
    ASSERT_EQ(::mkdir(p.file("fill/" + std::to_string(i)).c_str(), 0755), 0);
  }
  EXPECT_EQ(p.check(), "ok");
  // One entry beyond the limit turns the result into the limit error.
  ASSERT_EQ(::mkdir(p.file("fill/last").c_str(), 0755), 0);
  const std::string limit = "compiled presentation directory entry limit exceeded";
  EXPECT_EQ(p.check(), limit);
  // A file whose name sorts after "fill" is not reached before the limit, so the limit error still
  // wins.
  writeFile(p.file("zz-after-the-fill"), "x");
  EXPECT_EQ(p.check(), limit);
  // A file whose name sorts before every other entry is met before the fill, so the
  // undeclared-file fault is reported first.
  writeFile(p.file("a-before-the-fill"), "x");
  EXPECT_EQ(p.check(), "undeclared file in compiled presentation");
}

// The backend of a Windows Web payload with its PE header moved or patched.
struct PeFile {
  std::string exe = peBinary({}, PeKind::Console);
  // at.pe is the offset of the PE signature; the cases add field offsets to it.
  PeOffsets at{exe};
  fs::testing::TestTree tmp;
  // Every check rewrites this one path.
  std::string path = tmp / "backend.exe";

  // The same executable with its PE header (signature, file and optional
  // headers) at `offset`.
  [[nodiscard]] std::string movedTo(std::size_t offset) const {
    // Signature (4 bytes) plus file header (20) plus the optional header, whose size is the 2-byte
    // field at pe + 20; an optional header of S bytes gives 24 + S.
    const std::size_t headers = 24 + zorv::testing::getLE(exe, at.pe + 20, 2);
    // Keeps the 64-byte DOS header, which holds the header offset at byte 60.
    std::string out = exe.substr(0, 64);
    // Grows to hold the moved headers but never below the original size, so the rest of the image
    // stays in place.
    out.resize(std::max(offset + headers, exe.size()), '\0');
    out.replace(offset, headers, exe.substr(at.pe, headers));
    // Points the DOS header's offset field at the new location.
    putLE(out, 60, offset, 4);
    return out;
  }
  std::string check(const std::string& content, bool dll = false) {
    writeFile(path, content);
    // The expected size is the length of the content just written, so only the header fields
    // differ between cases.
    return outcome(checkWindowsPE64(path, static_cast<std::int64_t>(content.size()), dll));
  }
};

TEST(CheckWindowsPE64Test, ChecksEveryHeaderFieldItReads) {
  PeFile f;
  const std::string& exe = f.exe;
  // A copy of the executable with one little-endian field of `width` bytes overwritten.
  auto patched = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
    std::string e = exe;
    putLE(e, offset, value, width);
    return e;
  };
  const std::string dos = "DOS header missing from Windows executable";
  const std::string bounds = "Windows executable header out of bounds";
  const std::string signature = "PE signature missing from Windows executable";
  const std::string type = "Windows x64 executable or loader type differs";
  const std::size_t optionalSize = zorv::testing::getLE(exe, f.at.pe + 20, 2);
  struct Case {
    const char* name;
    std::string content;
    bool dll;
    std::string want;
  };
  // The rows pin each bound: header offsets 64 and 1048576 pass while 63 and 1048577 are out of
  // bounds; a file cut one byte before offset + 26 is out of bounds, while one cut at offset + 26
  // or short of offset + 24 + optional size is read further and fails the type check; only a file
  // reaching offset + 24 + optional size passes.
  const std::vector<Case> cases = {
      {"as linked", exe, false, "ok"},
      {"no MZ", patched(0, 'M' | 'Y' << 8, 2), false, dos},
      {"shorter than the DOS header", exe.substr(0, 63), false, dos},
      {"header at 64", f.movedTo(64), false, "ok"},
      {"header at 1048576", f.movedTo(1048576), false, "ok"},
      {"header at 63", patched(60, 63, 4), false, bounds},
      {"header at 1048577", patched(60, 1048577, 4), false, bounds},
      {"size one short of offset + 26", exe.substr(0, f.at.pe + 25), false, bounds},
      {"size at offset + 26", f.movedTo(64).substr(0, 64 + 26), false, type},
      {"size one short of offset + size + 24", f.movedTo(64).substr(0, 64 + optionalSize + 23), false, type},
      {"size at offset + size + 24", f.movedTo(64).substr(0, 64 + optionalSize + 24), false, "ok"},
      {"no PE signature", patched(f.at.pe + 2, 1, 1), false, signature},
      {"i386 machine", patched(f.at.pe + 4, 0x14c, 2), false, type},
      {"PE32 magic", patched(f.at.pe + 24, 0x10b, 2), false, type},
      {"optional header of 111 bytes", patched(f.at.pe + 20, 111, 2), false, type},
      {"not an executable image",
       patched(f.at.pe + 22, zorv::testing::getLE(exe, f.at.pe + 22, 2) & ~0x2ULL, 2), false, type},
      {"executable where a DLL is required", exe, true, type},
      {"DLL where an executable is required", peBinary({}, PeKind::Dll), false, type},
      {"DLL where a DLL is required", peBinary({}, PeKind::Dll), true, "ok"},
  };
  // The expected text comes first in each row's last field; the case name is printed only on
  // failure.
  for (const Case& c : cases) EXPECT_EQ(f.check(c.content, c.dll), c.want) << c.name;

  // A file of another size than verified, or a FIFO swapped in, is refused
  // without blocking.
  writeFile(f.path, exe);
  // A declared size one byte larger than the file is refused with the DOS-header message.
  EXPECT_EQ(outcome(checkWindowsPE64(f.path, static_cast<std::int64_t>(exe.size()) + 1, false)), dos);
  std::filesystem::remove(f.path);
  // A FIFO at the path gets the same refusal, and because the test goes on to its end, the check
  // does not wait on the pipe.
  ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
  EXPECT_EQ(outcome(checkWindowsPE64(f.path, static_cast<std::int64_t>(exe.size()), false)), dos);
}

TEST(CheckWindowsPE64Test, ErrorsOfTheWindowsRolesNameTheArtifact) {
  auto files = windowsWebFiles();
  // A DLL in the backend role fails the executable type check, and the error is prefixed with the
  // artifact path.
  files["bin/zorv-runtime.exe"] = peBinary({}, PeKind::Dll);
  Payload backendDll(testing::windowsWebManifest(), files);
  EXPECT_EQ(backendDll.check(), "bin/zorv-runtime.exe: Windows x64 executable or loader type differs");

  files = windowsWebFiles();
  files["bin/WebView2Loader.dll"] = peBinary({}, PeKind::Gui);
  Payload loaderExe(testing::windowsWebManifest(), files);
  EXPECT_EQ(loaderExe.check(), "bin/WebView2Loader.dll: Windows x64 executable or loader type differs");

  files = windowsWebFiles();
  std::string& backend = files["bin/zorv-runtime.exe"];
  // A header offset of 63 lies inside the DOS header, so it is out of bounds.
  putLE(backend, 60, 63, 4);
  Payload lowOffset(testing::windowsWebManifest(), files);
  EXPECT_EQ(lowOffset.check(), "bin/zorv-runtime.exe: Windows executable header out of bounds");

  // Other roles and other platforms are not read as PE files.
  EXPECT_EQ(
      outcome(verifyDirectoryArtifact(Context::background(), "windows-amd64",
                                      lowOffset.file("web/index.html"), lowOffset.manifest.artifacts[3])),
      "ok");
}

// Each item's filename holds its index as text, which indexOf reads back.
std::vector<directoryArtifact> items(std::size_t n) {
  std::vector<directoryArtifact> work(n);
  for (std::size_t i = 0; i < n; ++i) work[i].filename = std::to_string(i);
  return work;
}

std::size_t indexOf(const directoryArtifact& item) { return std::stoul(item.filename); }

// With count items, min(4, count) threads are used and each thread takes indices i, i + n, i + 2n
// in order; for count 10 there are four threads, and the thread starting at 0 sees 0, 4 and 8.
TEST(VerifiersTest, VerifierITakesItemsIModuloN) {
  for (std::size_t count : {1U, 3U, 4U, 10U}) {
    std::mutex mu;
    std::map<std::thread::id, std::vector<std::size_t>> seen;
    auto work = items(count);
    Status s =
        verifyInParallel(Context::background(), work, [&](const Context&, const directoryArtifact& item) {
          std::lock_guard lock(mu);
          seen[std::this_thread::get_id()].push_back(indexOf(item));
          return ok();
        });
    ASSERT_TRUE(s);
    const std::size_t n = std::min<std::size_t>(4, count);
    EXPECT_EQ(seen.size(), n) << count;
    for (const auto& [thread, list] : seen) {
      for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k], list[0] + k * n) << count;
    }
  }
  // Empty work succeeds without calling the verifier, so passing nullptr is allowed here.
  EXPECT_TRUE(verifyInParallel(Context::background(), {}, nullptr));
}

TEST(VerifiersTest, TheFirstFaultStopsEachVerifierWithinOneMoreItem) {
  fs::testing::TestTree tmp;
  // 2 << 20 bytes, so hashing takes long enough for the other verifiers to still be running when
  // the fault appears.
  const std::string content(2 << 20, 'z');
  const std::string sha = testing::hexOf(content);
  std::vector<directoryArtifact> work;
  for (int i = 0; i < 64; ++i) {
    std::string path = tmp / ("large-" + std::to_string(100 + i));
    std::string bytes = content;
    // Only the first file's last byte differs, so it alone fails against the shared hash.
    if (i == 0) bytes[bytes.size() - 1] = 'y';
    writeFile(path, bytes);
    Artifact a = testing::artifact("large", role::media);
    a.bytes = static_cast<std::int64_t>(bytes.size());
    a.sha256 = sha;
    work.push_back({path, a});
  }
  std::atomic<int> started = 0;
  std::atomic<int> startedAfterFault = 0;
  std::atomic<bool> faulted = false;
  std::atomic<int> running = 0;
  Status s =
      verifyInParallel(Context::background(), work, [&](const Context& c, const directoryArtifact& item) {
        ++started;
        if (faulted) ++startedAfterFault;
        ++running;
        Status r = verifyDirectoryArtifact(c, "linux-amd64", item.filename, item.artifact);
        // Cancellation errors that follow the fault are not counted as faults of their own.
        if (!r && r.error().text() != "context canceled") faulted = true;
        --running;
        return r;
      });
  EXPECT_EQ(outcome(s), "presentation object checksum mismatch");
  // At most one more item for each of the three other verifiers.
  EXPECT_LE(startedAfterFault.load(), 3);
  // Every verifier has returned before verifyInParallel does.
  EXPECT_EQ(running.load(), 0);
  const int after = started.load();
  // The pause shows that no verifier starts after the call has returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), after);
}

TEST(VerifiersTest, TheCallersCancellationComesBackUnchanged) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<int> running = 0;
  auto work = items(12);
  Status s =
      verifyInParallel(ctx, work, [&, &stop = cancel](const Context& c, const directoryArtifact& item) {
        ++running;
        // Item 1 cancels the caller's own context while the other items are in flight.
        if (indexOf(item) == 1) stop();
        // Hashing that sees the cancellation at its next read.
        for (int i = 0; i < 500 && !c.done(); ++i) std::this_thread::sleep_for(1ms);
        --running;
        // Each verifier returns whatever its context reports, canceled or ok.
        return c.err();
      });
  ASSERT_FALSE(s);
  // The returned error is the caller's cancellation itself, not a wrapped one.
  EXPECT_TRUE(is(s.error(), ErrCanceled()));
  EXPECT_TRUE(is(s.error(), ctx.err().error()));
  EXPECT_EQ(running.load(), 0);
}

TEST(VerifiersTest, AThreadThatCannotStartCancelsAndJoinsThoseStarted) {
  std::atomic<int> running = 0;
  std::atomic<int> startedThreads = 0;
  auto work = items(8);
  // The injected start hook lets two threads start and throws EAGAIN for the third.
  auto start = [&](std::function<void()> body) {
    if (++startedThreads > 2) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  Status s = verifyInParallel(
      Context::background(), work,
      [&](const Context& c, const directoryArtifact&) {
        ++running;
        // Waits for the cancellation, bounded.
        for (int i = 0; i < 5000 && !c.done(); ++i) std::this_thread::sleep_for(1ms);
        --running;
        return c.err();
      },
      start);
  // The error text is the system_error's message for EAGAIN.
  EXPECT_EQ(outcome(s), "resource temporarily unavailable");
  // The two threads already started were cancelled and joined before the call returned; each waits
  // at most about 5 s.
  EXPECT_EQ(running.load(), 0);

  // A verifier that throws ends the check with an error, not the process.
  s = verifyInParallel(Context::background(), work, [](const Context&, const directoryArtifact&) -> Status {
    throw std::runtime_error("verifier failed");
  });
  EXPECT_EQ(outcome(s), "verifier failed");
}

}  // namespace
}  // namespace zorv::presentation
