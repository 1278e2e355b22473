/*
 * Tests TarWriter by writing USTAR archives and checking them three ways: byte for byte against
 * python's tarfile, by extraction with the system tar and tarfile, and by reading them back with
 * TarReader. writeArchive gives each member a header, then its content in two halves, then closes
 * the writer. Other tests check three rules. A header that cannot fit writes nothing. Content must
 * match the declared size before another header or a close is accepted. After one failed output
 * write, every later call reports that same error.
 */
#include "base/archive/tar_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/archive/tar.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::archive {
namespace {

using zorv::testing::TarEntry;
using zorv::testing::TarFormat;

std::string bytesOfSize(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // A repeatable pattern in which the seed tells members apart. Because 131 is odd, (i * 131) &
  // 0xff takes all 256 values as i runs over any 256 consecutive indices, so a 512-byte member
  // holds every byte value twice.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + 7) & 0xff);
  return s;
}

// Views the string's bytes as unsigned bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Uses EXPECT rather than ASSERT so that one refused member still lets the remaining members and
// the close run, and every failure is reported.
std::string writeArchive(const std::vector<TarEntry>& entries) {
  io::StringWriter out;
  TarWriter tar(out);
  for (const TarEntry& e : entries) {
    auto h = tar.writeHeader(e.name, e.content.size());
    EXPECT_TRUE(h) << e.name << ": " << h.error().text();
    // Two writes, so that a member arrives in pieces as it does from a file.
    std::string_view c = e.content;
    // The halves are split at size / 2. The 513-byte member goes out as 256 then 257 bytes, and an
    // empty member as two empty writes.
    EXPECT_TRUE(tar.write(span(c.substr(0, c.size() / 2))));
    EXPECT_TRUE(tar.write(span(c.substr(c.size() / 2))));
  }
  EXPECT_TRUE(tar.close());
  return out.out;
}

// Names at the edges of the header: the whole name field, the first name
// that needs the prefix, and the longest that prefix and name can hold.
const std::string kName100 = "state/data/" + std::string(89, 'a');
// kName100 is 11 + 89 = 100 bytes and fills the name field alone. kName101 is 11 + 40 + 1 + 49 =
// 101, so it must be split at its last slash. kName256 splits into a 155-byte prefix and a
// 100-byte name, each filling its field.
const std::string kName101 = "state/data/" + std::string(40, 'b') + "/" + std::string(49, 'c');
const std::string kName256 = "state/data/" + std::string(144, 'd') + "/" + std::string(100, 'e');

// The sizes cover a small member, an empty one, exactly one 512-byte block, and one byte past a
// block, which needs padding to 1024.
std::vector<TarEntry> edgeMembers() {
  return {
      {.name = "manifest.json", .content = "{}"},
      {.name = kName100, .content = ""},
      {.name = kName101, .content = bytesOfSize(512, 1)},
      {.name = kName256, .content = bytesOfSize(513, 2)},
  };
}

// python's tarfile lays out the same USTAR members with the same fields; it
// pads the archive to its 10,240-byte record, which ours leaves out.
TEST(TarWriter, ByteForByteWhatTarfileWrites) {
  std::vector<TarEntry> entries = edgeMembers();
  // TarWriter takes no mode, and the extraction test shows it writes 0600. Giving tarfile the same
  // mode lets the headers match.
  for (TarEntry& e : entries) e.mode = 0600;
  std::string theirs = zorv::testing::pythonTar(entries, TarFormat::Ustar);
  std::string ours = writeArchive(entries);
  // Ours may only be shorter, by tarfile's record padding, so mismatch can walk ours against
  // theirs without running past the end of theirs.
  ASSERT_LE(ours.size(), theirs.size());
  EXPECT_EQ(ours.size() % 512, 0u);
  auto differ = std::mismatch(ours.begin(), ours.end(), theirs.begin());
  EXPECT_EQ(differ.first, ours.end()) << "first difference at byte " << (differ.first - ours.begin());
  // Whatever tarfile writes past our end must be zero padding only.
  EXPECT_EQ(theirs.substr(ours.size()), std::string(theirs.size() - ours.size(), '\0'));
}

// uid and gid default to 1 and perm to 0. A name missing from the map is created by operator[]
// with these defaults and then fails the 0600 and owner-0 checks instead of passing.
struct Extracted {
  std::string content;
  mode_t perm = 0;
  uid_t uid = 1;
  gid_t gid = 1;
};

// Files under root as an extractor left them, by relative name.
std::map<std::string, Extracted> filesUnder(const std::string& root, const std::vector<TarEntry>& expected) {
  std::map<std::string, Extracted> out;
  for (const TarEntry& e : expected) {
    std::string path = root + "/" + e.name;
    struct stat st {};
    // lstat does not follow a symlink at the path, and anything but a regular file is left out, so
    // the size check in the caller catches a member extracted as another type.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.name] = {fs::testing::slurp(path), st.st_mode & 07777, st.st_uid, st.st_gid};
  }
  return out;
}

TEST(TarWriter, ExtractedByTarfileGnuTarAndOurReader) {
  // The lengths are asserted first, because every edge the names are meant to hit depends on them.
  ASSERT_EQ(kName100.size(), 100u);
  ASSERT_EQ(kName101.size(), 101u);
  ASSERT_EQ(kName256.size(), 256u);
  const std::vector<TarEntry> entries = edgeMembers();
  const std::string archive = writeArchive(entries);

  struct Extractor {
    std::string what;
    std::function<std::map<std::string, Extracted>()> run;
  };
  std::vector<Extractor> extractors = {
      {"tar -xf",
       [&] {
         fs::testing::TestTree tree;
         // With -f -, tar reads the archive from standard input.
         zorv::testing::runTool("/usr/bin/tar", {"-xf", "-"}, archive, tree.path());
         return filesUnder(tree.path(), entries);
       }},
      {"tarfile",
       [&] {
         fs::testing::TestTree tree;
         // tarfile reports what it read in each header, then extracts.
         std::string seen = zorv::testing::runPython(fmt::format(R"(
import io, sys, tarfile
with tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read()), mode="r:") as t:
    for m in t.getmembers():
        assert m.isreg() and m.type == tarfile.REGTYPE, m.name
        assert (m.mode, m.uid, m.gid, m.mtime, m.uname, m.gname) == (0o600, 0, 0, 0, "", ""), m.name
        assert m.linkname == "" and m.pax_headers == {{}}, m.name
    t.extractall("{}")
print("ok")
)",
                                                                 tree.path()),
                                                     archive);
         // The script prints "ok" only after every header passed its asserts and the extraction
         // finished.
         EXPECT_EQ(seen, "ok\n");
         return filesUnder(tree.path(), entries);
       }},
  };
  for (const Extractor& x : extractors) {
    std::map<std::string, Extracted> got = x.run();
    // Equal counts alone do not prove the names match. Any name not found is caught below through
    // its default Extracted.
    ASSERT_EQ(got.size(), entries.size()) << x.what;
    for (const TarEntry& e : entries) {
      const Extracted& f = got[e.name];
      EXPECT_TRUE(f.content == e.content) << x.what << " " << e.name;
      EXPECT_EQ(f.perm, 0600u) << x.what << " " << e.name;
      EXPECT_EQ(f.uid, 0u) << x.what << " " << e.name;
      EXPECT_EQ(f.gid, 0u) << x.what << " " << e.name;
    }
  }
}

