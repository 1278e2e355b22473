// The reviewed replacement of the Manager's unit file through a host double
// that holds the unit and the enrollment: the review gate, each refusal,
// the phases saved before their acts, compensation and replay.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "base/time/clock.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_refresh_fixture.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/software_host_offers.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;
using managerwire::ManagerServiceRefresh;

// A second request UUID that stands for a different request's journal.
constexpr std::string_view kOtherId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
// The injected failure; expected texts compare against its text.
const Error kBroken = Error::msg("broken on purpose");

using ServiceRefresh = ServiceLab;

// Calls the gate directly, with or without a journal, and checks the first refusal each case
// trips. An empty expected error means the gate passed, and then the view carries an enrollment
// exactly when host control was requested.
TEST_F(ServiceRefresh, TheGateChecksItsRulesInOrder) {
  using Arrange = std::function<void(ServiceBench&, SoftwareState&, ManagerServiceRefresh&)>;
  struct Case {
    std::string name;
    bool hostControl;
    bool journaled;
    Arrange arrange;
    std::string error;
  };
  // The refusal for a recovery copy that differs from the current Manager, reachable only with
  // host control.
  const std::string pair = "align the protected recovery to the current Manager before host setup";
  const Case cases[] = {
      {"the review", false, false, [](auto&, auto&, auto&) {}, ""},
      {"the review with host control", true, false, [](auto&, auto&, auto&) {}, ""},
      {"the review with a journal", true, true, [](auto&, auto&, auto&) {}, ""},
      {"an update pending", false, false,
       [](auto& b, auto& st, auto&) {
         // A prepared update gets the same refusal text as a changed binary digest.
         st.pending = SoftwareOperation{.phase = "prepared", .before = b.manager.record};
       },
       "Manager changed or software update pending"},
      {"another Manager", false, false,
       [](auto&, auto&, auto& in) { in.expectedBinarySha256 = std::string(64, 'e'); },
       "Manager changed or software update pending"},
      {"a journal of other code", false, true,
       [](auto&, auto& st, auto&) { st.current.envelope.push_back('x'); },
       "service-template code identity changed"},
      {"an unverifiable release", false, false,
       [](auto& b, auto&, auto&) { sfs::remove(b.s.install(b.manager)); },
       "lstat " + s.install(manager) + ": no such file or directory"},
      {"an unfinished bootstrap", false, false,
       [](auto& b, auto&, auto&) { writeFile(bootstrapReceiptPath(b.s.paths.stateRoot), "{", 0600); },
       "initial software bootstrap is unfinished"},
      {"an unfinished alignment", false, false,
       [](auto& b, auto&, auto&) { writeFile(recoveryRefreshPath(b.s.paths.stateRoot), "{", 0600); },
       "recovery alignment must finish before service-template work"},
      {"a view that fails", false, false,
       [](auto& b, auto&, auto&) { b.host->failures.emplace("ServiceTemplate", kBroken); }, kBroken.text()},
      {"host control without the host's offer", true, false,
       [](auto& b, auto&, auto&) {
         // A host that offers only the service template lacks host-control setup.
         b.s.updater.Host = std::make_shared<OfferingHostDouble<ServiceTemplateOffer>>();
       },
       "host-control service setup is not supported by this host"},
      {"an unknown unit", false, false, [](auto& b, auto&, auto&) { b.host->unit = "[Unit]\n"; },
       "generated template or recognized installation changed"},
      {"another template", false, false, [](auto& b, auto&, auto&) { b.host->generated += "#\n"; },
       "generated template or recognized installation changed"},
      {"a unit edited after the review", false, false,
       [](auto& b, auto&, auto&) { b.host->unit = b.host->generated; }, "systemd unit changed after review"},
      {"a journal whose unit is neither", false, true,
       [](auto& b, auto&, auto&) {
         // With a journal, a unit that is neither the recorded one nor the expected one is refused
         // before any file changes.
         b.host->recorded = "[Unit]\n#\n";
         b.host->unit = b.host->recorded;
       },
       "systemd unit has unknown edits; no file changed"},
      {"a journal with the unit published", true, true,
       [](auto& b, auto&, auto&) { b.host->unit = b.host->hostControlUnit; }, ""},
      {"the enrollment changed", true, false,
       [](auto& b, auto&, auto&) { b.host->change->before.push_back(' '); },
       "host enrollment or private settings changed after review"},
      {"the private settings changed", true, false,
       [](auto& b, auto&, auto&) { b.host->change->privateSha256 = std::string(64, 'c'); },
       "host enrollment or private settings changed after review"},
      {"no change", true, false, [](auto& b, auto&, auto&) { b.host->change = fail("no change"); },
       "no change"},
      {"a change of more than host control", true, false,
       [](auto& b, auto&, auto& in) {
         // A change that also alters backupDays; the input is re-reviewed so the digest checks
         // pass and only the scope check refuses.
         Config c = b.s.config;
         c.hostControl = true;
         c.backupDays = 9;
         b.host->change->after = bytesOfText(json::encode(c));
         in = b.review(true);
       },
       "host setup may not change project, accounts, protocols, paths or trust"},
      {"an older recovery copy", true, false,
       [](auto& b, auto&, auto&) { writeFile(b.s.paths.recoveryExecutable, "#!/bin/sh\n", 0755); }, pair},
  };
  // The input and its journal are built before arranging, so an arrangement that edits the host
  // leaves the stored review stale.
  for (const Case& c : cases) {
    setUp();
    SoftwareState state = s.updater.load().value();
    ManagerServiceRefresh input = review(c.hostControl);
    // journalOf records the unmodified input, and it is passed to the gate only for journaled
    // cases.
    const serviceRefreshState journal = journalOf(input);
    c.arrange(*this, state, input);
    auto view = validateServiceOperation(s.updater, Context::background(), c.journaled ? &journal : nullptr,
                                         state, input);
    EXPECT_EQ(errorText(view), c.error) << c.name;
    if (view) {
      EXPECT_EQ(view->Enrollment.has_value(), c.hostControl) << c.name;
    }
  }
}

