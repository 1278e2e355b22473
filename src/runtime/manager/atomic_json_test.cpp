/*
 * Tests atomicJSON, which writes a JSON document through a temporary .state- file in the target's
 * directory and then renames it over the target. The checks cover the exact indented, escaped
 * output with one trailing newline and a mode set regardless of umask. They also check that any
 * failure leaves the previous document and no temporary file, and that a document over the
 * reader's limit is refused before writing.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/json.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;

// A limit well above every document here, for the tests that are not about size.
constexpr std::size_t kLimit = 65536;

// Small record with a string, a list and a map, enough to show escaping, empty arrays and nested
// indentation.
struct Doc {
  std::string text;
  std::vector<int> list;
  std::map<std::string, std::string> map;
};

constexpr auto jsonFields(json::Tag<Doc>) {
  using json::field;
  return json::record<Doc>("Doc", field("text", &Doc::text), field("list", &Doc::list),
                           field("map", &Doc::map));
}

// Sorted file names in dir, used to prove that no temporary file survives a write.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicJSON, IndentedEscapedWithOneNewlineAndExactMode) {
  TestTree t;
  const std::string path = t / "doc.json";
  // A umask of 0077 would cut 0644 to 0600 if the mode came only from the create, so reading back
  // 0644 shows the mode is set explicitly.
  mode_t old = ::umask(0077);
  auto st = atomicJSON(path, Doc{.text = "<a&b>", .list = {}, .map = {{"b", "2"}, {"a", "1"}}}, 0644, kLimit);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(slurp(path),
            "{\n  \"text\": \"\\u003ca\\u0026b\\u003e\",\n  \"list\": [],\n  \"map\": {\n    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n  }\n}\n");
  EXPECT_EQ(modeOf(path), 0644u);

  // With umask 0 the rewrite narrows 0644 to 0600, so an overwrite applies the requested mode too.
  old = ::umask(0);
  ASSERT_TRUE(atomicJSON(path, Doc{.text = "second", .list = {}, .map = {}}, 0600, kLimit).has_value());
  ::umask(old);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(slurp(path), "{\n  \"text\": \"second\",\n  \"list\": [],\n  \"map\": {}\n}\n");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"doc.json"});
}

TEST(AtomicJSON, FailuresKeepThePreviousDocumentAndNoTemporaryFile) {
  TestTree t;
  const std::string path = t / "doc.json";
  ASSERT_TRUE(atomicJSON(path, Doc{.text = "old", .list = {}, .map = {}}, 0600, kLimit).has_value());
  const std::string before = slurp(path);

  {
    // A write past the file size limit fails with EFBIG once the signal is ignored.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The 8-byte cap is below the new document's size; the limit and the handler are restored
    // before any assertion can return early.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = atomicJSON(path, Doc{.text = "a longer new document", .list = {}, .map = {}}, 0600, kLimit);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(st.has_value());
    // The error names the temporary .state- file in the same directory, not the target.
    EXPECT_TRUE(st.error().text().starts_with("write " + (t / ".state-"))) << st.error().text();
    EXPECT_TRUE(st.error().text().ends_with(": file too large")) << st.error().text();
  }
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"doc.json"});

  // The rename fails over a non-empty directory of the target's name.
  std::filesystem::create_directories(t / "taken/inner");
  // The temporary file written before the failed rename is removed, so only the two earlier
  // entries remain.
  auto st = atomicJSON(t / "taken", Doc{}, 0600, kLimit);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("rename " + (t / ".state-"))) << st.error().text();
  EXPECT_EQ(names(t.path()), (std::vector<std::string>{"doc.json", "taken"}));

  // A missing directory fails at the create.
  st = atomicJSON(t / "missing/doc.json", Doc{}, 0600, kLimit);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().isNotFound()) << st.error().text();
}

// The bound is the reader's: a document whose file (encoding plus newline) is
// exactly the limit is written and reads back; one byte more is refused
// before anything is written, leaving the previous document alone.
TEST(AtomicJSON, RefusesADocumentItsReaderWouldRefuse) {
  TestTree t;
  const std::string path = t / "doc.json";
  const Doc previous{.text = "previous", .list = {}, .map = {}};
  const Doc next{.text = std::string(300, 'x'), .list = {1, 2}, .map = {}};
  // The bytes a reader sees: the indented encoding plus one newline.
  const std::size_t fileBytes = json::encode(next, true).size() + 1;

  struct Case {
    std::size_t limit;
    bool written;
  };
  // One byte under the file size is refused, while exactly the file size is written.
  for (const Case& c : {Case{fileBytes - 1, false}, Case{fileBytes, true}}) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(atomicJSON(path, previous, 0600, kLimit).has_value());
    const std::string before = slurp(path);

    Status st = atomicJSON(path, next, 0600, c.limit);
    EXPECT_EQ(names(t.path()), std::vector<std::string>{"doc.json"});
    if (!c.written) {
      ASSERT_FALSE(st.has_value());
      // The refusal names only the file's base name.
      EXPECT_EQ(st.error().text(), "doc.json exceeds its read limit");
      EXPECT_EQ(slurp(path), before);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // Reading back with the same limit returns exactly limit bytes, and strictJSON parses them
    // into an equal document.
    Result<std::string> read = readBoundedFile(path, c.limit);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->size(), c.limit);
    Doc back;
    ASSERT_TRUE(strictJSON(*read, back).has_value());
    EXPECT_EQ(back.text, next.text);
    EXPECT_EQ(back.list, next.list);
  }

  // A missing target directory is not even looked at.
  Status st = writeDocumentDurable(t / "missing/doc.json", "{}", 0600, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "doc.json exceeds its read limit");
}

}  // namespace
}  // namespace zorv::manager
