/*
 * Tests FlagSet through a helper that builds one fixed three-flag set, parses the given arguments
 * and records the targets, the leftover arguments, the error output and the status. Table-driven
 * cases cover accepted spellings, the boolean literals, diagnostics followed by usage, and help
 * requests.
 */
#include "base/flags/flags.hpp"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::flags {
namespace {

// Flags appear sorted by name, not in definition order. The boolean carries no type word, and each
// help text sits on its own line after a tab.
constexpr std::string_view kUsage =
    "Usage of status:\n"
    "  -config string\n"
    "    \tProtected enrollment configuration\n"
    "  -confirm\n"
    "    \tConfirm the change\n"
    "  -n int\n"
    "    \tHow many\n";

// The members start at the same values the flags take as defaults, so an unparsed flag is expected
// to keep these values.
struct Parsed {
  std::string config = "unset";
  bool confirm = false;
  std::int64_t n = 7;
  std::vector<std::string> rest;
  std::string stderrText;
  Status status;
};

// A new set is built for every call, so no state carries over between cases.
Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet set("status");
  // Defined out of order: the usage lists them by name.
  set.intVar(&p.n, "n", 7, "How many");
  set.stringVar(&p.config, "config", "unset", "Protected enrollment configuration");
  set.boolVar(&p.confirm, "confirm", false, "Confirm the change");
  std::ostringstream err;
  p.status = set.parse(args, err);
  // The leftover arguments are copied even on failure; parse has cleared them by then.
  p.rest = set.args();
  p.stderrText = err.str();
  return p;
}

TEST(FlagsTest, AcceptedForms) {
  using Args = std::vector<std::string>;
  // Each row gives arguments that must parse and the state expected afterwards.
  const struct {
    Args args;
    std::string config;
    bool confirm;
    std::int64_t n;
    Args rest;
  } cases[] = {
      {{}, "unset", false, 7, {}},
      {{"-config", "/a"}, "/a", false, 7, {}},
      {{"--config=/a", "x", "-n", "1"}, "/a", false, 7, {"x", "-n", "1"}},
      {{"--config", "/a", "--n=3"}, "/a", false, 3, {}},
      {{"-config="}, "", false, 7, {}},
      {{"-config=a=b"}, "a=b", false, 7, {}},
      // A non-boolean flag takes the next argument whatever it looks like.
      {{"-config", "-n"}, "-n", false, 7, {}},
      {{"-config", "--"}, "--", false, 7, {}},
      {{"-config", "a", "-config=b"}, "b", false, 7, {}},
      // A boolean never takes the next argument.
      {{"-confirm", "false"}, "unset", true, 7, {"false"}},
      {{"--confirm", "-confirm=F"}, "unset", false, 7, {}},
      {{"-n", "0x1f"}, "unset", false, 31, {}},
      {{"-n=-0b101"}, "unset", false, -5, {}},
      {{"-n", "010"}, "unset", false, 8, {}},
      {{"-n", "0o17"}, "unset", false, 15, {}},
      {{"-n", "1_000"}, "unset", false, 1000, {}},
      {{"-n", "+4"}, "unset", false, 4, {}},
      {{"-n", "-9223372036854775808"}, "unset", false, std::numeric_limits<std::int64_t>::min(), {}},
      {{"--", "-config", "x"}, "unset", false, 7, {"-config", "x"}},
      {{"-", "-config", "x"}, "unset", false, 7, {"-", "-config", "x"}},
      {{"x", "-config", "a"}, "unset", false, 7, {"x", "-config", "a"}},
      {{"-confirm", "--", "--"}, "unset", true, 7, {"--"}},
  };
  // A trace: for {"--config=/a", "x", "-n", "1"}, config takes "/a" inline, and "x" ends the
  // flags. So "-n" is never parsed, n stays 7 and all three trailing arguments are positional.
  for (const auto& c : cases) {
    Parsed p = parseArgs(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_TRUE(p.status) << where << ": " << p.status.error().text();
    EXPECT_EQ(p.config, c.config) << where;
    EXPECT_EQ(p.confirm, c.confirm) << where;
    EXPECT_EQ(p.n, c.n) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
    // A successful parse writes nothing to the error stream.
    EXPECT_EQ(p.stderrText, "") << where;
  }
}

TEST(FlagsTest, BooleanLiterals) {
  // Each true literal is tried alone, against the default of false.
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Parsed p = parseArgs({"-confirm=" + t});
    ASSERT_TRUE(p.status) << t;
    EXPECT_TRUE(p.confirm) << t;
  }
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // Each false literal follows a bare "-confirm". The later flag must override the true, which
    // shows the literal is really applied.
    Parsed p = parseArgs({"-confirm", "-confirm=" + f});
    ASSERT_TRUE(p.status) << f;
    EXPECT_FALSE(p.confirm) << f;
  }
}

// Every failure writes its diagnostic, a newline and then the full usage, and none of them is the
// help sentinel.
TEST(FlagsTest, DiagnosticsThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string diagnostic;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config", "a", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-confirm=x"}, R"(invalid boolean value "x" for -confirm: parse error)"},
      {{"--confirm="}, R"(invalid boolean value "" for -confirm: parse error)"},
      {{"-confirm=yes"}, R"(invalid boolean value "yes" for -confirm: parse error)"},
      {{"-confirm=a\"b\\\n\x01"}, R"(invalid boolean value "a\"b\\\n\x01" for -confirm: parse error)"},
      {{"-n", "x"}, R"(invalid value "x" for flag -n: parse error)"},
      {{"--n=08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-n", "1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n", ""}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n=0x1_0000_0000_0000_0000"},
       R"(invalid value "0x1_0000_0000_0000_0000" for flag -n: value out of range)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  // Two of the traces: "--n=08" fails as a parse error because a leading 0 selects octal, where 8
  // is not a digit. "9223372036854775808" is one above the int64 maximum, so it reports out of
  // range instead.
  for (const auto& c : cases) {
    Parsed p = parseArgs(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_FALSE(p.status) << where;
    EXPECT_EQ(p.status.error().text(), c.diagnostic) << where;
    EXPECT_FALSE(is(p.status.error(), ErrHelp())) << where;
    EXPECT_EQ(p.stderrText, c.diagnostic + "\n" + std::string(kUsage)) << where;
  }
}

// The help flag sits between a valid flag and an undefined one. Parsing stops at help, so "-bogus"
// is never reported. "-help=1" counts too, because the name is looked up with its value stripped.
TEST(FlagsTest, HelpRequestedPrintsUsageOnly) {
  for (std::string arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    Parsed p = parseArgs({"-config", "a", arg, "-bogus"});
    ASSERT_FALSE(p.status) << arg;
    EXPECT_EQ(p.status.error().text(), "flag: help requested") << arg;
    EXPECT_TRUE(is(p.status.error(), ErrHelp())) << arg;
    // For help, the output is the usage alone, with no diagnostic line before it.
    EXPECT_EQ(p.stderrText, kUsage) << arg;
  }
}

}  // namespace
}  // namespace zorv::flags