// Every refusal before the journal write must leave the data files and the unit untouched and must
// never reach Stop.
TEST_F(ServiceRefresh, RefusalsBeforeTheJournalWriteNothing) {
  using Arrange = std::function<void(ServiceBench&, ManagerServiceRefresh&, std::string&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string error;
    bool recover = false;
  };
  // All failures of the inactive-Manager check share this text: no health, an active Manager, a
  // build id, another binary, or a project once activated.
  const std::string inactive =
      "service-template upgrade requires a verified never-activated inactive Manager";
  const Case cases[] = {
      {"a non-canonical id", [](auto&, auto&, auto& id) { id = "3A8C1F20-6B4D-4E9F-A1C2-D3E4F5A6B7C8"; },
       "scoped service-template request required"},
      {"an invalid input", [](auto&, auto& in, auto&) { in.expectedConfigSha256 = std::string(64, 'a'); },
       "scoped service-template request required"},
      {"a host without the unit operations",
       [](auto& b, auto&, auto&) { b.s.updater.Host = std::make_shared<SoftwareHostDouble>(); },
       "supported fixed service controller required"},
      {"an invalid updater", [](auto& b, auto&, auto&) { b.s.updater.CodeRoot = ""; },
       "enrolled Manager software policy and OS controller required"},
      {"an unreadable journal", [](auto& b, auto&, auto&) { writeFile(b.journalPath(), "{", 0600); }, "EOF"},
      {"another request unfinished",
       [](auto& b, auto& in, auto&) {
         // An open journal of a different request blocks this one.
         serviceRefreshState j = b.journalOf(in);
         j.requestId = std::string(kOtherId);
         b.writeJournal(j);
       },
       "another service-template operation requires recovery"},
      {"the same request unfinished with other input",
       [](auto& b, auto& in, auto&) {
         // Same id, but the input now adds host control; this counts as another operation.
         b.writeJournal(b.journalOf(in));
         in = b.review(true);
       },
       "another service-template operation requires recovery"},
      {"a finished journal without its receipt",
       [](auto& b, auto& in, auto&) { b.writeJournal(b.journalOf(in, "complete")); },
       "service-template completion receipt missing; inspect before retry"},
      {"a gate refusal", [](auto& b, auto&, auto&) { b.host->unit = b.host->generated; },
       "systemd unit changed after review"},
      {"recovery without an attempt", [](auto&, auto&, auto&) {},
       "no interrupted service-template attempt to recover", true},
      {"recovery of a finished attempt",
       [](auto& b, auto& in, auto&) {
         // A completed journal of another request is no attempt to recover.
         serviceRefreshState j = b.journalOf(in, "complete");
         j.requestId = std::string(kOtherId);
         b.writeJournal(j);
       },
       "no interrupted service-template attempt to recover", true},
      {"a refresh over an unfinished attempt",
       [](auto& b, auto& in, auto&) { b.writeJournal(b.journalOf(in)); },
       "service-template outcome uncertain; explicit recovery required"},
      {"a unit systemd did not load as written",
       [](auto& b, auto&, auto&) { b.host->failures.emplace("ServiceLoaded", kBroken); }, kBroken.text()},
      {"no health", [](auto& b, auto&, auto&) { b.host->inspections = {fail("no answer")}; }, inactive},
      {"an active Manager",
       [](auto& b, auto&, auto&) {
         SoftwareHealth h = b.health();
         h.state = "active";
         h.buildId = "build-7";
         b.host->inspections = {h};
       },
       inactive},
      {"an inactive Manager with a build",
       [](auto& b, auto&, auto&) {
         // An inactive Manager that carries a build id is refused as well.
         SoftwareHealth h = b.health();
         h.buildId = "build-7";
         b.host->inspections = {h};
       },
       inactive},
      {"another Manager running",
       [](auto& b, auto&, auto&) {
         // Health reporting a different binary digest.
         SoftwareHealth h = b.health();
         h.sha256 = std::string(64, 'e');
         b.host->inspections = {h};
       },
       inactive},
      {"a project once activated",
       [](auto& b, auto&, auto&) { b.host->failures.emplace("ServiceInactive", kBroken); }, inactive},
  };
  // The last argument of RefreshService asks for recovery; only the two recovery cases pass true.
  for (const Case& c : cases) {
    setUp();
    ManagerServiceRefresh input = review();
    std::string id(kServiceId);
    c.arrange(*this, input, id);
    const auto files = dataFiles();
    const std::string unit = host->unit;
    EXPECT_EQ(errorText(s.updater.RefreshService(Context::background(), id, input, c.recover)), c.error)
        << c.name;
    EXPECT_EQ(dataFiles(), files) << c.name;
    EXPECT_EQ(host->unit, unit) << c.name;
    // No refusal may reach Stop.
    for (const auto& call : host->calls) {
      EXPECT_NE(call.op, "Stop") << c.name;
    }
  }
}

