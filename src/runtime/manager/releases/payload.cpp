/*
 * Turns a verified managed package into an immutable release directory. prepare verifies the
 * manifest again, requires it to be format 4 and equal to the package's manifest, and picks a
 * final name that must not exist yet. Only then is a private ".release-*" directory created. The
 * payload file is hashed and then extracted through one descriptor, and each tar entry is checked
 * against name, type, size, count and total limits before any byte of it is written. The extracted
 * files are then matched against the build report, whose digest the manifest carries, and against
 * the runtime contract's required executables. Last, the manifest and signature are added, every
 * directory is flushed, and publish renames the tree; guard.keep() runs only after that succeeds.
 */
#include "runtime/manager/releases/payload.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/publish_unix.hpp"
#include "runtime/manager/releases/project_features.hpp"

namespace zorv::manager {

namespace {

// Applies to every name but "build-report.json", which validPayloadName accepts before this length
// check.
constexpr std::size_t kMaxPayloadName = 240;

// Allowed first path elements. A name also needs at least one element below one of these, so a
// bare file named "bin" is refused.
constexpr std::array<std::string_view, 4> kTopDirectories = {"bin", "lib", "web", "licenses"};

// Sources, scripts and project files belong to the build, never to what runs.
constexpr std::array<std::string_view, 16> kForbiddenSuffixes = {
    ".vue", ".ts", ".tsx", ".go",  ".c",   ".h",   ".rs",         ".map",
    ".py",  ".sh", ".ps1", ".bat", ".mjs", ".cjs", ".zorvstudio", ".zorvproject"};

// Refused as the last element, whatever directory holds it.
constexpr std::array<std::string_view, 3> kForbiddenNames = {"project.json", "toolchain.lock",
                                                             "runtime-inventory.json"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view item : list) {
    if (item == s) return true;
  }
  return false;
}

// The report is held in memory in full and parsed, so it gets a 1 MiB cap of its own, far below
// the per-file limit.
constexpr std::int64_t kMaxReportBytes = 1048576;
constexpr const char* kReportName = "build-report.json";
constexpr const char* kPayloadName = "runtime-dist.tar.gz";

// In tar, both '0' and NUL mark a regular file. Links, directories and every other type are
// refused.
bool regularType(char type) { return type == '0' || type == '\0'; }

// Splits on '-' and keeps empty words: "a-b-c" gives {"a","b","c"}, "a--b" gives {"a","","b"}, and
// "" gives {""}. Callers read words[1] as the operating system and words[2] as the architecture.
std::vector<std::string_view> targetWords(std::string_view target) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    std::size_t dash = target.find('-', at);
    words.push_back(target.substr(at, dash == std::string_view::npos ? dash : dash - at));
    if (dash == std::string_view::npos) return words;
    at = dash + 1;
  }
}

// What the archive held: every file but the report, with its size and
// digest, and the report's bytes.
struct Extracted {
  // Keyed by the entry name, so duplicate detection and the report lookups compare exact paths.
  std::map<std::string, PayloadArtifact> files;
  std::optional<std::string> report;
  // The report counts too, so the entries limit covers every entry the archive holds.
  [[nodiscard]] std::size_t count() const { return files.size() + (report ? 1 : 0); }
};

// Runs before anything of the entry is written. With entries = 4096, the 4097th entry fails here.
// total is added to before it is compared, so files summing to exactly limits.total pass and one
// byte more fails. Zero-length entries are refused by h.size < 1.
Status checkEntry(const archive::TarHeader& h, const Extracted& done, std::int64_t& total,
                  const PayloadLimits& limits) {
  if (!validPayloadName(h.name) || !regularType(h.type) || !h.linkName.empty() || h.size < 1 ||
      h.size > limits.entrySize || done.count() >= limits.entries) {
    return fail("unsafe, unexpected or excessive managed payload entry");
  }
  // The report is not kept in files, so a second report is caught through done.report instead.
  if (done.files.contains(h.name) || (h.name == kReportName && done.report)) {
    return fail("duplicate managed payload entry");
  }
  total += h.size;
  if (total > limits.total) return fail("managed payload exceeds 512 MiB");
  return ok();
}

