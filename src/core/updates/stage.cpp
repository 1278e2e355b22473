#include "core/updates/stage.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/archive/zip.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/hash_pipeline.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/symlinks.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/installation/installation.hpp"
#include "core/managerwire/self_test.hpp"
#include "core/platform/atomic.hpp"
#include "core/updates/bundle.hpp"
#include "core/updates/verifier_internal.hpp"

namespace zorv::updates {

namespace {

// binary.json is a handful of lines; anything near this is not ours.
constexpr std::size_t kMaxBinaryIdentity = 64 * 1024;

// A temporary file or directory, removed with everything below it when the
// staging ends, unless it was kept.
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {}
  ~Temporary() {
    if (!path_.empty()) (void)fs::removeAll(path_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

Result<std::string> randomSuffix() {
  auto bytes = ZORV_TRY(crypto::randomBytes(8));
  return encoding::hexEncode(bytes);
}

// A new directory with exactly mode 0700, whatever the umask.
Status makePrivateDirectory(const std::string& path) {
  ZORV_TRY(fs::mkdir(path, 0700));
  return fs::chmod(path, 0700);
}

bool reservedDeviceName(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

Error selfTestFailed(const Error& err, std::string_view output) {
  return Error::withCause("new release self-test failed: " + err.text() + " (" + std::string(output) + ")",
                          err);
}

// Creates the missing parents of a member beneath the staging directory,
// each exactly 0700, and records them for the flush before the rename.
Status makeParents(const fs::Root& root, std::string_view name, std::vector<std::string>& made) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    std::string dir(name.substr(0, slash));
    auto info = root.lstat(dir);
    if (info) {
      if (!info->isDir()) return fail(Error::sys(ENOTDIR, "mkdir", text::join(root.path(), dir)));
      continue;
    }
    if (!info.error().isNotFound()) return fail(info.error());
    ZORV_TRY(root.mkdir(dir, 0700));
    ZORV_TRY(root.chmod(dir, 0700));
    made.push_back(dir);
  }
  return ok();
}

// Copies one member into a file created exclusively beneath the staging
// directory and flushes it before it is closed, so that a crash after the
// rename cannot leave an empty file under the final name. The bytes are
// hashed as they are written, so the file needs no read to be proved.
Result<WrittenFile> extractMember(const archive::ZipArchive& zip, std::uint64_t index,
                                  const archive::ZipMember& m, const fs::Root& root,
                                  crypto::Sha256Pipeline& pipeline) {
  fs::File out = ZORV_TRY(root.createExclusive(m.name, 0700));
  ZORV_TRY(out.chmod(0700));
  auto member = ZORV_TRY(zip.openMember(index));
  io::LimitReader limited(*member, kMaxExpandedUpdate);
  const crypto::ReaderDigest written = ZORV_TRY(pipeline.digest(
      limited,
      [&](std::span<const std::uint8_t> got) {
        return out.write(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
      },
      m.size));
  std::uint64_t copied = written.size;
  if (limited.remaining() == 0) {
    // At the bound: one more read proves the member's end and its checksum.
    std::array<std::uint8_t, 1> one{};
    copied += ZORV_TRY(member->read(one));
  }
  if (copied != m.size) return fail("truncated update entry");
  ZORV_TRY(out.sync());
  const fs::FileInfo info = ZORV_TRY(out.stat());
  ZORV_TRY(out.close());
  return WrittenFile{.identity = fs::FileIdentity::of(info), .sha256 = encoding::hexEncode(written.digest)};
}

bool unsafeMember(const archive::ZipMember& m) {
  const std::string& n = m.name;
  return !safeEntry(n) || n.starts_with("/") || text::clean(n) != n || n.starts_with("../") ||
         m.isSymlink() || m.isDir();
}

// Extracts every member of the archive copy beneath the staging directory;
// returns how the member named executable was written, when there is one.
Result<std::optional<WrittenFile>> extractManager(const fs::File& copy, const std::string& copyPath,
                                                  const std::string& staging, std::string_view executable) {
  archive::ZipArchive zip = ZORV_TRY(archive::ZipArchive::open(copy.fd(), copyPath));
  if (zip.size() > kMaxUpdateEntries) return fail("too many update entries");
  fs::Root root = ZORV_TRY(fs::Root::open(staging));
  std::unique_ptr<crypto::Sha256Pipeline> pipeline = ZORV_TRY(crypto::Sha256Pipeline::start());
  std::vector<std::string> made;
  std::optional<WrittenFile> written;
  std::uint64_t expanded = 0;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    archive::ZipMember m = ZORV_TRY(zip.member(i));
    if (unsafeMember(m)) return fail("unsafe update archive entry");
    if (m.size > kMaxExpandedUpdate - expanded) return fail("expanded update too large");
    expanded += m.size;
    ZORV_TRY(makeParents(root, m.name, made));
    WrittenFile file = ZORV_TRY(extractMember(zip, i, m, root, *pipeline));
    if (m.name == executable) written = std::move(file);
  }
  return written;
}

// The self-test document must be exactly what the signed contract promises.
Status checkManagerProbe(std::string_view output, const Release& r) {
  managerwire::ManagerSelfTestReport report;
  const ManagerContract& c = *r.manager;
  if (!json::decodeStrict(output, report) || report.application != "Zorv Runtime Manager" ||
      report.version != r.info.version || report.managerProtocol != c.protocol ||
      report.stateSchema != c.stateSchema || report.servicesStarted != std::optional<bool>(false) ||
      report.plcContacted != std::optional<bool>(false)) {
    return fail("Manager self-test contract mismatch");
  }
  if (json::encode(report.features) != json::encode(c.features))
    return fail("Manager self-test software capabilities mismatch");
  return ok();
}

// Flushes the staged tree: its directories deepest first, then the staging
// directory itself. Files were flushed as they were written.
Status flushTree(const std::string& staging, std::vector<std::string> dirs) {
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
  });
  for (const std::string& d : dirs) ZORV_TRY(fs::syncDirectory(text::join(staging, d)));
  return fs::syncDirectory(staging);
}

}  // namespace

