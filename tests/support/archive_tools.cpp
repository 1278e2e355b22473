/*
 * Builds tar and gzip archives with outside tools for tests. For python3, a hand-built JSON spec
 * carries every name, content, type and link name as hex and goes to the embedded tarfile script
 * on standard input; the script writes either a whole archive or only the header blocks of one
 * entry. GNU tar runs over files written into a temporary tree, and gzip runs over bytes in
 * memory. Each run goes through runTool, which bounds time and output and fails the test on a bad
 * exit. SegmentReader streams literal or repeated-byte segments, keeping only a segment index and
 * an offset.
 */
#include "tests/support/archive_tools.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "base/process/process.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

namespace {

// Gives the key that the script's format table looks up; the empty string after the switch is
// reached only for a value outside the enum.
const char* formatName(TarFormat f) {
  switch (f) {
    case TarFormat::Ustar:
      return "ustar";
    case TarFormat::Pax:
      return "pax";
    case TarFormat::Gnu:
      return "gnu";
  }
  return "";
}

std::string hex(std::string_view s) { return encoding::hexEncode(encoding::bytesOf(s)); }

std::string jsonString(std::string_view s) {
  // Hex keeps any byte of a test's names and contents out of JSON's way.
  return fmt::format("\"{}\"", hex(s));
}

// In "header" mode only the first entry is used, and its size comes from the spec rather than from
// content, so a test can get headers for sizes it never holds in memory. Fixed mtime, uid and gid
// make the output depend only on the spec.
constexpr const char* kTarScript = R"(
import io, json, sys, tarfile
spec = json.load(sys.stdin)
fmt = {"ustar": tarfile.USTAR_FORMAT, "pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT}[spec["format"]]
h = lambda s: bytes.fromhex(s).decode("utf-8", "surrogateescape")
def info(e):
    ti = tarfile.TarInfo(h(e["name"]))
    ti.type = bytes.fromhex(e["type"])
    ti.linkname = h(e["link"])
    ti.mode, ti.mtime, ti.uid, ti.gid = e["mode"], 0, 0, 0
    return ti
if spec["op"] == "header":
    ti = info(spec["entries"][0])
    ti.size = spec["size"]
    sys.stdout.buffer.write(ti.tobuf(fmt, "utf-8", "surrogateescape"))
else:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt, encoding="utf-8", errors="surrogateescape") as t:
        for e in spec["entries"]:
            ti = info(e)
            data = bytes.fromhex(e["content"])
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data) if data else None)
    sys.stdout.buffer.write(out.getvalue())
)";

// Every string goes through jsonString, so no JSON escaping is needed; size matters only for
// "header". For example, an entry named "a" of type '0' gives "name":"61" and "type":"30".
std::string tarSpec(const std::vector<TarEntry>& entries, TarFormat format, std::string_view op,
                    std::int64_t size) {
  std::string s = "{\"op\":\"" + std::string(op) + "\",\"format\":\"" + formatName(format) +
                  "\",\"size\":" + std::to_string(size) + ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TarEntry& e = entries[i];
    if (i > 0) s += ",";
    s += "{\"name\":" + jsonString(e.name) + ",\"content\":" + jsonString(e.content) +
         ",\"type\":" + jsonString(std::string(1, e.type)) + ",\"link\":" + jsonString(e.linkName) +
         ",\"mode\":" + std::to_string(e.mode) + "}";
  }
  return s + "]}";
}

}  // namespace

std::string runTool(const std::string& program, std::vector<std::string> args, const std::string& input,
                    const std::string& dir) {
  // A hung tool fails the test after 120 seconds instead of blocking it.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(120));
  // Standard output is bounded at 1 << 30 bytes and standard error at 1 << 20, each paired with
  // the error to report when it is passed.
  process::RunOptions opts({std::size_t{1} << 30, Error::msg("tool output too long")},
                           {1 << 20, Error::msg("stderr")});
  opts.input = input;
  // The environment is only a fixed locale and PATH, so tool output does not vary with the
  // caller's settings.
  auto r = process::run(ctx,
                        {.program = program,
                         .args = std::move(args),
                         .env = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"},
                         .dir = dir},
                        opts);
  // EXPECT rather than ASSERT: the test goes on and gets whatever output was captured.
  EXPECT_TRUE(r.status) << program << ": " << r.status.error().text() << "\n" << r.errorOutput;
  return r.output;
}

std::string runPython(const std::string& script, const std::string& input) {
  return runTool("/usr/bin/python3", {"-c", script}, input);
}

std::string pythonTar(const std::vector<TarEntry>& entries, TarFormat format) {
  return runPython(kTarScript, tarSpec(entries, format, "tar", 0));
}

std::string pythonTarHeader(const std::string& name, std::int64_t size, TarFormat format, char type) {
  // The entry has empty content; the header's size is passed separately, so it can be far larger
  // than anything written.
  return runPython(kTarScript, tarSpec({{.name = name, .type = type}}, format, "header", size));
}

// With --no-recursion, only the listed names are archived, in the given order; the parent
// directories made here are not listed and stay out of the archive. Owner, group and mtime are
// fixed so the bytes are reproducible.
std::string gnuTar(const std::vector<TarEntry>& files, const std::string& formatFlag) {
  fs::testing::TestTree tree;
  std::vector<std::string> args = {"--create",  "--file=-",   formatFlag,      "--owner=0",
                                   "--group=0", "--mtime=@0", "--no-recursion"};
  for (const TarEntry& f : files) {
    std::string path = tree / f.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << f.content;
    args.push_back(f.name);
  }
  return runTool("/usr/bin/tar", args, "", tree.path());
}

// -c writes to standard output; -n leaves the name and time out of the gzip header.
std::string gzipTool(const std::string& bytes) { return runTool("/usr/bin/gzip", {"-c", "-n"}, bytes); }

// Each call returns bytes from one segment only, so a read can be shorter than buf. For example,
// {repeat = 5000, fill = 0} read with a 4096-byte buffer gives 4096, then 904, then moves on. A
// segment with neither bytes nor repeat is skipped, and 0 means every segment is used up.
Result<std::size_t> SegmentReader::read(std::span<std::uint8_t> buf) {
  while (index_ < segments_.size()) {
    const Segment& s = segments_[index_];
    std::uint64_t size = s.bytes.empty() ? s.repeat : s.bytes.size();
    if (offset_ == size) {
      ++index_;
      offset_ = 0;
      continue;
    }
    // The cast cannot truncate, because the minimum is bounded by buf.size().
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - offset_));
    if (s.bytes.empty()) {
      std::memset(buf.data(), s.fill, n);
    } else {
      std::memcpy(buf.data(), s.bytes.data() + offset_, n);
    }
    offset_ += n;
    return n;
  }
  return std::size_t{0};
}

}  // namespace zorv::testing
