// The service member of the software status: one golden per way it can
// end, and that it only reads.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_refresh_fixture.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;
using fs::testing::writeFile;

using ServiceStatusTest = ServiceLab;

// Each case resets the lab, arranges one condition and compares the encoded status with a golden
// string. It then checks that no data file or unit changed and that only read operations reached
// the host.
TEST_F(ServiceStatusTest, EachBranchAnswersItsMembers) {
  const std::string recorded = hexOfText(host->recorded);
  const std::string generated = hexOfText(host->generated);
  // The host-control member when enabling is possible: digests of the enrollment's before-bytes,
  // the private settings (64 'b' characters in these goldens), and the host-control unit.
  const std::string enabling = R"("hostControl":{"enabled":false,"canEnable":true,"configSha256":")" +
                               hexOf(host->change->before) + R"(","privateSha256":")" + std::string(64, 'b') +
                               R"(","templateSha256":")" + hexOfText(host->hostControlUnit) + R"("})";
  // Both unit digests with the recorded unit installed and the generated template expected; it is
  // the opening of most goldens.
  const std::string views =
      R"({"currentSha256":")" + recorded + R"(","templateSha256":")" + generated + R"(",)";
  const std::string refreshable = views + R"("matchesTemplate":false,"canRefresh":true,)" + enabling + "}";
  // The opening for a blocked refresh: digests shown, canRefresh false.
  const std::string busy = views + R"("matchesTemplate":false,"canRefresh":false,)";
  // Same digests as enabling, but with canEnable false.
  const std::string notEnabling = R"("hostControl":{"enabled":false,"canEnable":false,"configSha256":")" +
                                  hexOf(host->change->before) + R"(","privateSha256":")" +
                                  std::string(64, 'b') + R"(","templateSha256":")" +
                                  hexOfText(host->hostControlUnit) + R"("})";
  struct Case {
    std::string name;
    std::function<void(ServiceBench&)> arrange;
    std::string golden;
    bool updatePending = false;
  };
  // Notable goldens: a recovered journal reads like no journal at all. A failing view drops the
  // unit digests but keeps the host-control member. An unrecognised unit keeps its own digest and
  // blocks host control as well. With host control on, canRefresh still holds, but the
  // host-control member shrinks to its two flags.
  const Case cases[] = {
      {"refreshable and enableable", [](auto&) {}, refreshable},
      {"a journal that cannot be judged", [](auto& b) { writeFile(b.journalPath(), "{}", 0600); },
       R"({"matchesTemplate":false,"canRefresh":false,"error":"invalid scoped service-template journal"})"},
      {"a pending refresh", [](auto& b) { b.writeJournal(b.journalOf(b.review())); },
       busy + R"("pending":{"requestId":")" + std::string(kServiceId) + R"(","input":)" +
           json::encode(review()) + "}," + notEnabling + "}"},
      {"a finished refresh", [](auto& b) { b.writeJournal(b.journalOf(b.review(), "recovered")); },
       refreshable},
      {"a view that fails",
       [](auto& b) { b.host->failures.emplace("ServiceTemplate", Error::msg("unit unreadable")); },
       R"({"matchesTemplate":false,"canRefresh":false,"error":"unit unreadable",)" + enabling + "}"},
      {"an unrecognised unit", [](auto& b) { b.host->unit = "[Unit]\n"; },
       R"({"currentSha256":")" + hexOfText("[Unit]\n") + R"(","templateSha256":")" + generated +
           R"(","matchesTemplate":false,"canRefresh":false,)"
           R"("error":"Systemd unit is not the recorded installation or current generated template",)"
           R"("hostControl":{"enabled":false,"canEnable":false,)"
           R"("error":"Recognized host enrollment and service required"}})"},
      {"a unit with overrides",
       [](auto& b) { b.host->failures.emplace("ServiceLoaded", Error::msg("drop-in present")); },
       busy + R"("error":"drop-in present",)" + enabling + "}"},
      {"the current template", [](auto& b) { b.host->unit = b.host->generated; },
       R"({"currentSha256":")" + generated + R"(","templateSha256":")" + generated +
           R"(","matchesTemplate":true,"canRefresh":false,)" + enabling + "}"},
      {"an active Manager",
       [](auto& b) {
         // An active Manager with a build id fails the inactive check, turning both canRefresh and
         // canEnable false while the digests remain.
         SoftwareHealth h = b.health();
         h.state = "active";
         h.buildId = "build-7";
         b.host->inspections = {h};
       },
       busy + notEnabling + "}"},
      {"a project once activated",
       [](auto& b) { b.host->failures.emplace("ServiceInactive", Error::msg("activated once")); },
       busy + notEnabling + "}"},
      {"an update pending", [](auto&) {}, busy + notEnabling + "}", true},
      {"host control on", [](auto& b) { b.s.updater.Config.hostControl = true; },
       views +
           R"("matchesTemplate":false,"canRefresh":true,"hostControl":{"enabled":true,"canEnable":false}})"},
      {"no host-control change",
       [](auto& b) { b.host->change = fail("review the current inactive host enrollment before setup"); },
       views +
           R"("matchesTemplate":false,"canRefresh":true,"hostControl":{"enabled":false,"canEnable":false,)"
           R"("error":"review the current inactive host enrollment before setup"}})"},
      {"an older recovery copy",
       [](auto& b) { writeFile(b.s.paths.recoveryExecutable, "#!/bin/sh\n", 0755); },
       views + R"("matchesTemplate":false,"canRefresh":true,)" +
           notEnabling.substr(0, notEnabling.size() - 1) +
           R"(,"error":"align the protected recovery to the current Manager before host setup"}})"},
  };
  // setUp rebuilds the fixture for every case, so one arrangement never leaks into the next.
  for (const Case& c : cases) {
    setUp();
    c.arrange(*this);
    SoftwareState state = s.updater.load().value();
    // An update already prepared makes the status not idle, which blocks both refresh and
    // enabling.
    if (c.updatePending) state.pending = SoftwareOperation{.phase = "prepared", .before = manager.record};
    // Snapshots taken before the call are compared afterwards, to show that the status only reads.
    const auto files = dataFiles();
    const std::string unit = host->unit;
    auto status = serviceStatus(s.updater, Context::background(), state);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(json::encode(*status), c.golden) << c.name;
    EXPECT_EQ(dataFiles(), files) << c.name;
    EXPECT_EQ(host->unit, unit) << c.name;
    // Every host call must be Inspect, an operation whose name starts with Service, or
    // HostControlTemplate.
    for (const std::string& op : host->ops()) {
      EXPECT_TRUE(op == "Inspect" || op.starts_with("Service") || op == "HostControlTemplate")
          << c.name << op;
    }
  }

  // A plain host double lacks the unit-template operations, so serviceStatus returns no member.
  s.updater.Host = std::make_shared<SoftwareHostDouble>();
  EXPECT_FALSE(serviceStatus(s.updater, Context::background(), s.updater.load().value()));
}

}  // namespace
}  // namespace zorv::manager::testing
