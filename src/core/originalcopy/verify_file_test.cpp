/*
 * Tests VerifyFile against a 0600 file of about 600 KiB, written fresh for each test, whose
 * metadata carries its size and hex SHA-256. The fixture's verify helper installs VerifyFileSeams
 * hooks that run at points inside VerifyFile: before the open, after the size check and after each
 * read. It wraps afterRead to total the bytes requested, and clears the hooks afterwards and again
 * in TearDown. Tests compare exact error texts, the bytes requested and the count of open
 * descriptors before and after, so each refusal is checked both for what it read and for any
 * descriptor it left open.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "core/originalcopy/copy.hpp"
#include "tests/support/original_copy_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::originalcopy {
namespace {

// Tests compare these texts whole, so any change of wording in VerifyFile must be repeated here;
// kTruncated is also compared with ": " and its cause's text appended.
const std::string kBoundedFile = "bounded regular original-copy file required";
const std::string kUnchanged = "unchanged current-user private original-copy inode required";
const std::string kSize = "exact original-copy encrypted file size required";
const std::string kTruncated = "encrypted original copy interrupted or truncated";
const std::string kTrailing = "trailing original-copy bytes";
const std::string kChecksum = "encrypted original-copy checksum differs";

// The count includes ".", ".." and the descriptor opendir holds, so only the difference between
// two calls means anything; those extra entries cancel out.
std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Spans more than one read buffer, so that a cancellation can fall between
// two reads.
std::string copyBytes() {
  // The size 614407 is odd, so no power-of-two buffer size divides it. The pattern mixes i*131
  // with i/977 so the bytes do not repeat in a short cycle; for example, i = 2 gives 262 & 0xff =
  // 6.
  std::string s(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Each test starts from a good copy: unless a test changes the file or meta_, verify() succeeds.
class VerifyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tree_ / "archive.zorvoriginal";
    // Mode 0600 is needed because 0640 is one of the refused cases.
    fs::testing::writeFile(path_, content_, 0600);
    meta_ =
        testing::transfer("0f8fad5b-d9cb-469f-a165-70867728950e", static_cast<std::int64_t>(content_.size()),
                          encoding::hexEncode(crypto::sha256(content_)));
  }
  // A backstop for a test that ends before verify() has reset the hooks.
  void TearDown() override { detail::setVerifyFileSeams({}); }

  // Runs VerifyFile with `seams`, counting the bytes asked of the file; a
  // blocked open ends the test program instead of hanging it.
  Result<Receipt> verify(detail::VerifyFileSeams seams = {}, const Context& ctx = Context::background()) {
    // Reset on each call, so a test that calls verify() several times sees only the last call's
    // total.
    requested_ = 0;
    auto user = seams.afterRead;
    // The caller's own afterRead still runs, after the count is added.
    seams.afterRead = [this, user](std::size_t n) {
      requested_ += n;
      if (user) user(n);
    };
    detail::setVerifyFileSeams(std::move(seams));
    ::alarm(20);
    auto r = VerifyFile(ctx, path_, meta_);
    ::alarm(0);
    // Cleared before returning, so the next call starts with no hooks left from this one.
    detail::setVerifyFileSeams({});
    return r;
  }

  fs::testing::TestTree tree_{"/var/lib"};
  std::string content_ = copyBytes();
  std::string path_;
  Metadata meta_;
  std::uint64_t requested_ = 0;
};

// The good path, and whether the proof changes with each part of the metadata.
TEST_F(VerifyFileTest, GoodCopyIsReadOnceAndProvesItsEnd) {
  const std::size_t fds = openDescriptors();
  auto r = verify();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->metadata, meta_);
  EXPECT_TRUE(r->Validate(meta_.scope));
  // The copy's size plus one: the one extra byte asked for is how the end of the file is shown.
  // Here 614407 bytes give 614408 requested.
  EXPECT_EQ(requested_, content_.size() + 1);
  EXPECT_EQ(openDescriptors(), fds);

  // The same file and metadata give the same proof; any change of the
  // metadata, a trusted key text included, gives another.
  EXPECT_EQ(verify()->proof, r->proof);
  meta_.trustedKeys["studio"] = testing::kOtherEd25519Pem;
  EXPECT_NE(verify()->proof, r->proof);
  // Restored from the receipt, which equals the original metadata (checked above), so each change
  // below is tested on its own.
  meta_ = r->metadata;
  meta_.challenge[0] = 'd';
  EXPECT_NE(verify()->proof, r->proof);
  meta_ = r->metadata;
  meta_.reference.protocolVersion = "v8";
  EXPECT_NE(verify()->proof, r->proof);
}

// Every refusal must happen before any byte is requested and must close whatever it opened.
TEST_F(VerifyFileTest, RefusalsReadNothingAndLeakNothing) {
  const std::string other = fs::testing::writeFile(tree_ / "other", content_, 0600);
  // Unlinks first, because symlink, mkfifo and mkdir all fail on an existing name.
  auto replace = [this](const std::function<void()>& make) {
    return [this, make] {
      ::unlink(path_.c_str());
      make();
    };
  };
  // The link points at a good copy with the same bytes, so the refusal can only come from the link
  // itself.
  auto asLink = [&] { ASSERT_EQ(::symlink(other.c_str(), path_.c_str()), 0); };
  auto asFifo = [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); };
  // before changes the file ahead of verify(); seams.beforeOpen changes it inside VerifyFile. The
  // same link or FIFO then gives kUnchanged rather than kBoundedFile, because it appears between
  // the first check and the open.
  struct Case {
    std::string name;
    std::function<void()> before;
    detail::VerifyFileSeams seams;
    std::string want;
  };
  const Case cases[] = {
      {"missing", [&] { ::unlink(path_.c_str()); }, {}, kBoundedFile},
      {"link", replace(asLink), {}, kBoundedFile},
      {"FIFO", replace(asFifo), {}, kBoundedFile},
      {"directory", replace([&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }), {}, kBoundedFile},
      {"empty", [&] { ASSERT_EQ(::truncate(path_.c_str(), 0), 0); }, {}, kBoundedFile},
      {"sparse, 33 GiB and 1 byte",
       [&] { ASSERT_EQ(::truncate(path_.c_str(), 35433480193), 0); },
       {},
       kBoundedFile},
      {"0640", [&] { ASSERT_EQ(::chmod(path_.c_str(), 0640), 0); }, {}, kUnchanged},
      {"another owner", [&] { ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0); }, {}, kUnchanged},
      {"link swapped in", {}, {.beforeOpen = replace(asLink)}, kUnchanged},
      {"FIFO swapped in", {}, {.beforeOpen = replace(asFifo)}, kUnchanged},
      {"one byte longer", [&] { fs::testing::writeFile(path_, content_ + "x", 0600); }, {}, kSize},
      {"one byte shorter", [&] { ASSERT_EQ(::truncate(path_.c_str(), content_.size() - 1), 0); }, {}, kSize},
  };
  // Each case first rebuilds the good copy. unlink removes a file, link or FIFO, and rmdir removes
  // the directory case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    fs::testing::writeFile(path_, content_, 0600);
    if (c.before) c.before();
    // Measured after the case's setup, which opens nothing that stays open.
    const std::size_t fds = openDescriptors();
    auto r = verify(c.seams);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // The size cases show the file's length is compared before any read. The sparse case, 33 GiB
    // and 1 byte, is refused even though it holds no data.
    EXPECT_EQ(requested_, 0u);
    EXPECT_EQ(openDescriptors(), fds);
  }
  // The metadata's own error comes first and unchanged.
  meta_.reference.bytes = 0;
  auto r = verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bounded original-copy reference and challenge required");
}

// Changes made after the checks have passed, and cancellation between reads, must still fail
// cleanly and close the file.
TEST_F(VerifyFileTest, ChangesDuringTheReadAndCancellation) {
  const std::size_t fds = openDescriptors();
  CancelFunc cancel;
  std::uint64_t seen = 0;
  // The file is shortened by 10 bytes after its size was accepted, so a read meets the end early;
  // this gives kTruncated, wrapping io::ErrEOF.
  auto shrink = [&] { ASSERT_EQ(::truncate(path_.c_str(), content_.size() - 10), 0); };
  // One byte is added after the size check, so the extra byte asked for at the end finds data;
  // this gives kTrailing with no cause.
  auto grow = [&] { ASSERT_EQ(::truncate(path_.c_str(), content_.size() + 1), 0); };
  auto cancelFirst = [&](std::size_t) { cancel(); };
  // Cancels once the running total reaches the copy's size, after the last byte of content but
  // before the end-of-file read. The error is then the bare cancellation, not kTruncated.
  auto cancelLast = [&](std::size_t n) {
    if ((seen += n) == content_.size()) cancel();
  };
  struct Case {
    std::string name;
    detail::VerifyFileSeams seams;
    std::string want;
    // The error the refusal keeps as its cause, or that it is itself.
    const Error* cause;
    // When true, the refusal wraps the cause; when false, the refusal is the cause and has no
    // cause of its own.
    bool wrapped;
  };
  const Case cases[] = {
      {"shrunk after the size check", {.afterSizeCheck = shrink}, kTruncated + ": EOF", &io::ErrEOF(), true},
      {"grown after the size check", {.afterSizeCheck = grow}, kTrailing, nullptr, false},
      {"cancelled after the first buffer",
       {.afterRead = cancelFirst},
       kTruncated + ": context canceled",
       &ErrCanceled(),
       true},
      {"cancelled after the last copy read",
       {.afterRead = cancelLast},
       "context canceled",
       &ErrCanceled(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::testing::writeFile(path_, content_, 0600);
    // Reset per case because cancelLast totals across calls.
    seen = 0;
    auto [ctx, cancelCtx] = Context::background().withCancel();
    // The hooks hold cancel by reference, so assigning it here makes them cancel this case's
    // context.
    cancel = cancelCtx;
    auto r = verify(c.seams, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(openDescriptors(), fds);
    if (c.cause == nullptr) continue;
    if (c.wrapped) {
      ASSERT_TRUE(r.error().cause());
      EXPECT_TRUE(is(*r.error().cause(), *c.cause));
      EXPECT_EQ(r.error().cause()->text(), c.cause->text());
    } else {
      EXPECT_TRUE(is(r.error(), *c.cause));
      EXPECT_FALSE(r.error().cause());
    }
  }

  // Same size, other bytes.
  std::string changed = content_;
  // Flipping one bit keeps the size, so only the checksum can catch the change.
  changed[12345] ^= 1;
  fs::testing::writeFile(path_, changed, 0600);
  auto r = verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kChecksum);
  EXPECT_EQ(openDescriptors(), fds);
}

}  // namespace
}  // namespace zorv::originalcopy
