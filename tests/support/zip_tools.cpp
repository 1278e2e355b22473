/*
 * Builds zip archives for tests with two outside tools: python3's zipfile, driven by an embedded
 * script that reads a JSON request on stdin, and the zip program run in a scratch tree. specOf
 * turns entries into that JSON. The same text is the key of one process-wide cache that pythonZip
 * and pythonZipAhead share under a mutex, so a member list zipped before, alone or in a batch, is
 * returned without another python3 run. zipTool lays the files down on disk, runs zip there and
 * reads the archive back.
 */
#include "tests/support/zip_tools.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

namespace {

// Hex carries any bytes, including names that are not UTF-8, through JSON unchanged; the script
// turns them back with bytes.fromhex.
std::string hex(std::string_view s) { return encoding::hexEncode(encoding::bytesOf(s)); }

// Damage is done after zipfile has written the archive, through the offsets
// it recorded, so that the archive is otherwise exactly the tool's.
constexpr const char* kZipScript = R"(
import io, json, struct, sys, zipfile
h = lambda s: bytes.fromhex(s)

def make(spec):
    out = io.BytesIO()
    infos = []
    with zipfile.ZipFile(out, "w") as z:
        for e in spec:
            name = h(e["name"])
            # zipfile writes only ASCII or UTF-8 names: any other bytes are put
            # in place of a stand-in of the same length afterwards.
            shown = name.decode("ascii") if name.isascii() else "n" * len(name)
            zi = zipfile.ZipInfo(shown, (1980, 1, 1, 0, 0, 0))
            zi.compress_type = zipfile.ZIP_DEFLATED if e["deflate"] else zipfile.ZIP_STORED
            zi.external_attr = e["attributes"]
            zi.create_system = e["creator"]
            z.writestr(zi, h(e["content"]))
            infos.append((zi, e))
    data = bytearray(out.getvalue())
    # One pass over the central directory, so that archives of many thousand
    # members are made in linear time.
    central_of = {}
    pos = data.find(b"PK\x01\x02")
    while data[pos:pos + 4] == b"PK\x01\x02":
        central_of[struct.unpack_from("<I", data, pos + 42)[0]] = pos
        n, x, c = struct.unpack_from("<HHH", data, pos + 28)
        pos += 46 + n + x + c
    for zi, e in infos:
        local = zi.header_offset
        name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
        start = local + 30 + name_len + extra_len
        pos = central_of[local]
        name = h(e["name"])
        data[local + 30:local + 30 + name_len] = name
        data[pos + 46:pos + 46 + len(name)] = name
        if e["damage"]:
            data[start] ^= 0xFF
        if e["method"] >= 0:
            struct.pack_into("<H", data, local + 8, e["method"])
            struct.pack_into("<H", data, pos + 10, e["method"])
        if e["declared"] >= 0:
            struct.pack_into("<I", data, local + 22, e["declared"])
            struct.pack_into("<I", data, pos + 24, e["declared"])
        if e["encrypted"]:
            struct.pack_into("<H", data, local + 6, struct.unpack_from("<H", data, local + 6)[0] | 1)
            struct.pack_into("<H", data, pos + 8, struct.unpack_from("<H", data, pos + 8)[0] | 1)
    return bytes(data)

# One member list, or several whose archives follow one another, each
# after its length as eight little-endian bytes.
req = json.load(sys.stdin)
if req["batch"]:
    for spec in req["specs"]:
        a = make(spec)
        sys.stdout.buffer.write(struct.pack("<Q", len(a)) + a)
else:
    sys.stdout.buffer.write(make(req["specs"][0]))
)";