// With the software lock held elsewhere, the refresh fails at once: the phase reads empty and the
// host sees no call at all.
TEST_F(ServiceRefresh, TheLockIsHeldForTheWholeRun) {
  zorv::testing::LockHolder held(softwareLockPath(s.paths.stateRoot));
  EXPECT_FALSE(refresh(review()));
  EXPECT_EQ(phase(), "");
  EXPECT_TRUE(host->calls.empty());
}

// Each entry reads op@phase, the phase on disk when the call ran. stopping is saved before Stop,
// publishing before PublishService, and starting before Start, and the checks made before the stop
// repeat after the start.
TEST_F(ServiceRefresh, EachPhaseIsOnDiskBeforeItsActAndTheRequestEndsWithItsReceipt) {
  const ManagerServiceRefresh input = review();
  const std::string before = host->unit;
  // The second refresh in the message runs only when the assertion fails.
  ASSERT_TRUE(refresh(input)) << errorText(refresh(input));
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "ServiceTemplate@", "ServiceLoaded@", "Inspect@", "ServiceInactive@", "Stop@stopping",
                        "ServiceInactive stopped@stopping", "PublishService@publishing",
                        "ReloadService@publishing", "Start@starting", "Inspect@starting",
                        "ServiceTemplate@starting", "ServiceLoaded@starting", "ServiceInactive@starting"}));
  EXPECT_EQ(host->unit, host->generated);
  serviceRefreshState j = journal();
  EXPECT_EQ(j.phase, "complete");
  EXPECT_EQ(textOf(j.before), before);
  EXPECT_EQ(textOf(j.after), host->generated);
  // Without host control, the journal records no enrollment.
  EXPECT_FALSE(j.enrollment);

  // A repeated request answers from its receipt and touches nothing.
  const auto files = dataFiles();
  // A repeat with the same id and input, even as recovery, succeeds from the receipt with no host
  // call and no file write. The same id with a different unit digest is refused.
  host->calls.clear();
  EXPECT_TRUE(refresh(input));
  EXPECT_TRUE(refresh(input, true));
  EXPECT_TRUE(host->calls.empty());
  EXPECT_EQ(dataFiles(), files);
  ManagerServiceRefresh other = input;
  other.expectedUnitSha256 = hexOfText(host->generated);
  EXPECT_EQ(errorText(refresh(other)), "service-template UUID reused with different input");
  EXPECT_EQ(dataFiles(), files);
}

