/*
 * Tests appending the include to a sudo policy and installing it on a policy inside a test tree.
 * appendManagerSudoersInclude is checked as a pure function against kBlock.
 * provisionSudoersInclude runs in SudoersTree, whose visudo script logs each argument list before
 * running the real visudo. The tests compare policy bytes, modes, the backup, the log and leftover
 * .zorv-sudoers- temporaries after an install, a repeat and each refusal.
 */
#include "runtime/manager/provisioning/sudoers_linux.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/tools.hpp"
#include "runtime/manager/sudoers_rule.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;

// The block for the production include path. Its length is pinned at 113 bytes, so any change to
// heading or path shows.
const std::string kBlock =
    "\n# Zorv Runtime Manager fixed helper, after general account grants.\n"
    "@include /etc/sudoers.d/zorv-runtime-manager\n";

TEST(AppendManagerSudoersIncludeTest, AppendsTheBlockUnlessTheIncludeIsTheLastRule) {
  ASSERT_EQ(kBlock.size(), 113U);
  const std::string include = "@include /etc/sudoers.d/zorv-runtime-manager";
  const std::string rules = "Defaults env_reset\nroot ALL=(ALL:ALL) ALL\n";
  struct Case {
    std::string name;
    std::string policy;
    std::string want;
  };
  // Only the last rule line decides. Trailing blank and comment lines and surrounding white space
  // are ignored. A rule after an earlier include, a #include spelling, a longer file name or an
  // @includedir each get a new block.
  const std::vector<Case> cases = {
      {"rules", rules, rules + kBlock},
      {"no final line feed", "root ALL=(ALL:ALL) ALL", "root ALL=(ALL:ALL) ALL\n" + kBlock},
      {"empty", "", kBlock},
      {"already in force", rules + kBlock, rules + kBlock},
      {"followed by blank and comment lines", rules + include + "\n\n# local notes\n   \n#\n",
       rules + include + "\n\n# local notes\n   \n#\n"},
      {"surrounded by white space", rules + " \t" + include + " \r\n", rules + " \t" + include + " \r\n"},
      {"without its final line feed", rules + include, rules + include},
      {"a rule after an earlier include", rules + kBlock + "ops ALL=(ALL) ALL\n",
       rules + kBlock + "ops ALL=(ALL) ALL\n" + kBlock},
      {"the directive written with #", rules + "#include /etc/sudoers.d/zorv-runtime-manager\n",
       rules + "#include /etc/sudoers.d/zorv-runtime-manager\n" + kBlock},
      {"another file's include", rules + "@include /etc/sudoers.d/zorv-runtime-manager2\n",
       rules + "@include /etc/sudoers.d/zorv-runtime-manager2\n" + kBlock},
      {"the directory's include", rules + "@includedir /etc/sudoers.d\n",
       rules + "@includedir /etc/sudoers.d\n" + kBlock},
  };
  for (const auto& c : cases) EXPECT_EQ(appendManagerSudoersInclude(c.policy), c.want) << c.name;
}

// A host policy in a root-owned tree, the Manager's sudoers file beside it,
// and visudo behind a recording stand-in that checks the tree's policy when
// asked to check "the" policy.
class SudoersTree {
 public:
  // Production paths with the policy, include and backup moved into the tree. The include holds
  // the rule for ops at 0440, so visudo can read it once the policy includes it.
  SudoersTree() {
    paths = SoftwarePaths::production();
    paths.sudoersPolicy = t / "etc/sudoers";
    paths.sudoersInclude = t / "etc/sudoers.d/zorv-runtime-manager";
    paths.sudoersBackup = t / "state/sudoers.before-manager";
    std::filesystem::create_directories(t / "etc/sudoers.d");
    std::filesystem::create_directories(t / "bin");
    writeFile(paths.sudoersInclude, *SudoersRule("ops"), 0440);
    // The script appends its arguments to visudo.log. A bare -c becomes -c -f on the tree's
    // policy; any other call passes to /usr/sbin/visudo unchanged.
    tools.visudo = writeFile(t / "bin/visudo",
                             "#!/bin/sh\necho \"$*\" >> " + log() +
                                 "\nif [ \"$*\" = -c ]; then exec /usr/sbin/visudo -c -f " +
                                 paths.sudoersPolicy + "; fi\nexec /usr/sbin/visudo \"$@\"\n",
                             0755);
  }

  [[nodiscard]] std::string log() const { return t / "visudo.log"; }

  // Temporaries left in etc, found by their prefix.
  [[nodiscard]] std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t / "etc")) {
      if (e.path().filename().string().starts_with(".zorv-sudoers-")) names.push_back(e.path());
    }
    return names;
  }

  // kBlock with the tree's include path.
  [[nodiscard]] std::string includeBlock() const {
    return "\n# Zorv Runtime Manager fixed helper, after general account grants.\n@include " +
           paths.sudoersInclude + "\n";
  }

  TestTree t{"/var/lib"};
  SoftwarePaths paths;
  process::Tools tools;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string errorOf(const Status& s) { return s ? "" : s.error().text(); }