TEST(TarWriter, HeadersItCannotWriteWriteNothing) {
  // 2^33 - 1 is 77777777777 in octal, the largest size that fits the size field's 11 digits.
  const std::uint64_t kMaxSize = (std::uint64_t{1} << 33) - 1;  // 11 octal digits
  struct Case {
    std::string what;
    std::string name;
    std::uint64_t size;
    std::string error;
  };
  // Each case hits one limit. A last segment over 100 bytes exceeds the name field, and a first
  // segment over 155 bytes exceeds the prefix. A name with no slash cannot be split. A NUL byte
  // and a size one over kMaxSize are reported with the same error.
  for (const Case& c : std::vector<Case>{
           {"101-byte last segment", "state/data/" + std::string(101, 'x'), 0, "tar header field too long"},
           {"156-byte first segment", std::string(156, 'a') + "/b", 0, "tar header field too long"},
           {"one segment of 101", std::string(101, 'a'), 0, "tar header field too long"},
           {"a NUL byte", std::string("state/da\0ta", 11), 0, "tar header field too long"},
           {"size of 12 octal digits", "big", kMaxSize + 1, "tar header field too long"},
           {"largest size", "big", kMaxSize, ""},
       }) {
    io::StringWriter out;
    TarWriter tar(out);
    auto st = tar.writeHeader(c.name, c.size);
    // An empty error text marks the one case that must succeed. Its header is read back so that
    // the size is shown to survive the octal encoding.
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().text();
      io::BytesReader in(out.out);
      TarReader reader(in);
      auto h = reader.next();
      ASSERT_TRUE(h) << c.what;
      EXPECT_EQ(static_cast<std::uint64_t>(h->size), c.size) << c.what;
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
    EXPECT_TRUE(is(st.error(), ErrTarFieldTooLong())) << c.what;
    // A refused header must leave the output empty, so the archive written so far stays valid.
    EXPECT_EQ(out.out, "") << c.what;
  }
}

