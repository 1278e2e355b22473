/*
 * Tests the bounded readers and the strict decoder on real entries made in a TestTree: regular
 * files inside and outside the bound, links, named pipes, a socket and a character device, then
 * JSON that the record does not declare. Each refusal is matched by its exact text, so changing a
 * message in json.cpp means changing it here too.
 */
#include "runtime/manager/json.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

// The chmod after the write sets the exact mode whatever the umask is, so the 0640 case really has
// group bits set.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

TEST(ReadBoundedFileTest, MissingPathTestsAsAbsent) {
  TestTree t;
  // Nothing is created at this path, so the lstat in openBoundedFile is the step that fails.
  auto r = readBoundedFile(t / "enrollment.json", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lstat " + (t / "enrollment.json") + ": no such file or directory");
  // The not-found test must survive wrapping, since callers such as LegacyController::load add
  // context before testing for absence.
  EXPECT_TRUE(r.error().wrap("reading enrollment").wrap("boot").isNotFound());
}

// With a bound of 4, "exact" (4 bytes) is the only entry accepted; "over" has 5 bytes and "empty"
// has 0, below the 1-byte minimum.
TEST(ReadBoundedFileTest, OnlyRegularFilesWithinTheBound) {
  TestTree t;
  writeFile(t / "exact", "1234");
  writeFile(t / "over", "12345");
  writeFile(t / "empty", "");
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("exact", (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // A listening socket: opening it would fail with the system's "no such
  // device or address" rather than the refusal.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = t / "socket";
  // addr is zero-filled, so a path shorter than sun_path keeps a terminating null after the copy.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The null device's numbers: refused before it is ever opened.
  ASSERT_EQ(::mknod((t / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);

  EXPECT_EQ(readBoundedFile(t / "exact", 4).value(), "1234");
  // The refusal names only the base name, so the expected text can be built from the loop
  // variable.
  for (std::string name : {"over", "empty", "dir", "link", "fifo", "socket", "device"}) {
    auto r = readBoundedFile(t / name, 4);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "regular bounded file required: " + name);
  }
  ::close(sock);
}

TEST(ReadPrivateManagerReceiptTest, OwnerOnlyAndBounded) {
  TestTree t;
  writeFile(t / "ok", "{}");
  writeFile(t / "shared", "{}", 0640);
  writeFile(t / "empty", "");
  writeFile(t / "big", "12345");

  // The receipt reader does no lstat first; the file is opened and checked through its handle.
  EXPECT_EQ(readPrivateManagerReceipt(t / "ok", 4).value(), "{}");
  struct Case {
    std::string name;
    std::string want;
  };
  // "missing" fails in the open, not an lstat, because this reader has no lstat step.
  const std::vector<Case> cases = {
      {"shared", "owner-only private settings required"},
      {"empty", "bounded private Manager receipt required"},
      {"big", "bounded private Manager receipt required"},
      {"missing", "open " + (t / "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = readPrivateManagerReceipt(t / c.name, 4);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ReadPrivateManagerReceiptTest, APlantedPipeOrLinkIsRefusedWithoutWaiting) {
  TestTree t;
  writeFile(t / "ok", "{}");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("ok", (t / "link").c_str()), 0);
  // The read runs on its own thread so that an open blocked on the pipe shows up as a timeout and
  // not as a hung test.
  auto read = std::async(std::launch::async, [&] { return readPrivateManagerReceipt(t / "fifo", 4); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open, so that the failure ends the test.
    int writer = ::open((t / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    read.wait();
    // The writer is closed only when its own open succeeded.
    if (writer >= 0) ::close(writer);
    FAIL() << "the open of a named pipe waited for a writer";
  }
  auto r = read.get();
  // The pipe has mode 0600 but is still refused with the owner-only message, because the handle
  // check also refuses anything that is not a regular file.
  EXPECT_EQ(r ? "" : r.error().text(), "owner-only private settings required");
  // O_NOFOLLOW makes the open of a final link fail with ELOOP, reported as the open error.
  auto linked = readPrivateManagerReceipt(t / "link", 4);
  EXPECT_EQ(linked ? "" : linked.error().text(),
            "open " + (t / "link") + ": too many levels of symbolic links");
}

// Nests itself through history, so the duplicate and unknown-key checks are exercised below the
// top level.
struct Pointer {
  std::string releaseName;
  std::uint64_t generation = 0;
  std::vector<Pointer> history;
};
constexpr auto jsonFields(json::Tag<Pointer>) {
  return json::record<Pointer>("Pointer", json::field("releaseName", &Pointer::releaseName),
                               json::field("generation", &Pointer::generation),
                               json::field("history", &Pointer::history, json::omitEmpty));
}

TEST(StrictJSONTest, RefusesWhatTheRecordDoesNotSay) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  // Repeating a key in different array elements is allowed, keys are matched case by case, empty
  // input fails with "EOF", and 1.0 and -1 do not fit a uint64.
  const Case cases[] = {
      {"{\"releaseName\":\"r\",\"generation\":1}\n", ""},
      {"{\"releaseName\":\"r\",\"releaseName\":\"s\"}", "duplicate JSON property"},
      {"{\"history\":[{\"generation\":1,\"generation\":2}]}", "duplicate JSON property"},
      {"{\"history\":[{\"generation\":1},{\"generation\":2}],\"generation\":3}", ""},
      {"{\"history\":[{\"extra\":1}]}", "json: unknown field \"extra\""},
      {"{\"ReleaseName\":\"r\"}", "json: unknown field \"ReleaseName\""},
      {"{} {}", "trailing JSON content"},
      {"{}x", "trailing JSON content"},
      {"", "EOF"},
      {"{\"generation\":1.0}", "json: cannot unmarshal number into Pointer.generation of type uint64"},
      {"{\"generation\":-1}", "json: cannot unmarshal number into Pointer.generation of type uint64"},
  };
  for (const auto& c : cases) {
    Pointer p;
    Status s = strictJSON(c.input, p);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.input << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.input;
      EXPECT_EQ(s.error().text(), c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace zorv::manager