// With host control, the enrollment is published exactly once, the config switches on in memory,
// and the journal keeps the enrollment change it applied.
TEST_F(ServiceRefresh, SwitchingHostControlOnResumesWithThePublishedEnrollment) {
  const ManagerServiceRefresh input = review(true);
  ASSERT_TRUE(refresh(input)) << errorText(refresh(input));
  EXPECT_EQ(host->unit, host->hostControlUnit);
  EXPECT_EQ(host->enrollment, host->change->after);
  EXPECT_TRUE(s.updater.Config.hostControl);
  EXPECT_EQ(std::ranges::count(host->ops(), "PublishHostControl"), 1);
  auto j = readServiceRefresh(s.updater.Config);
  ASSERT_TRUE(j) << errorText(j);
  ASSERT_TRUE(*j);
  EXPECT_EQ((*j)->phase, "complete");
  EXPECT_EQ((*j)->enrollment, *host->change);
}

// With the installed unit already equal to the template there is nothing to publish: the run never
// stops the service, goes from prepared to the post-checks and writes a receipt.
TEST_F(ServiceRefresh, NothingToPublishCompletesWithoutAStop) {
  host->unit = host->generated;
  ASSERT_TRUE(refresh(review())) << errorText(refresh(review()));
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"ServiceTemplate@", "ServiceLoaded@", "Inspect@", "ServiceInactive@",
                                      "Inspect@prepared", "ServiceTemplate@prepared",
                                      "ServiceLoaded@prepared", "ServiceInactive@prepared"}));
  EXPECT_EQ(phase(), "complete");
  EXPECT_TRUE(sfs::exists(receiptPath()));
}

// Each case makes the stop fail or leaves one of the three exit proofs false. The run halts at
// stopping with the unit untouched and no receipt. A plain retry is refused until recovery is
// asked for; recovery restores the recorded unit and ends at recovered, and the same request then
// demands a new review.
TEST_F(ServiceRefresh, AnUnconfirmedStopWaitsForAnExplicitRecovery) {
  const std::string unconfirmed = "service stop unconfirmed; explicit service-template recovery required";
  // A stop with all three proofs, used for the recovery pass.
  const SoftwareStopEvidence proved{
      .ManagerExited = true, .ManagedBackendExited = true, .CommandsReleased = true};
  struct Case {
    std::string name;
    Result<SoftwareStopEvidence> stop;
  };
  const Case cases[] = {
      {"an error", fail("stop timed out")},
      {"the Manager may run", SoftwareStopEvidence{.ManagedBackendExited = true, .CommandsReleased = true}},
      {"the backend may run", SoftwareStopEvidence{.ManagerExited = true, .CommandsReleased = true}},
      {"commands held", SoftwareStopEvidence{.ManagerExited = true, .ManagedBackendExited = true}},
  };
  for (const Case& c : cases) {
    setUp();
    const ManagerServiceRefresh input = review();
    host->stop = c.stop;
    EXPECT_EQ(errorText(refresh(input)), unconfirmed) << c.name;
    EXPECT_EQ(phase(), "stopping") << c.name;
    EXPECT_EQ(host->ops().back(), "Stop") << c.name;
    EXPECT_EQ(host->unit, host->recorded) << c.name;
    EXPECT_FALSE(sfs::exists(receiptPath())) << c.name;

    host->stop = proved;
    host->calls.clear();
    EXPECT_EQ(errorText(refresh(input)), "service-template outcome uncertain; explicit recovery required");
    EXPECT_TRUE(refresh(input, true)) << c.name;
    EXPECT_EQ(phase(), "recovered") << c.name;
    EXPECT_EQ(host->unit, host->recorded) << c.name;
    EXPECT_EQ(errorText(refresh(input)),
              "service-template attempt was recovered; review before a new attempt");
  }
}