// The report is read into memory and written from that copy, so the bytes checkReport hashes are
// the bytes on disk. Every other file streams through HashingReader, so its digest comes from the
// same pass that writes it. Files under bin/ get 0755 and all others 0644; for example, "lib/x"
// gets 0644.
Status extractEntry(const Context& ctx, archive::TarReader& tar, const archive::TarHeader& h,
                    const std::string& dir, Extracted& done) {
  const std::string path = text::join(dir, h.name);
  ZORV_TRY(mkdirAllExact(text::dir(path), 0755));
  io::ContextReader content(ctx, tar);
  const auto size = static_cast<std::uint64_t>(h.size);
  if (h.name == kReportName) {
    if (h.size > kMaxReportBytes) return fail("build report oversized");
    std::string bytes(size, '\0');
    ZORV_TRY(io::readFull(content, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
    io::BytesReader kept(bytes);
    ZORV_TRY(writeNewFile(path, kept, size, 0644));
    done.report = std::move(bytes);
    return ok();
  }
  HashingReader hashed(content);
  ZORV_TRY(writeNewFile(path, hashed, size, h.name.starts_with("bin/") ? 0755 : 0644));
  done.files[h.name] = {.file = h.name, .bytes = h.size, .sha256 = encoding::hexEncode(hashed.hash.finish())};
  return ok();
}

// Reads entries until next() reports EOF; any other error fails the extraction. Before each write,
// checkSpace requires the entry size plus spaceReserve to be free. With the defaults, a 10 MiB
// file needs 266 MiB free.
Result<Extracted> extractPayload(const Context& ctx, io::Reader& raw, const std::string& dir,
                                 const PayloadLimits& limits) {
  auto input = ZORV_TRY(openTar(ctx, raw, limits.rawLimit, limits.budget));
  // Closes the tar input on every return, including the early returns of ZORV_TRY.
  struct Closer {
    tarInput& in;
    ~Closer() { in.close(); }
  } closer{*input};
  Extracted done;
  std::int64_t total = 0;
  for (;;) {
    auto next = input->archive().next();
    if (!next) {
      if (is(next.error(), io::ErrEOF())) break;
      return fail(next.error());
    }
    ZORV_TRY(checkEntry(*next, done, total, limits));
    ZORV_TRY(checkSpace(dir, static_cast<std::uint64_t>(next->size) + limits.spaceReserve));
    ZORV_TRY(extractEntry(ctx, input->archive(), *next, dir, done));
  }
  // Can still fail after every entry has been written. The guard in the caller then handles the
  // directory.
  ZORV_TRY(input->finish());
  return done;
}

// The payload file must still be the one whose digest the manifest signed;
// it is then read again from its start through the same descriptor.
Status checkPayloadUnchanged(const Context& ctx, const fs::File& payload, const Manifest& m,
                             const PayloadLimits& limits) {
  // The digest is taken through the descriptor that extraction reads next, so the file checked is
  // the file extracted, even if the path is replaced meanwhile. A manifest without a payload hash
  // counts as a mismatch.
  io::FdReader file(payload.fd(), payload.name());
  io::LimitReader bounded(file, limits.rawLimit + 1);
  io::ContextReader content(ctx, bounded);
  crypto::ReaderDigest digest = ZORV_TRY(crypto::sha256Reader(content));
  auto want = m.hashes.find(kPayloadName);
  if (want == m.hashes.end() || encoding::hexEncode(digest.digest) != want->second) {
    return fail("managed payload changed after verification");
  }
  // Extraction reads from the descriptor's current offset, which hashing has left at the end.
  ZORV_TRY(payload.seek(0, SEEK_SET));
  return ok();
}

// The report must exist and match the manifest's digest before it is parsed. Equal counts, every
// listed name being present and equal, and no name listed twice together make the report and the
// files correspond one to one. For example, files {a, b} and a report [a, a] have equal counts,
// but the second "a" fails the set insert.
Status checkReport(const Extracted& done, const Manifest& m) {
  if (!done.report || encoding::hexEncode(crypto::sha256(*done.report)) != m.payloadReportSha256) {
    return fail("managed payload report checksum mismatch");
  }
  BuildReport report;
  if (auto st = strictJSON(*done.report, report); !st) return fail(st.error().wrap("managed build report"));
  ZORV_TRY(validateReportInitialization(report, m));
  if (!reportDescribesBuild(report, m)) return fail("managed report identity/platform/contracts mismatch");
  if (report.artifacts.size() != done.files.size()) return fail("managed report artifact inventory mismatch");
  std::set<std::string_view> listed;
  for (const PayloadArtifact& a : report.artifacts) {
    auto got = done.files.find(a.file);
    if (!listed.insert(a.file).second || got == done.files.end() || got->second != a) {
      return fail("managed report artifact checksum/size mismatch");
    }
  }
  return ok();
}

// A second target word of "windows" adds ".exe": "x-windows-y" requires "bin/zorv-runtime.exe".
// zorv-hmi is required only when nativeProtocol > 0. zorv-webview is required only when the
// default renderer is "web", and web/index.html only when "web" is among the renderers. The
// forbidden engines are checked with and without ".exe", whatever the target.
Status checkExecutables(const Extracted& done, const Manifest& m) {
  const RuntimeContract& c = *m.runtime;
  const auto words = targetWords(m.target);
  const std::string exe = words.size() > 1 && words[1] == "windows" ? ".exe" : "";
  auto has = [&](const std::string& name) { return done.files.contains(name); };
  const bool web = std::find(c.renderers.begin(), c.renderers.end(), "web") != c.renderers.end();
  if (!has("bin/zorv-runtime" + exe) || (c.nativeProtocol > 0 && !has("bin/zorv-hmi" + exe))) {
    return fail("managed backend/native renderer missing");
  }
  if (c.defaultRenderer == "web" && !has("bin/zorv-webview" + exe)) {
    return fail("selected internal Web host missing");
  }
  if (web && !has("web/index.html")) return fail("compiled Web renderer missing");
  for (const char* engine : {"bin/zorv-core", "bin/zorv-core.exe", "bin/zorv-auth", "bin/zorv-auth.exe"}) {
    if (has(engine)) return fail("second PLC/authentication engine forbidden in managed release");
  }
  return ok();
}

// The verified manifest, the free final name, and a fresh ".release-*"
// directory: nothing is created before the package is known to be the
// unchanged format-4 one.
struct Destination {
  Manifest manifest;
  // The final directory name, and its path under the release root.
  std::string name;
  std::string target;
};

// The manifest is verified again from the raw bytes and signature, not taken from
// package.manifest, and must then equal it. Only an lstat that fails with not-found lets the
// extraction go on; an existing entry or any other error stops it.
Result<Destination> prepare(const VerifiedPackage& package, std::string_view releaseRoot,
                            const std::map<std::string, std::string>& trustedKeys, std::string_view projectId,
                            std::string_view profileId) {
  Manifest m = ZORV_TRY(VerifyManifest(package.rawManifest, encoding::bytesOf(package.signature), trustedKeys,
                                       projectId, profileId));
  if (m.formatVersion != 4 || !(m == package.manifest)) {
    return fail("managed Go activation requires unchanged format-4 package");
  }
  // A build id long enough to push the name out of the identifier rule
  // would make a release that no validation ever accepts.
  std::string name = ZORV_TRY(releaseName(m.buildId, manifestDigest(package.rawManifest)));
  std::string target = text::join(releaseRoot, name);
  auto existing = fs::lstat(target);
  if (existing || !existing.error().isNotFound()) {
    return fail("immutable release destination already exists or is inaccessible");
  }
  return Destination{std::move(m), std::move(name), std::move(target)};
}

// The release directory is made durable before it gets its final name: the
// mode first, so that the flush covers it, then every directory.
Status publish(const std::string& temporary, const std::string& target) {
  ZORV_TRY(fs::chmod(temporary, 0755));
  ZORV_TRY(syncTree(temporary));
  if (auto st = publishDirectory(temporary, target); !st) {
    // Renamed but not flushed: the name must not stay behind a failure.
    if (auto left = fs::lstat(temporary); !left && left.error().isNotFound()) (void)fs::removeAll(target);
    return st;
  }
  return ok();
}

}  // namespace

// A name longer than 240 bytes is refused before it is split, and an empty element fails the
// identifier match. The suffix and name rules look only at the last element.
bool validPayloadName(std::string_view name) {
  if (name == "build-report.json") return true;
  if (name.size() > kMaxPayloadName) return false;
  // Each element must be an identifier, which already keeps out "/" at
  // either end, empty, "." and ".." elements and the backslash.
  std::vector<std::string_view> elements;
  for (std::size_t at = 0;;) {
    std::size_t slash = name.find('/', at);
    std::string_view element = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!wirepatterns::identifierPattern.matches(element)) return false;
    elements.push_back(element);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (elements.size() < 2 || !among(kTopDirectories, elements.front())) return false;
  std::string_view last = elements.back();
  for (std::string_view suffix : kForbiddenSuffixes) {
    if (last.ends_with(suffix)) return false;
  }
  return !among(kForbiddenNames, last);
}

Status validateReportInitialization(const BuildReport& report, const Manifest& manifest) {
  // Without a catalog the manifest's features are not consulted at all.
  if (!report.initialization) return ok();
  ZORV_TRY(report.initialization->Validate());
  return requireProjectFeatures({"runtime-initialization-v1"}, manifest.RuntimeFeatures());
}

// The && chain checks manifest.runtime before it is dereferenced, and the word count before
// words[1] and words[2] are indexed.
bool reportDescribesBuild(const BuildReport& report, const Manifest& manifest) {
  const auto words = targetWords(manifest.target);
  return manifest.runtime && words.size() == 3 && report.formatVersion == 1 &&
         report.projectId == manifest.projectId && report.profileId == manifest.profileId &&
         report.buildId == manifest.buildId && report.toolchainDigest == manifest.compiler.digest &&
         report.protocolVersion == manifest.protocolVersion && report.host.os == words[1] &&
         report.host.arch == words[2] && report.runtime == *manifest.runtime;
}

// For a root R holding a and b, where a holds c, found becomes R, R/a, R/a/c, R/b. They are
// flushed as R/b, R/a/c, R/a, R. lstat keeps a link to a directory from being walked.
Status syncTree(std::string_view dir) {
  // Depth first in lexical order, each directory before what is below it;
  // flushed in reverse, so a directory's entries are durable before the
  // entry that names it in its parent.
  std::vector<std::string> found;
  std::vector<std::string> pending = {std::string(dir)};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    fs::File d = ZORV_TRY(fs::openDirectory(path));
    std::vector<std::string> names = ZORV_TRY(fs::readDirNames(d));
    std::vector<std::string> below;
    for (const std::string& name : names) {
      std::string child = text::join(path, name);
      fs::FileInfo info = ZORV_TRY(fs::lstat(child));
      if (info.isDir()) below.push_back(std::move(child));
    }
    pending.insert(pending.end(), std::make_move_iterator(below.rbegin()),
                   std::make_move_iterator(below.rend()));
    found.push_back(std::move(path));
  }
  for (auto it = found.rbegin(); it != found.rend(); ++it) ZORV_TRY(syncDirectory(*it));
  return ok();
}

