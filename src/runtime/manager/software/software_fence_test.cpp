/*
 * Checks softwarePending, which reports from the configuration alone whether a software change is
 * in progress. It consults the software journal, the bootstrap journal and the service-refresh
 * journal under the state root's data directory. A journal that is undecodable, of another format,
 * linked or not root protected yields an error instead of an answer. Each case starts with all
 * three files removed and arranges one state.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/software/service_refresh_fixture.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_test_support.hpp"

namespace zorv::manager::testing {
namespace {

TEST(SoftwareFence, AnswersForEveryKindOfSoftwareChange) {
  SoftwareInstallation s;
  const std::string data = s.paths.stateRoot + "/data/";
  const std::string journal = data + "software-state.json";
  SoftwareState idle{.formatVersion = 1, .current = s.bootstrap.record};
  SoftwareState busy = idle;
  // The fence does not validate the pending operation: an arbitrary id and phase still count as
  // pending.
  busy.pending = SoftwareOperation{.requestId = "not even checked", .phase = "whatever"};
  // A bootstrap journal in the prepared phase, built from this installation's identity and
  // release.
  const std::string bootstrap = R"({"formatVersion":1,"projectId":")" + s.config.identity.projectId +
                                R"(","profileId":")" + s.config.identity.profileId + R"(","digest":")" +
                                std::string(64, 'a') + R"(","phase":"prepared","before":)" +
                                json::encode(s.bootstrap.record) + R"(,"candidate":)" +
                                json::encode(s.bootstrap.record) + R"(,"files":[]})";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool pending;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"nothing at all", [] {}, false},
      {"a journal with nothing pending", [&] { s.writeJournal(idle); }, false},
      {"a pending operation, its releases unverified", [&] { s.writeJournal(busy); }, true},
      {"not JSON", [&] { fs::testing::writeFile(journal, "{", 0600); }, true,
       "invalid Manager software fence"},
      {"format 2",
       [&] {
         // Restores format 1 right away, since idle is captured by reference and reused by later
         // cases.
         idle.formatVersion = 2;
         s.writeJournal(idle);
         idle.formatVersion = 1;
       },
       true, "invalid Manager software fence"},
      {"a link",
       [&] {
         fs::testing::writeFile(s.tree / "elsewhere.json", json::encode(idle), 0600);
         std::filesystem::create_symlink(s.tree / "elsewhere.json", journal);
       },
       true, "regular bounded file required: software-state.json"},
      {"a group-writable journal",
       [&] {
         s.writeJournal(idle);
         // 0620 leaves the journal group-writable.
         std::filesystem::permissions(journal, std::filesystem::perms(0620));
       },
       true, "production manager config/code/state path is not root protected"},
      {"an unfinished bootstrap",
       [&] {
         s.writeJournal(idle);
         fs::testing::writeFile(data + "software-bootstrap.json", bootstrap, 0600);
       },
       true},
      {"an unfinished service refresh",
       [&] {
         s.writeJournal(idle);
         writeUnfinishedServiceJournal(s, s.bootstrap.record);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"software-state.json", "software-bootstrap.json", "service-refresh.json"}) {
      std::filesystem::remove(data + f);
    }
    c.arrange();
    auto pending = softwarePending(s.config);
    EXPECT_EQ(errorText(pending), c.error);
    // An error turns into true through value_or, so failing cases list pending as true.
    EXPECT_EQ(pending.value_or(true), c.pending);
  }
}

}  // namespace
}  // namespace zorv::manager::testing
