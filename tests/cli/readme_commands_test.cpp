// The README's command list as an operator copies it: every line, its
// placeholders filled, must get past the command line's flag checks to the
// verb's own work, so that no listed line is answered with a missing flag.

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using fs::testing::TestTree;

// The answers of the command line's own checks: a required flag missing, a
// stray argument, an undefined flag (the parser's usage) or an unknown verb.
constexpr std::string_view kFlagMisuse[] = {
    "explicit --config required",
    "activation/service operations are not exposed",
    "--viewer-renderer-sid is accepted only",
    "--package required",
    "--private-settings required",  // serve, the pilot verbs and service-unit
    "viewer-config requires enrolled private settings",
    "view requires only --viewer-enrollment and --viewer-state",
    "offline abnormal recovery requires exact enrolled paths",
    "invalid Manager control request",
    "requires an absolute --request and explicit --confirm",
    "requires --request and --confirm",
    "explicit private backend root required",
    "does not accept arguments",
    "do not accept caller paths or arguments",
    "invalid isolated Manager self-test arguments",
    "Usage of ",
};

// The command of each "- `command`: description" item of the Commands
// section; any other text there fails the test rather than be skipped.
std::vector<std::string> listedCommands(const std::string& readme) {
  std::vector<std::string> commands;
  std::istringstream in(readme);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      inside = line == "## Commands";
      continue;
    }
    if (!inside || line.empty()) continue;
    const std::size_t end = line.find("`:", 3);
    if (!line.starts_with("- `") || end == std::string::npos) {
      ADD_FAILURE() << "not a command item: " << line;
      continue;
    }
    commands.push_back(line.substr(3, end - 3));
  }
  return commands;
}

// The words of a command; a placeholder in angle brackets is one word,
// spaces included.
std::vector<std::string> commandWords(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    if (command[i] == ' ') {
      ++i;
      continue;
    }
    const bool placeholder = command[i] == '<';
    const std::size_t stop = command.find(placeholder ? '>' : ' ', i);
    const std::size_t end = stop == std::string_view::npos ? command.size() : stop + (placeholder ? 1 : 0);
    words.emplace_back(command.substr(i, end - i));
    i = end;
  }
  return words;
}

TEST(ReadmeCommandsTest, EachListedLinePassesTheFlagChecks) {
  // A production enrollment, as the listed lines assume, so that the verbs'
  // own flag checks after loading it are reached; its roots are the tree's.
  TestTree t{"/run"};
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  manager::Config production = manager::testing::withRootsUnder(manager::testing::validConfig(), t.path());
  production.mode = "production";
  const std::string enrollment = t / "enrollment.json";
  testing::writeConfig(enrollment, production);

  const std::vector<std::string> commands =
      listedCommands(fs::testing::slurp(fs::testing::sourcePath("README.md")));
  ASSERT_FALSE(commands.empty()) << "no command items under \"## Commands\" in README.md";
  // The enrollment is real and the others of a fixed form are well formed;
  // every other placeholder is a path that names nothing.
  const std::map<std::string, std::string> filled = {
      {"<enrollment>", enrollment},
      {"<uuid>", "0b5c7d2e-1f3a-4b6c-8d9e-0a1b2c3d4e5f"},
      {"<name>", "missing-release"},
  };
  int missing = 0;
  for (const std::string& command : commands) {
    std::vector<std::string> args;
    for (std::string word : commandWords(command)) {
      if (auto known = filled.find(word); known != filled.end()) {
        word = known->second;
      } else if (word.starts_with('<')) {
        word = t / ("missing-" + std::to_string(missing++));
      }
      args.push_back(std::move(word));
    }
    const testing::Outcome o = testing::run(args);
    for (std::string_view misuse : kFlagMisuse) {
      if (o.err.find(misuse) == std::string::npos) continue;
      ADD_FAILURE() << "`" << command << "` is refused by the command line's checks:\n" << o.err;
      break;
    }
  }
}

}  // namespace
}  // namespace zorv::cli
