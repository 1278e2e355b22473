/*
 * Checks DesktopEntry in two ways: an exact Exec line or exact error text for each table case, and
 * a silent run of desktop-file-validate on awkward paths.
 */
#include "runtime/manager/supervision/desktop.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

// Wraps an Exec value in the fixed entry text that DesktopEntry produces.
std::string entryWith(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Zorv Runtime\nComment=Managed local HMI\nExec=" + exec +
         "\nTerminal=false\nNoDisplay=true\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST(DesktopEntry, QuotesEachPathForTheExecKey) {
  constexpr const char* kFieldCodes = "desktop executable path cannot contain field codes or equals";
  constexpr const char* kPaths = "absolute canonical desktop launch paths required";
  struct Case {
    const char* name;
    std::string exe, enrollment, state;
    std::string want;  // the Exec value, or the error
    bool ok;
  };
  // Traced cases: /c\d becomes /c\\d as an argument, and doubling each backslash gives /c\\\\d;
  // /a"b becomes /a\"b, then /a\\"b; % is doubled only once because the second pass touches
  // backslashes alone. "m%" shows the field-code check runs before the path checks.
  const std::vector<Case> cases = {
      {"plain", "/usr/local/bin/m", "/etc/e.json", "/home/u/s",
       R"("/usr/local/bin/m" view --viewer-enrollment "/etc/e.json" --viewer-state "/home/u/s")", true},
      {"percent in the data paths", "/m", "/e%u.json", "/s%",
       R"("/m" view --viewer-enrollment "/e%%u.json" --viewer-state "/s%%")", true},
      {"quote, backslash, dollar, backquote", "/a\"b", "/c\\d", "/$e`f",
       R"("/a\\"b" view --viewer-enrollment "/c\\\\d" --viewer-state "/\\$e\\`f")", true},
      {"space", "/opt/my m", "/e", "/s", R"("/opt/my m" view --viewer-enrollment "/e" --viewer-state "/s")",
       true},
      {"equals in the executable", "/m=1", "/e", "/s", kFieldCodes, false},
      {"percent in the executable", "/m%f", "/e", "/s", kFieldCodes, false},
      {"field codes before paths", "m%", "/e", "/s", kFieldCodes, false},
      {"relative executable", "m", "/e", "/s", kPaths, false},
      {"root enrollment", "/m", "/", "/s", kPaths, false},
      {"trailing slash", "/m", "/e", "/s/", kPaths, false},
      {"doubled slash", "/m", "/e//f", "/s", kPaths, false},
      {"dot element", "/m", "/e/./f", "/s", kPaths, false},
      {"dot-dot element", "/m/../n", "/e", "/s", kPaths, false},
      {"line feed", "/m", "/e", "/s\nx", kPaths, false},
      {"carriage return", "/m", "/e\r", "/s", kPaths, false},
      {"NUL", "/m", "/e", std::string("/s\0x", 4), kPaths, false},
      {"empty state", "/m", "/e", "", kPaths, false},
  };
  for (const auto& c : cases) {
    auto got = DesktopEntry(c.exe, c.enrollment, c.state);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, entryWith(c.want)) << c.name;
    } else {
      // Comparing "ok" with the expected error text makes an unexpected success fail too.
      EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
    }
  }
}

// What the session's own tools accept: each entry, as a .desktop file,
// passes the reference validator without a word.
TEST(DesktopEntry, PassesTheDesktopFileValidator) {
  fs::testing::TestTree t;
  const std::vector<std::vector<std::string>> inputs = {
      {"/usr/local/bin/m", "/etc/e.json", "/home/u/s"},
      {"/opt/zorv runtime/bin/zorv-runtime-manager", "/etc/zorv \"runtime\"/viewer.json",
       "/home/Jürgen Müller/.local/state/zorv-runtime-viewer"},
      {"/opt/a`b`/$HOME/m", "/e/\\n/100%.json", "/s/$(x)/'q'/\\\\"},
      {"/m", "/e%%u%f", "/s/%c\"\\$`"},
  };
  for (const auto& in : inputs) {
    auto entry = DesktopEntry(in[0], in[1], in[2]);
    ASSERT_TRUE(entry) << in[0] << ": " << entry.error().text();
    // Every input is written to the same file, replacing the previous entry.
    const std::string file = t / "zorv-runtime.desktop";
    fs::testing::writeFile(file, *entry);
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
    auto r =
        process::run(ctx, {.program = "/usr/bin/desktop-file-validate", .args = {file}},
                     process::RunOptions(process::Capture(65536, Error::msg("validator output too long"))));
    EXPECT_TRUE(r.status) << in[1] << ": " << r.status.error().text();
    EXPECT_EQ(r.output, "") << *entry;
  }
}

}  // namespace
}  // namespace zorv::manager