// Each case fails one operation once, at its nth call, and the run compensates at once. Afterwards
// the phase is recovered, the unit and enrollment are back, host control is off, the last host
// call is the inactive check, and the receipt says recovered.
TEST_F(ServiceRefresh, AFailureOnceFilesMayChangeIsCompensatedAtOnce) {
  struct Case {
    std::string name;
    std::string op;
    // Which call of op fails: 1 is the first, and 2 the one made after the forward start.
    int nth = 1;
    std::string error = kBroken.text();
    bool hostControl = false;
    // The forward start was reached.
    bool started = true;
  };
  const std::string identity = "Manager identity/health unconfirmed after service-template work";
  const std::string installed = "installed service template or inactive state not verified";
  // started is false for the publication and reload failures, which come before the forward start,
  // so those cases count only the compensation's Start.
  const Case cases[] = {
      {"publication", "PublishService", 1, kBroken.text(), false, false},
      {"host-control publication", "PublishHostControl", 1, kBroken.text(), true, false},
      {"reload", "ReloadService", 1, kBroken.text(), false, false},
      {"start", "Start"},
      {"the health after the start", "Inspect", 2, identity},
      {"the view after the start", "ServiceTemplate", 2, installed},
      {"the loaded unit after the start", "ServiceLoaded", 2, installed},
      {"the inactive Manager after the start", "ServiceInactive", 2, installed},
      {"the host-control view after the start", "HostControlTemplate", 2, installed, true},
  };
  for (const Case& c : cases) {
    setUp();
    const ManagerServiceRefresh input = review(c.hostControl);
    failOnce(c.op, c.nth, kBroken);
    EXPECT_EQ(errorText(refresh(input)), c.error) << c.name;
    EXPECT_EQ(phase(), "recovered") << c.name;
    EXPECT_EQ(host->unit, host->recorded) << c.name;
    EXPECT_EQ(host->enrollment, host->change->before) << c.name;
    EXPECT_FALSE(s.updater.Config.hostControl) << c.name;
    EXPECT_EQ(host->ops().back(), "ServiceInactive") << c.name;
    auto receipt = serviceReceipt(s.config, kServiceId);
    ASSERT_TRUE(receipt && *receipt) << c.name;
    EXPECT_TRUE((*receipt)->recovered) << c.name;
    // The compensation started the service again.
    EXPECT_EQ(std::ranges::count(host->ops(), "Start " + manager.record.name), c.started ? 2 : 1) << c.name;
  }
}