// Lacks a final line feed, so the install must add one before the block.
const std::string kPolicy = "Defaults env_reset\nroot ALL=(ALL:ALL) ALL";

TEST(ProvisionSudoersIncludeTest, InstallsTheIncludeOnceAndKeepsThePolicyAsItWas) {
  SudoersTree h;
  writeFile(h.paths.sudoersPolicy, kPolicy, 0440);
  ASSERT_EQ(errorOf(provisionSudoersInclude(Context::background(), h.paths, h.tools)), "");
  const std::string installed = kPolicy + "\n" + h.includeBlock();
  EXPECT_EQ(slurp(h.paths.sudoersPolicy), installed);
  EXPECT_EQ(modeOf(h.paths.sudoersPolicy), 0440U);
  EXPECT_EQ(slurp(h.paths.sudoersBackup), kPolicy);
  EXPECT_EQ(modeOf(h.paths.sudoersBackup), 0600U);
  EXPECT_EQ(h.temporaries(), std::vector<std::string>{});
  const std::string checked = slurp(h.log());
  // The log shows the temporary checked first with -c -f and the installed policy checked last
  // with a bare -c.
  EXPECT_TRUE(checked.starts_with("-c -f " + (h.t / "etc/.zorv-sudoers-"))) << checked;
  EXPECT_TRUE(checked.ends_with("\n-c\n")) << checked;
  // The real visudo accepts the result, include and all.
  EXPECT_EQ(std::system(("/usr/sbin/visudo -c -f " + h.paths.sudoersPolicy + " >/dev/null").c_str()), 0);

  ASSERT_EQ(errorOf(provisionSudoersInclude(Context::background(), h.paths, h.tools)), "");
  EXPECT_EQ(slurp(h.paths.sudoersPolicy), installed);
  EXPECT_EQ(slurp(h.paths.sudoersBackup), kPolicy);
  // A repeat leaves policy and backup alone and adds only one -c to the log.
  EXPECT_EQ(slurp(h.log()), checked + "-c\n") << "a second run only checks the policy";
}

TEST(ProvisionSudoersIncludeTest, APolicyWithTheIncludeInForceIsNotRewritten) {
  SudoersTree h;
  const std::string policy = kPolicy + "\n" + h.includeBlock() + "\n# kept as it is\n";
  writeFile(h.paths.sudoersPolicy, policy, 0440);
  ASSERT_EQ(errorOf(provisionSudoersInclude(Context::background(), h.paths, h.tools)), "");
  EXPECT_EQ(slurp(h.paths.sudoersPolicy), policy);
  // With the include already last, no backup is written and visudo is only asked to check.
  EXPECT_FALSE(std::filesystem::exists(h.paths.sudoersBackup));
  EXPECT_EQ(slurp(h.log()), "-c\n");
}

TEST(ProvisionSudoersIncludeTest, EachRefusalLeavesThePolicyAsItWas) {
  const std::string changed = kPolicy + "\n# edited meanwhile\n";
  struct Case {
    std::string name;
    std::string policy;
    std::string backup;  // written before the run when not empty
    bool changeMeanwhile;
    std::string want;  // the start of the error
    std::string left;  // the policy afterwards
  };
  // First, the old policy already holds a line visudo rejects, so the temporary fails its check.
  // Second, the hook rewrites the policy after the check, so the reread differs. Third, a
  // differing backup stops the run before any temporary is made.
  const std::vector<Case> cases = {
      {"visudo rejects the new policy", kPolicy + "\nthis is no sudoers rule\n", "", false,
       "visudo failed: exit status 1: ", kPolicy + "\nthis is no sudoers rule\n"},
      {"the policy changes before the replacement", kPolicy, "", true,
       "sudo policy changed during provisioning; no replacement", changed},
      {"a backup of another policy", kPolicy, "Defaults env_reset\n", false,
       "existing installer file differs; no overwrite: ", kPolicy},
  };
  for (const auto& c : cases) {
    SudoersTree h;
    writeFile(h.paths.sudoersPolicy, c.policy, 0440);
    if (!c.backup.empty()) {
      // chmod sets 0755 so the directory's mode does not depend on the umask.
      std::filesystem::create_directories(h.t / "state");
      ::chmod((h.t / "state").c_str(), 0755);
      writeFile(h.paths.sudoersBackup, c.backup, 0600);
    }
    std::function<void()> meanwhile;
    // The hook rewrites the policy after visudo has passed the temporary, so the reread sees
    // changed bytes.
    if (c.changeMeanwhile) meanwhile = [&] { writeFile(h.paths.sudoersPolicy, changed, 0440); };
    Status s = provisionSudoersInclude(Context::background(), h.paths, h.tools, meanwhile);
    EXPECT_TRUE(errorOf(s).starts_with(c.want)) << c.name << ": " << errorOf(s);
    EXPECT_NE(errorOf(s), "") << c.name;
    EXPECT_EQ(slurp(h.paths.sudoersPolicy), c.left) << c.name;
    EXPECT_EQ(modeOf(h.paths.sudoersPolicy), 0440U) << c.name;
    // Every refusal leaves the policy at 0440 and no temporary behind.
    EXPECT_EQ(h.temporaries(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
