#include "runtime/manager/compiled/compiled_viewer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;

TEST(ViewerSelectionBytes, FingerprintsBothPointersWithoutBlocking) {
  const std::string launch = R"({"formatVersion":1,"releaseName":"r1"})";
  const std::string presentation = "{\"formatVersion\":1}\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> place;
    std::string want;  // the bytes, or the error text
  };
  auto withLaunch = [&](const std::string& root) { writeFile(root + "/current.json", launch); };
  auto presentationAt = [](const std::string& root) { return root + "/presentation-current.json"; };
  const std::vector<Case> cases = {
      {"launch only", withLaunch, launch + std::string(1, '\0')},
      {"both",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(presentationAt(root), presentation);
       },
       launch + std::string(1, '\0') + presentation},
      {"no launch pointer", [&](const std::string& root) { writeFile(presentationAt(root), presentation); },
       "lstat <root>/current.json: no such file or directory"},
      {"empty launch pointer", [](const std::string& root) { writeFile(root + "/current.json", ""); },
       "regular bounded file required: current.json"},
      {"launch pointer over 64 KiB",
       [](const std::string& root) { writeFile(root + "/current.json", std::string(65537, ' ')); },
       "regular bounded file required: current.json"},
      {"presentation pointer of 64 KiB",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(presentationAt(root), std::string(65536, ' '));
       },
       launch + std::string(1, '\0') + std::string(65536, ' ')},
      {"empty presentation pointer",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(presentationAt(root), "");
       },
       "regular bounded file required: presentation-current.json"},
      {"presentation pointer as a link",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(root + "/real.json", presentation);
         std::filesystem::create_symlink(root + "/real.json", presentationAt(root));
       },
       "regular bounded file required: presentation-current.json"},
      {"presentation pointer as a FIFO",
       [&](const std::string& root) {
         withLaunch(root);
         ASSERT_EQ(::mkfifo(presentationAt(root).c_str(), 0644), 0);
       },
       "regular bounded file required: presentation-current.json"},
  };
  for (const auto& c : cases) {
    fs::testing::TestTree t;
    c.place(t.path());
    auto got = viewerSelectionBytes(t.path());
    std::string want = c.want;
    if (auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, t.path());
    EXPECT_EQ(got ? *got : got.error().text(), want) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