// The fields match what the script's make reads. "deflate" is sent false for damaged members so
// the flipped byte lands in stored content. Equal entry lists give equal text, which is what lets
// the text serve as the cache key.
std::string specOf(const std::vector<ZipEntry>& entries) {
  std::string spec = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (i > 0) spec += ",";
    spec += fmt::format(
        R"({{"name":"{}","content":"{}","creator":{},"attributes":{},"deflate":{},"damage":{},"method":{},"encrypted":{},"declared":{}}})",
        hex(e.name), hex(e.content), e.creator, e.attributes, e.deflate && !e.damageContent, e.damageContent,
        e.method, e.encrypted, e.declaredSize);
  }
  return spec + "]";
}

// zipfile's output is a function of the member list (fixed times, one zlib):
// tables that zip the same members again take the archive made before.
// Large member lists are not kept: a test of big contents zips them once.
constexpr std::size_t kKeptSpec = 16 << 20;

// Archives already made, keyed by spec text; every read and write of archives happens with mu
// held.
struct Made {
  std::mutex mu;
  std::map<std::string, std::string> archives;

  // Empty output, as from a failed run, is not kept, nor is any spec over kKeptSpec (16 MiB).
  // emplace leaves an existing entry for the same spec as it was.
  void keep(std::string spec, const std::string& archive) {
    if (!archive.empty() && spec.size() <= kKeptSpec) archives.emplace(std::move(spec), archive);
  }
};

// A function-local static, so there is one cache for the whole process, built on first use.
Made& made() {
  static Made m;
  return m;
}

}  // namespace

std::string pythonZip(const std::vector<ZipEntry>& entries) {
  std::string spec = specOf(entries);
  Made& m = made();
  std::lock_guard lock(m.mu);
  // The lock is held through the python3 run, so a second caller with the same spec waits and then
  // finds the archive kept.
  if (auto known = m.archives.find(spec); known != m.archives.end()) return known->second;
  std::string archive = runPython(kZipScript, R"({"batch":false,"specs":[)" + spec + "]}");
  m.keep(std::move(spec), archive);
  return archive;
}

void pythonZipAhead(const std::vector<std::vector<ZipEntry>>& lists) {
  std::vector<std::string> specs;
  std::string request = R"({"batch":true,"specs":[)";
  for (const auto& entries : lists) {
    specs.push_back(specOf(entries));
    request += (specs.size() > 1 ? "," : "") + specs.back();
  }
  // The output holds the archives in request order, each after its length as eight little-endian
  // bytes.
  std::string out = runPython(kZipScript, request + "]}");
  Made& m = made();
  std::lock_guard lock(m.mu);
  std::size_t at = 0;
  for (std::string& spec : specs) {
    std::uint64_t size = 0;
    // Truncated output ends the loop; the remaining specs are not kept and pythonZip makes them
    // itself when asked.
    if (out.size() - at < sizeof size) break;
    // Bytes 10 02 00 00 00 00 00 00 give 0x10 | 0x02 << 8 = 0x210, that is 528.
    for (std::size_t i = 0; i < sizeof size; ++i)
      size |= static_cast<std::uint64_t>(static_cast<unsigned char>(out[at + i])) << (8 * i);
    at += sizeof size;
    if (out.size() - at < size) break;
    m.keep(std::move(spec), out.substr(at, size));
    at += size;
  }
}

std::string zipTool(const std::vector<ZipToolFile>& files) {
  fs::testing::TestTree tree;
  // The tool stores small files only when it writes to a file it can seek.
  std::vector<std::string> args = {"-q", "-X", "-y", "out.zip"};
  for (const ZipToolFile& f : files) {
    std::string path = tree / f.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!f.linkTarget.empty()) {
      // A failed symlink is recorded as a test failure, but the file is still passed to zip.
      EXPECT_EQ(::symlink(f.linkTarget.c_str(), path.c_str()), 0) << path;
    } else {
      fs::testing::writeFile(path, f.content);
    }
    args.push_back(f.name);
  }
  // Run from the tree, so member names are the relative names given.
  runTool("/usr/bin/zip", args, "", tree.path());
  return fs::testing::slurp(tree / "out.zip");
}

}  // namespace zorv::testing