bool safeEntry(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '/' || c == '-';
    if (!ok) return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.back() == '.' || reservedDeviceName(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string binaryHash(const std::string& path) {
  // Non-blocking, so that a pipe planted under the name cannot hold staging.
  auto f = fs::open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return "";
  io::FdReader r(f->fd(), path);
  auto d = crypto::sha256Reader(r);
  if (!d) return "";
  return encoding::hexEncode(d->digest);
}

Result<std::vector<std::string>> managerProbeEnvironment(std::string_view workspace) {
  if (!text::isAbs(workspace) || text::clean(workspace) != workspace)
    return fail("canonical Manager self-test workspace required");
  std::string w(workspace);
  return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + w, "TMPDIR=" + w};
}

process::Capture boundedSelfTestOutput() {
  return process::Capture(kSelfTestOutputLimit, process::Capture::Overflow::truncate);
}

Status progressWriter::write(std::span<const std::uint8_t> data) {
  count_ += static_cast<std::int64_t>(data.size());
  if (report_) report_({.phase = "downloading", .completed = std::min(count_, total_), .total = total_});
  return ok();
}

Result<crypto::Sha256Digest> copyArchive(io::Reader& archive, const fs::File& copy, std::int64_t size,
                                         const std::function<void(const Progress&)>& report) {
  std::optional<progressWriter> progress;
  if (report) {
    report({.phase = "downloading", .completed = 0, .total = size});
    progress.emplace(size, report);
  }
  io::LimitReader limited(archive, static_cast<std::uint64_t>(size) + 1);
  // Each chunk is written out while the pipeline's thread hashes it.
  std::unique_ptr<crypto::Sha256Pipeline> pipeline = ZORV_TRY(crypto::Sha256Pipeline::start());
  const crypto::ReaderDigest copied = ZORV_TRY(pipeline->digest(
      limited,
      [&](std::span<const std::uint8_t> got) -> Status {
        ZORV_TRY(copy.write(std::string_view(reinterpret_cast<const char*>(got.data()), got.size())));
        if (progress) ZORV_TRY(progress->write(got));
        return ok();
      },
      static_cast<std::uint64_t>(size)));
  const auto count = static_cast<std::int64_t>(copied.size);
  if (count != size) return fail("archive size mismatch");
  if (report) report({.phase = "verifying", .completed = 0, .total = 0});
  return copied.digest;
}

namespace {

// Whether the directory records exactly this release's envelope.
bool recordedEnvelope(const std::string& final, const Release& fresh) {
  auto recorded = fs::open(text::join(final, "release.json"), O_RDONLY | O_NONBLOCK);
  if (!recorded) return false;
  auto read = recorded->readAtMost(fresh.envelope.size() + 1);
  return read && *read == fresh.envelope;
}

// A directory already under the final name is never rebuilt: it must hold
// exactly this release and its signed executable.
Result<StagedRelease> retained(const std::string& final, Release fresh) {
  if (!recordedEnvelope(final, fresh)) return fail("existing staged release metadata differs");

  bool bundle = isBundle(fresh);
  std::string exe = bundle ? text::join(text::join(final, kBundleDirectory), executableName(fresh))
                           : text::join(final, executableName(fresh));
  std::optional<std::string> identityText;
  if (auto f = fs::open(text::join(final, "binary.json"), O_RDONLY | O_NONBLOCK)) {
    if (auto read = f->readAtMost(kMaxBinaryIdentity); read) identityText = std::move(*read);
  }
  if (bundle) ZORV_TRY(verifyBundle(text::join(final, kBundleDirectory), fresh));
  auto resolved = fs::resolveLinks(exe);
  binaryIdentity identity;
  if (!resolved || *resolved != exe || !identityText || !json::decodeStrict(*identityText, identity) ||
      identity.sha256.size() != 64 || identity.sha256 != binaryHash(exe)) {
    return fail("existing staged release integrity failed");
  }
  if (fresh.component != kComponentManager) {
    ZORV_TRY(checkRetainedBundle(identity, fresh));
  } else {
    auto info = fs::stat(exe);
    if (!info || static_cast<std::int64_t>(info->size) != fresh.manager->binarySize ||
        identity.sha256 != fresh.manager->binarySha256) {
      return fail("retained Manager executable differs from signed binary identity");
    }
  }
  return StagedRelease{.directory = final, .executable = exe, .release = std::move(fresh)};
}

// The self-test path of a component other than the Manager, removed with
// everything below it, a link as itself, whenever its staging ends.
class SelfTestLeftover {
 public:
  SelfTestLeftover(std::string cache, std::string name) : cache_(std::move(cache)), name_(std::move(name)) {}
  ~SelfTestLeftover() {
    if (auto dir = fs::openDirectoryPath(cache_)) (void)fs::removeTreeAt(*dir, name_);
  }
  SelfTestLeftover(const SelfTestLeftover&) = delete;
  SelfTestLeftover& operator=(const SelfTestLeftover&) = delete;

 private:
  std::string cache_;
  std::string name_;
};

// Steps 9 to 11: the self-test, the Manager's in a private workspace with
// an environment of its own, the others with this process's environment in
// its working directory. Returns what it wrote.
Result<std::string> selfTest(const Manager::Internal::RunFunc& run, const Context& ctx, const Release& r,
                             const std::string& exe, const std::string& cache) {
  process::Command cmd{.program = exe};
  std::optional<Temporary> workspaceGuard;
  if (r.component == kComponentManager) {
    std::string workspace = text::join(cache, ".manager-self-test-" + ZORV_TRY(randomSuffix()));
    ZORV_TRY(makePrivateDirectory(workspace));
    workspaceGuard.emplace(workspace);
    cmd.args = {"self-test", "--data-root", workspace};
    cmd.env = ZORV_TRY(managerProbeEnvironment(workspace));
    cmd.dir = workspace;
  } else {
    cmd.args = selfTestArguments(r);
    cmd.env = process::ownEnvironment();
    cmd.dir = ZORV_TRY(fs::getcwd());
  }
  auto [testCtx, cancel] = ctx.withTimeout(kSelfTestLimit);
  process::RunResult result = run(testCtx, cmd, process::RunOptions(boundedSelfTestOutput()));
  cancel();
  if (!result.status) return fail(selfTestFailed(result.status.error(), result.output));
  if (result.outputTruncated) return fail("new release self-test exceeds the bounded16KiB contract");
  return std::move(result.output);
}

// Flushes the staged tree, then gives it its final name, never over an
// existing entry, and flushes the code root. Once renamed, the directory is
// the release's and is kept, even when the last flush fails.
Status publish(const std::string& staging, const std::string& final, std::vector<std::string> dirs,
               const std::string& releases, Temporary& stagingGuard) {
  ZORV_TRY(flushTree(staging, std::move(dirs)));
  if (auto existing = fs::lstat(final); existing) {
    return fail("release already staged; resolve the existing update before retrying");
  } else if (!existing.error().isNotFound()) {
    return fail(existing.error());
  }
  if (auto st = fs::renameNoReplace(staging, final); !st) {
    int err = st.error().sysErrno();
    return fail(err != 0 ? Error::sysRename(err, staging, final) : st.error());
  }
  stagingGuard.keep();
  return fs::syncDirectory(releases);
}

// What extraction gives: the executable, and how it was written when
// extraction wrote it itself.
struct Extracted {
  std::string executable{};
  std::optional<WrittenFile> written{};
};

// Steps 6 to 8: the members extracted into the staging directory, a
// bundle's into its Application directory and proved against its contract.
Result<Extracted> extract(const fs::File& copy, const std::string& copyPath,
                          const crypto::Sha256Digest& digest, const std::string& staging, const Release& r) {
  if (isBundle(r)) {
    std::string app = text::join(staging, kBundleDirectory);
    ZORV_TRY(installation::Extract(copyPath, encoding::hexEncode(digest), app, r.component, r.info.version));
    ZORV_TRY(verifyBundle(app, r));
    return Extracted{.executable = text::join(app, executableName(r))};
  }
  const std::string name = executableName(r);
  std::optional<WrittenFile> written = ZORV_TRY(extractManager(copy, copyPath, staging, name));
  return Extracted{.executable = text::join(staging, name), .written = std::move(written)};
}

std::string hex16(std::span<const std::uint8_t> digest) { return encoding::hexEncode(digest.first(8)); }

}  // namespace

Status removeRelease(const std::string& releases, const std::string& name) {
  fs::File dir = ZORV_TRY(fs::openDirectoryPath(releases));
  const std::string aside = std::string(kSetAsidePrefix) + ZORV_TRY(randomSuffix());
  ZORV_TRY(fs::renameNoReplaceAt(dir, name, aside));
  ZORV_TRY(fs::syncDirectory(releases));
  // Whoever removes what is left under the prefix finishes it.
  (void)fs::removeTreeAt(dir, aside);
  return ok();
}

Result<StagedRelease> Manager::StageReader(const Context& ctx, io::Reader& archive,
                                           const Release& release) const {
  // 1: the release as Verify would return it now.
  Release fresh = ZORV_TRY(Verify(release.envelope));
  if (json::encode(release) != json::encode(fresh)) return fail("release changed after verification");
  const selfupdate::Info& info = fresh.info;
  std::optional<SelfTestLeftover> leftover;
  if (fresh.component != kComponentManager)
    leftover.emplace(Paths.Cache, "update-self-test-" + hex16(info.sha256));

  // 2 to 4: the archive copy, its size, digest and signature.
  std::string copyPath = text::join(Paths.Cache, ".download-" + ZORV_TRY(randomSuffix()) + ".zip");
  fs::File copy = ZORV_TRY(fs::open(copyPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  Temporary copyGuard(copyPath);
  ZORV_TRY(copy.chmod(0600));
  crypto::Sha256Digest digest = ZORV_TRY(copyArchive(archive, copy, info.size, Progress));
  if (!std::equal(digest.begin(), digest.end(), info.sha256.begin(), info.sha256.end()))
    return fail("archive checksum mismatch");
  crypto::PublicKey key = ZORV_TRY(updates::PublicKey(Source.PublicKey));
  if (!crypto::rsaVerifyPkcs1v15Sha256(key.raw, digest, info.signature))
    return fail("archive signature invalid");

  // 5: the final name, retained or staged anew.
  const std::string name = info.version + "-" + hex16(digest);
  std::string final = text::join(Paths.Releases, name);
  if (auto existing = fs::lstat(final); existing) {
    const bool resigned = existing->isDir() && !recordedEnvelope(final, fresh);
    if (!resigned || !Restageable || !Restageable(name)) return retained(final, std::move(fresh));
    ZORV_TRY(removeRelease(Paths.Releases, name));
  } else if (!existing.error().isNotFound()) {
    return fail(existing.error());
  }
  std::string staging = text::join(Paths.Releases, ".new-" + ZORV_TRY(randomSuffix()));
  ZORV_TRY(makePrivateDirectory(staging));
  Temporary stagingGuard(staging);

  // 6 to 8: the members, then the executable's signed identity.
  Extracted extracted = ZORV_TRY(extract(copy, copyPath, digest, staging, fresh));
  const std::string& exe = extracted.executable;
  auto exeInfo = fs::stat(exe);
  if (!exeInfo || !exeInfo->isRegular()) return fail("update executable missing");
  // The executable just written is proved by its copy while it is still the
  // file written.
  std::optional<WrittenFile> written = std::move(extracted.written);
  if (written && written->identity != fs::FileIdentity::of(*exeInfo)) written.reset();
  std::string exeHash = written ? written->sha256 : binaryHash(exe);
  if (fresh.manager && (static_cast<std::int64_t>(exeInfo->size) != fresh.manager->binarySize ||
                        exeHash != fresh.manager->binarySha256)) {
    return fail("Manager executable differs from signed binary identity");
  }

  // 9 to 13: the self-test and what it reports.
  std::string output = ZORV_TRY(selfTest(run_, ctx, fresh, exe, Paths.Cache));
  if (fresh.component == kComponentManager) ZORV_TRY(checkManagerProbe(output, fresh));
  if (fresh.component == kComponentConnector) ZORV_TRY(checkConnectorProbe(output, fresh, exe));

  // 14 and 15: the identity files, then the whole tree, flushed, under its
  // final name.
  binaryIdentity identity{.sha256 = exeHash, .version = info.version};
  std::string relative = *text::rel(staging, exe);
  if (isBundle(fresh)) {
    identity.executable = relative;
    identity.inventorySha256 =
        fresh.connector ? fresh.connector->inventorySha256 : fresh.studio->inventorySha256;
    if (fresh.connector) identity.hostSha256 = fresh.connector->hostSha256;
  }
  std::vector<std::string> dirs = ZORV_TRY(flushFiles(staging, "."));
  ZORV_TRY(platform::AtomicWrite(text::join(staging, "release.json"), fresh.envelope, 0600));
  ZORV_TRY(platform::AtomicJSON(text::join(staging, "binary.json"), identity));
  ZORV_TRY(publish(staging, final, std::move(dirs), Paths.Releases, stagingGuard));
  return StagedRelease{.directory = final,
                       .executable = text::join(final, relative),
                       .release = fresh,
                       .written = std::move(written)};
}

}  // namespace zorv::updates