// When the compensation itself cannot finish, both errors are joined by a newline, the phase stays
// recovery_required and no receipt is written.
TEST_F(ServiceRefresh, ACompensationThatFailsLeavesRecoveryRequired) {
  struct Case {
    std::string name;
    std::function<void(ServiceBench&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"the restart fails too", [](ServiceBench& b) { b.host->failures.emplace("Start", kBroken); },
       "broken on purpose\nbroken on purpose"},
      {"the stop is unconfirmed",
       [](ServiceBench& b) {
         b.host->failures.emplace("ReloadService", kBroken);
         // The hook fires after ReloadService, so it is the compensation's stop that times out.
         b.host->after = [&b](const std::string& op) {
           if (op == "ReloadService") b.host->stop = fail("stop timed out");
         };
       },
       "broken on purpose\ncannot restore service metadata while process exit is uncertain"},
      {"the unit was edited meanwhile",
       [](ServiceBench& b) {
         b.host->failures.emplace("ReloadService", kBroken);
         b.host->after = [&b](const std::string& op) {
           // A hand edit after the failure leaves a unit the compensation does not recognise.
           if (op == "ReloadService") b.host->unit = "[Unit]\n# by hand\n";
         };
       },
       "broken on purpose\nunknown service edits prevent compensation"},
  };
  for (const Case& c : cases) {
    setUp();
    c.arrange(*this);
    EXPECT_EQ(errorText(refresh(review())), c.error) << c.name;
    EXPECT_EQ(phase(), "recovery_required") << c.name;
    EXPECT_FALSE(sfs::exists(receiptPath())) << c.name;
  }
}

// The write of the complete phase fails after the service is up. The error is a commit error, the
// phase stays starting with the new unit installed, and nothing is rolled back. Sending the
// request again finishes it without another Stop.
TEST_F(ServiceRefresh, AFailedFinalSaveIsNeverUndoneAndTheSameRequestCompletes) {
  const ManagerServiceRefresh input = review();
  // Only the journal document containing "complete" is refused; every other write goes to disk.
  s.updater.write = [this](std::string_view path, std::string_view document, mode_t mode) -> Status {
    if (path == journalPath() && document.find("\"complete\"") != std::string_view::npos)
      return fail("disk full");
    // The comma runs writeFile and then returns ok().
    return fs::testing::writeFile(std::string(path), std::string(document), mode), ok();
  };
  const Status failed = refresh(input);
  ASSERT_FALSE(failed);
  EXPECT_EQ(errorText(failed), "disk full");
  EXPECT_TRUE(isServiceCommitError(failed.error()));
  EXPECT_EQ(phase(), "starting");
  EXPECT_EQ(host->unit, host->generated);
  EXPECT_EQ(std::ranges::count(host->ops(), "Stop"), 1);

  s.updater.write = nullptr;
  host->calls.clear();
  EXPECT_TRUE(refresh(input)) << errorText(refresh(input));
  EXPECT_EQ(phase(), "complete");
  EXPECT_EQ(std::ranges::count(host->ops(), "Stop"), 0);
}

// The caller is cancelled right after the failed reload. The compensating Stop still gets its own
// deadline, between 140 and 150 seconds away, and is not marked ended.
TEST_F(ServiceRefresh, ACancelledCallerDoesNotShortenTheCompensation) {
  auto [ctx, cancel] = Context::background().withCancel();
  failOnce("ReloadService", 1, kBroken);
  const auto failing = host->after;
  host->after = [&cancel, failing](const std::string& op) {
    failing(op);
    if (op == "ReloadService") cancel();
  };
  EXPECT_EQ(errorText(s.updater.RefreshService(ctx, kServiceId, review(), false)), kBroken.text());
  EXPECT_EQ(phase(), "recovered");
  bool compensated = false;
  for (const auto& call : host->calls) {
    if (call.op != "Stop" || call.seen != "publishing") continue;
    compensated = true;
    EXPECT_FALSE(call.ended);
    ASSERT_TRUE(call.deadline);
    EXPECT_LE(*call.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(150));
    EXPECT_GE(*call.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(140));
  }
  EXPECT_TRUE(compensated);
}