// Each subdirectory is flushed in full, by recursion, before dir.sync() flushes its parent.
// O_DIRECTORY together with O_NOFOLLOW makes the open fail if a link has taken a directory's
// place.
Status syncTreeAt(const fs::File& dir) {
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
  for (const std::string& name : names) {
    fs::FileInfo info = ZORV_TRY(fs::lstatAt(dir, name));
    if (!info.isDir()) continue;
    fs::File sub = ZORV_TRY(fs::openAt(dir.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ZORV_TRY(syncTreeAt(fs::File(sub.release(), text::join(dir.name(), name))));
  }
  return dir.sync();
}

namespace detail {

// Nothing is created until prepare has succeeded. The payload is opened with O_NOFOLLOW, and its
// descriptor serves both the digest check and the extraction.
Result<Release> extractManagedRelease(const Context& ctx, const VerifiedPackage& package,
                                      std::string_view releaseRoot,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId,
                                      const PayloadLimits& limits) {
  Destination dest = ZORV_TRY(prepare(package, releaseRoot, trustedKeys, projectId, profileId));
  const std::string temporary = ZORV_TRY(createPrivateDirectory(releaseRoot, ".release-"));
  DirectoryGuard guard(temporary);

  fs::File payload = ZORV_TRY(fs::open(text::join(package.directory, kPayloadName), O_RDONLY | O_NOFOLLOW));
  ZORV_TRY(checkPayloadUnchanged(ctx, payload, dest.manifest, limits));
  io::FdReader raw(payload.fd(), payload.name());
  Extracted done = ZORV_TRY(extractPayload(ctx, raw, temporary, limits));
  (void)payload.close();

  // Both checks read only the extracted set and the re-verified manifest, never the files on disk.
  ZORV_TRY(checkReport(done, dest.manifest));
  ZORV_TRY(checkExecutables(done, dest.manifest));
  // validPayloadName refuses single-element names, so no payload entry can already hold these two
  // names.
  for (const auto& [name, bytes] :
       {std::pair<const char*, std::string_view>{"manifest.json", package.rawManifest},
        {"manifest.sig", package.signature}}) {
    io::BytesReader r(bytes);
    ZORV_TRY(writeNewFile(text::join(temporary, name), r, bytes.size(), 0644));
  }
  ZORV_TRY(publish(temporary, dest.target));
  guard.keep();
  return Release{.name = std::move(dest.name),
                 .manifest = std::move(dest.manifest),
                 .manifestSha256 = manifestDigest(package.rawManifest)};
}

}  // namespace detail

// Uses the default PayloadLimits; only callers of detail::extractManagedRelease choose other
// limits.
Result<Release> ExtractManagedRelease(const Context& ctx, const VerifiedPackage& package,
                                      std::string_view releaseRoot,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId) {
  return detail::extractManagedRelease(ctx, package, releaseRoot, trustedKeys, projectId, profileId,
                                       PayloadLimits{});
}

}  // namespace zorv::manager