TEST(TarWriter, ContentMustMatchItsHeader) {
  io::StringWriter out;
  TarWriter tar(out);
  // Each refusal is checked for its text and for leaving the output exactly as long as before the
  // call.
  auto expectError = [&](Status st, const Error& want, std::size_t outSize, const char* what) {
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().text(), want.text()) << what;
    EXPECT_EQ(out.out.size(), outSize) << what << ": the refused call wrote";
  };

  // Before any header the writer expects no content, so even one byte is too long.
  expectError(tar.write(span("x")), ErrTarWriteTooLong(), 0, "content before any header");
  ASSERT_TRUE(tar.writeHeader("a", 3));
  // The four bytes are refused whole: only the 512-byte header is present, and the member can
  // still take its three bytes.
  expectError(tar.write(span("abcd")), ErrTarWriteTooLong(), 512, "four bytes for three");
  ASSERT_TRUE(tar.write(span("abc")));
  expectError(tar.write(span("d")), ErrTarWriteTooLong(), 515, "a byte after the member");

  ASSERT_TRUE(tar.writeHeader("b", 2));
  ASSERT_TRUE(tar.write(span("x")));
  // Member a went out as 512 + 3 bytes. The header for b padded it to 1024, then added 512, and
  // "x" added 1, giving 1537.
  expectError(tar.writeHeader("c", 0), ErrTarMemberShort(), 3 * 512 + 1, "a header after a short member");
  expectError(tar.close(), ErrTarMemberShort(), 3 * 512 + 1, "the close after a short member");
  // A refused header or close leaves the short member open, so its last byte can still complete
  // it.
  ASSERT_TRUE(tar.write(span("y")));
  ASSERT_TRUE(tar.close());
  ASSERT_TRUE(tar.close()) << "a second close";
  // The two members take two blocks each. The close adds two zero blocks, for six in all. The
  // second close wrote nothing more.
  EXPECT_EQ(out.out.size(), 6u * 512);
  EXPECT_FALSE(tar.writeHeader("d", 0));
  expectError(tar.write(span("z")), ErrTarWriteTooLong(), 6 * 512, "content after the close");

  // Reading back shows that none of the refused calls left bytes in the archive.
  io::BytesReader in(out.out);
  TarReader reader(in);
  std::vector<std::string> got;
  while (auto h = reader.next()) {
    auto all = io::readAll(reader, 100);
    got.push_back(h->name + "=" + std::string(all->begin(), all->end()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a=abc", "b=xy"}));
}

// Fails every write from the nth on.
class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(int okWrites) : left_(okWrites) {}
  Status write(std::span<const std::uint8_t>) override {
    // Post-decrement: with okWrites of 1 the first call passes, and every later call, the first
    // included when okWrites is 0, fails.
    if (left_-- > 0) return ok();
    return fail("disk full");
  }

 private:
  int left_;
};

TEST(TarWriter, AnOutputErrorEndsTheStream) {
  // One permitted write is enough for the header. The member's content is the first write to fail.
  FailingWriter out(1);
  TarWriter tar(out);
  ASSERT_TRUE(tar.writeHeader("a", 1));
  EXPECT_EQ(tar.write(span("x")).error().text(), "disk full");
  // Nothing after a broken write may look as if it succeeded.
  EXPECT_EQ(tar.close().error().text(), "disk full");
  EXPECT_EQ(tar.writeHeader("b", 0).error().text(), "disk full");
}

}  // namespace
}  // namespace zorv::archive