// A receipt directory with group access (0750) is refused before the receipt is written, leaving
// the phase at prepared. Once the directory is 0700 and the prepared journal is removed, the same
// request starts over and succeeds, with journal and receipt both mode 0600.
TEST_F(ServiceRefresh, ReceiptsLieInAPrivateDirectory) {
  const std::string dir = serviceReceiptDirectory(s.paths.stateRoot);
  sfs::create_directory(dir);
  sfs::permissions(dir, sfs::perms(0750));
  host->unit = host->generated;
  EXPECT_EQ(errorText(refresh(review())), "private service receipt directory required");
  EXPECT_EQ(phase(), "prepared");
  EXPECT_FALSE(sfs::exists(receiptPath()));

  sfs::permissions(dir, sfs::perms(0700));
  sfs::remove(journalPath());
  ASSERT_TRUE(refresh(review())) << errorText(refresh(review()));
  struct stat st {};
  ASSERT_EQ(::stat(receiptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

// Pins the exact text of both files under a fixed clock, once without host control and once with
// it. The receipt repeats the journal's head (ids and input) and adds recovered. The journal adds
// the candidate, the health, both unit texts in base64, the phase and the time, and with host
// control the enrollment change.
TEST_F(ServiceRefresh, TheJournalAndTheReceiptAreWrittenInTheirDeclaredForm) {
  const time::FakeClock clock(time::parseRfc3339("2026-12-16T07:00:00.5Z").value());
  // Base64 of the raw bytes of a text, the form the journal uses for the unit texts.
  auto b64 = [](std::string_view text) {
    return encoding::base64Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  for (const bool hostControl : {false, true}) {
    SCOPED_TRACE(hostControl);
    setUp();
    s.updater.clock = &clock;
    const ManagerServiceRefresh input = review(hostControl);
    const std::string before = host->unit;
    const std::string after = hostControl ? host->hostControlUnit : host->generated;
    const hostControlServiceChange change = *host->change;
    ASSERT_TRUE(refresh(input)) << errorText(refresh(input));
    // expectedTemplateSha256 is the digest of the unit to publish: the host-control unit when
    // enabling, otherwise the generated template.
    std::string in = "  \"input\": {\n    \"expectedBinarySha256\": \"" + manager.record.sha256 +
                     "\",\n    \"expectedUnitSha256\": \"" + hexOfText(before) +
                     "\",\n    \"expectedTemplateSha256\": \"" + hexOfText(after) + "\"";
    if (hostControl) {
      in += ",\n    \"enableHostControl\": true,\n    \"expectedConfigSha256\": \"" + hexOf(change.before) +
            "\",\n    \"expectedPrivateSha256\": \"" + change.privateSha256 + "\"";
    }
    in += "\n  },\n";
    const std::string head =
        "{\n  \"formatVersion\": 1,\n  \"projectId\": \"plant-7\",\n  \"profileId\": "
        "\"line.a\",\n  \"requestId\": \"" +
        std::string(kServiceId) + "\",\n" + in;
    std::string journal = head + "  \"candidate\": {\n    \"name\": \"" + manager.record.name +
                          "\",\n    \"version\": \"0.47.32\",\n    \"sha256\": \"" + manager.record.sha256 +
                          "\",\n    \"envelope\": \"" + encoding::base64Encode(manager.record.envelope) +
                          "\"\n  },\n  \"health\": {\n    \"projectId\": \"plant-7\",\n    \"profileId\": "
                          "\"line.a\",\n    \"version\": \"0.47.32\",\n    \"sha256\": \"" +
                          manager.record.sha256 + "\",\n    \"state\": \"inactive\"\n  },\n  \"before\": \"" +
                          b64(before) + "\",\n  \"after\": \"" + b64(after) +
                          "\",\n  \"phase\": \"complete\",\n  \"updatedAt\": \"2026-12-16T07:00:00.5Z\"";
    if (hostControl) {
      journal += ",\n  \"enrollment\": {\n    \"before\": \"" + encoding::base64Encode(change.before) +
                 "\",\n    \"after\": \"" + encoding::base64Encode(change.after) +
                 "\",\n    \"privateSha256\": \"" + change.privateSha256 + "\"\n  }";
    }
    EXPECT_EQ(slurp(journalPath()), journal + "\n}\n");
    EXPECT_EQ(slurp(receiptPath()), head + "  \"recovered\": false\n}\n");
  }
}

}  // namespace
}  // namespace zorv::manager::testing
