/*
 * Checks the Error behaviour that callers rely on: system error texts, matching by errno and
 * sentinel identity through wraps and joins, and finding operation errors and typed attachments by
 * walking the chain. It also runs ZORV_TRY through failing and succeeding steps. Each test makes
 * chains from the public factories only.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(ErrorTest, SystemErrorForms) {
  // Expects the C library's messages with the first letter lowered.
  EXPECT_EQ(Error::sys(ENOENT, "lstat", "/x").text(), "lstat /x: no such file or directory");
  EXPECT_EQ(Error::sysRename(EXDEV, "/a", "/b").text(), "rename /a /b: invalid cross-device link");
  EXPECT_EQ(Error::sysBare(EAGAIN).text(), "resource temporarily unavailable");
  EXPECT_EQ(Error::sysBare(EEXIST).text(), "file exists");
  EXPECT_EQ(Error::sys(ELOOP, "open", "/l").text(), "open /l: too many levels of symbolic links");
}

TEST(ErrorTest, NotFoundIsErrnoNotText) {
  // Two wraps leave ENOENT reachable through the cause chain.
  Error missing = Error::sys(ENOENT, "lstat", "/x").wrap("reading journal").wrap("boot");
  EXPECT_TRUE(missing.isNotFound());
  EXPECT_TRUE(is(missing, ErrNotExist()));
  EXPECT_EQ(missing.text(), "boot: reading journal: lstat /x: no such file or directory");
  // Only ENOENT counts as not found; other errnos do not.
  EXPECT_FALSE(Error::sys(ENOTDIR, "lstat", "/x").isNotFound());
  // Text alone never decides.
  EXPECT_FALSE(Error::msg("lstat /x: no such file or directory").isNotFound());
}

TEST(ErrorTest, SentinelThroughWrapsAndJoins) {
  Error canceled = ErrCanceled().wrap("copying").wrap("backup");
  Error joined = join({Error::msg("first"), canceled});
  EXPECT_EQ(joined.text(), "first\nbackup: copying: context canceled");
  EXPECT_TRUE(is(joined, ErrCanceled()));
  EXPECT_FALSE(is(joined, ErrDeadlineExceeded()));
  // A fresh sentinel with the same text is a different identity.
  Error other = Error::sentinel("context canceled");
  EXPECT_FALSE(is(joined, other));
  EXPECT_FALSE(is(Error::msg("context canceled"), ErrCanceled()));
}

struct Kind {
  int detail = 0;
};

TEST(ErrorTest, AttachmentWithACauseIsFoundByTypeWithItsOwnTextAndCause) {
  // The attachment keeps its own text, and its cause carries the errno that sysErrno reports.
  Error inst = Error::attached("detail(x=1)", Kind{1}, Error::sysBare(ECONNREFUSED));
  EXPECT_EQ(inst.text(), "detail(x=1)");
  ASSERT_TRUE(inst.cause().has_value());
  EXPECT_EQ(inst.sysErrno(), ECONNREFUSED);
  // The attachment sits under an operation error, a wrap and a join, and is still reached depth
  // first.
  Error chain = join({Error::msg("other"), Error::operation("c", "m", inst).wrap("ctx")});
  auto found = findAttached<Kind>(chain);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->detail, 1);
  // The same words without the attachment are not it.
  EXPECT_FALSE(findAttached<Kind>(Error::msg("detail(x=1)").wrap("ctx")).has_value());
}

TEST(ErrorTest, OperationErrorFoundThroughChain) {
  Error op =
      Error::operation("runtime_busy", "Un'altra operazione Runtime e in corso", Error::sysBare(EAGAIN));
  EXPECT_EQ(op.text(), "Un'altra operazione Runtime e in corso");
  auto found = findOperationError(join({Error::msg("x"), op.wrap("activate")}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code, "runtime_busy");
  EXPECT_EQ(op.sysErrno(), EAGAIN);
  EXPECT_FALSE(findOperationError(Error::msg("plain")).has_value());
}

struct Attachment {
  std::string code;
  std::string message;
};

TEST(ErrorTest, AttachmentFoundThroughChainAndApartFromOperationError) {
  Error host = Error::attached("boom", Attachment{"network_command_failed", "boom"});
  EXPECT_EQ(host.text(), "boom");
  struct Case {
    std::string name;
    Error err;
    std::string wantCode;  // empty: nothing attached
  } cases[] = {
      {"bare", host, "network_command_failed"},
      {"wrapped twice", host.wrap("apply").wrap("network"), "network_command_failed"},
      {"joined after another", join({Error::msg("x"), host.wrap("apply")}), "network_command_failed"},
      {"first of two wins", join({host, Error::attached("y", Attachment{"second", "y"})}),
       "network_command_failed"},
      {"operation error only", Error::operation("runtime_operation_active", "busy"), ""},
      {"plain", Error::msg("boom"), ""},
      {"other type", Error::attached("n", 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = findAttached<Attachment>(c.err);
    EXPECT_EQ(found ? found->code : "", c.wantCode);
  }
  // The attachment is not an operation error.
  EXPECT_FALSE(findOperationError(host.wrap("x")).has_value());
  // The type must match exactly: the int attachment is found here, while the "other type" case
  // finds no Attachment.
  EXPECT_EQ(findAttached<int>(Error::attached("n", 7).wrap("w")), 7);
}

// Step 1 fails at the first ZORV_TRY and step 2 at the void one; any other step passes both, and v
// is 7.
Status failsAt(int step) {
  auto stepResult = [](bool bad) -> Result<int> {
    if (bad) return fail("step failed");
    return 7;
  };
  int v = ZORV_TRY(stepResult(step == 1));
  // On a Status, ZORV_TRY yields void, so it stands as a statement.
  ZORV_TRY(step == 2 ? Status(fail("void failed")) : Status(ok()));
  if (v != 7) return fail("wrong value");
  return ok();
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(failsAt(1).error().text(), "step failed");
  EXPECT_EQ(failsAt(2).error().text(), "void failed");
  EXPECT_TRUE(failsAt(0).has_value());
}

}  // namespace
}  // namespace zorv
