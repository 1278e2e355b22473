// A forward unit refresh stopped after any of its durable steps, then the
// explicit recovery with the same request: the attempt ends complete or
// recovered (or was never begun), with unit, enrollment and receipt
// agreeing and the Manager service running.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_refresh_fixture.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;

class ServiceRefreshCrash : public ServiceLab, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceRefreshCrash, RecoveryAfterAnyStepAgreesWithTheJournal) {
  const bool hostControl = GetParam();
  s.updater.write = nullptr;
  const std::string hostDir = s.tree.path() + "/host";
  const json::Bytes enrollmentBefore = host->enrollment;
  const json::Bytes enrollmentAfter = host->change->after;
  const std::string unitAfter = hostControl ? host->hostControlUnit : host->generated;
  const managerwire::ManagerServiceRefresh input = review(hostControl);
  fs::testing::CrashTable table;
  table.prefix = s.tree.path();
  table.trees = {s.paths.stateRoot, hostDir};
  table.prepare = [&] {
    setUp();
    s.updater.write = nullptr;
    sfs::create_directories(hostDir);
    host->persistTo = hostDir + "/files.json";
    ASSERT_TRUE(host->persist());
  };
  table.operation = [&] { return refresh(input); };
  // A temporary file's write or flush, or a directory's flush, shows what
  // the step before it showed: only the rows that change what a reader sees
  // are recovered and checked.
  auto shown = [](const fs::testing::CrashRun& run) {
    using fs::fault::Step;
    if (!run.reached || run.steps.empty()) return true;
    const Step last = run.steps.back().step;
    return last != Step::write && last != Step::flush && last != Step::dirFlush;
  };
  table.recover = [&](const fs::testing::CrashRun& run) -> Status {
    if (!shown(run)) return ok();
    host->reload();
    s.updater.Config.hostControl = host->enrollment == enrollmentAfter;
    Status recovered = refresh(input, true);
    if (!recovered &&
        (errorText(recovered) == "no interrupted service-template attempt to recover" ||
         errorText(recovered) == "service-template attempt was recovered; review before a new attempt"))
      return ok();
    return recovered;
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    if (!shown(run)) return;
    SCOPED_TRACE("row " + std::to_string(run.n));
    EXPECT_TRUE(host->running);
    auto journal = readServiceRefresh(s.updater.Config);
    ASSERT_TRUE(journal) << errorText(journal);
    auto receipt = serviceReceipt(s.config, kServiceId);
    ASSERT_TRUE(receipt) << errorText(receipt);
    if (!*journal) {
      EXPECT_EQ(host->unit, host->recorded);
      EXPECT_EQ(host->enrollment, enrollmentBefore);
      EXPECT_FALSE(*receipt);
      return;
    }
    const bool complete = (*journal)->phase == "complete";
    EXPECT_TRUE(complete || (*journal)->phase == "recovered") << (*journal)->phase;
    EXPECT_EQ(host->unit, complete ? unitAfter : host->recorded);
    EXPECT_EQ(host->enrollment, complete && hostControl ? enrollmentAfter : enrollmentBefore);
    ASSERT_TRUE(*receipt);
    EXPECT_EQ((*receipt)->recovered, !complete);
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_GT(steps->size(), 10U);
}

INSTANTIATE_TEST_SUITE_P(UnitAndHostControl, ServiceRefreshCrash, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "HostControlUnit" : "GeneratedUnit");
                         });

}  // namespace
}  // namespace zorv::manager::testing
