// The service refresh's files as every reader meets them: the private
// journal read, the journal's and the receipt's checks, what counts as
// pending, and the host-control pair the refresh may switch on.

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

// A second request id that has no receipt or journal of its own.
constexpr std::string_view kOtherId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

using ServiceFiles = ServiceLab;

// Every case writes content that is not valid JSON, so each error shows the file was refused on
// its mode, type or size before decoding; a link meets the trusted-path check, while empty and
// oversize files share the bounded-file error.
TEST_F(ServiceFiles, APrivateDocumentIsRefusedBeforeItIsDecoded) {
  const std::string path = journalPath();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"group-readable", [&] { writeFile(path, "{", 0644); },
       "private regular service-template journal required"},
      {"a link",
       [&] {
         writeFile(path + ".real", "{", 0600);
         sfs::create_symlink(path + ".real", path);
       },
       "symlink in manager trusted path"},
      {"a directory", [&] { sfs::create_directory(path, s.paths.stateRoot); },
       "private regular service-template journal required"},
      {"empty", [&] { writeFile(path, "", 0600); }, "regular bounded file required: service-refresh.json"},
      {"past the bound", [&] { writeFile(path, std::string(kServiceJSONLimit + 1, ' '), 0600); },
       "regular bounded file required: service-refresh.json"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left: remove_all also takes the directory case, and the link's
    // target is removed separately.
    sfs::remove_all(path);
    sfs::remove(path + ".real");
    c.arrange();
    serviceRefreshState j;
    EXPECT_EQ(errorText(readPrivateServiceJSON(path, j, s.config)), c.error) << c.name;
  }
  // Without a file this reader returns a not-found error rather than an empty result, unlike
  // readServiceRefresh below.
  sfs::remove_all(path);
  serviceRefreshState j;
  Status missing = readPrivateServiceJSON(path, j, s.config);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << errorText(missing);
}

// Each case starts from the journal a fresh refresh would write for its review, changes one field,
// and expects that field's error group: scope, enrollment match, enrollment content, timestamp or
// phase. Bytes changed without updating the input digest fall under scope.
TEST_F(ServiceFiles, AJournalPassesItsChecksInTheirOrder) {
  const std::string scoped = "invalid scoped service-template journal";
  const std::string mismatch = "service enrollment journal does not match its reviewed input";
  const std::string enrollment = "invalid host-control service enrollment journal";
  using Edit = std::function<void(serviceRefreshState&)>;
  struct Case {
    std::string name;
    bool hostControl;
    Edit edit;
    std::string error;
  };
  const Case cases[] = {
      {"as written", false, [](auto&) {}, ""},
      {"with host control", true, [](auto&) {}, ""},
      {"format", false, [](auto& j) { j.formatVersion = 2; }, scoped},
      {"project", false, [](auto& j) { j.identity.projectId = "plant-8"; }, scoped},
      {"profile", false, [](auto& j) { j.identity.profileId = "line.b"; }, scoped},
      {"request id", false, [](auto& j) { j.requestId = "3a8c1f20-6b4d-4e9f-a1c2"; }, scoped},
      {"input", false, [](auto& j) { j.input.expectedUnitSha256 = "x"; }, scoped},
      {"empty before", false,
       [](auto& j) {
         // The digest is recomputed so only the empty unit fails, not a digest mismatch.
         j.before.clear();
         j.input.expectedUnitSha256 = hexOf(j.before);
       },
       scoped},
      {"after past the bound", false,
       [](auto& j) {
         // 65537 bytes, one past 64 KiB, with a matching digest so only the size fails.
         j.after.assign(65537, 'x');
         j.input.expectedTemplateSha256 = hexOf(j.after);
       },
       scoped},
      {"before of other bytes", false, [](auto& j) { j.before.push_back('\n'); }, scoped},
      {"after of other bytes", false, [](auto& j) { j.after.push_back('\n'); }, scoped},
      {"another candidate", false, [](auto& j) { j.candidate.sha256 = std::string(64, 'e'); }, scoped},
      {"health of another project", false, [](auto& j) { j.health.projectId = "plant-8"; }, scoped},
      {"health of another version", false, [](auto& j) { j.health.version = "0.47.31"; }, scoped},
      {"health of another executable", false, [](auto& j) { j.health.sha256 = std::string(64, 'e'); },
       scoped},
      {"health active", false, [](auto& j) { j.health.state = "active"; }, scoped},
      {"health with a build", false, [](auto& j) { j.health.buildId = "build-7"; }, scoped},
      {"a change without host control", false, [this](auto& j) { j.enrollment = *host->change; }, mismatch},
      {"host control without a change", true, [](auto& j) { j.enrollment.reset(); }, mismatch},
      {"a change of more than host control", true,
       [this](auto& j) {
         // Besides hostControl, the after enrollment also changes backupDays, and the enrollment
         // check refuses it.
         Config c = s.config;
         c.hostControl = true;
         c.backupDays = 9;
         j.enrollment->after = bytesOfText(json::encode(c));
       },
       enrollment},
      {"a change of another enrollment", true, [](auto& j) { j.enrollment->before.push_back('\n'); },
       enrollment},
      {"another private digest", true, [](auto& j) { j.enrollment->privateSha256 = std::string(64, 'c'); },
       enrollment},
      {"a time", false, [](auto& j) { j.updatedAt = "yesterday"; }, "service-template timestamp required"},
      {"a phase", false, [](auto& j) { j.phase = "stopped"; }, "unknown service-template phase"},
  };
  for (const Case& c : cases) {
    serviceRefreshState j = journalOf(review(c.hostControl));
    c.edit(j);
    writeJournal(j);
    auto read = readServiceRefresh(s.config);
    EXPECT_EQ(errorText(read), c.error) << c.name;
    // On success the decoded journal must equal the one written, field for field.
    if (read && *read) {
      EXPECT_EQ(**read, j) << c.name;
    }
  }

  // A change once published still verifies against the enrollment it made.
  writeJournal(journalOf(review(true), "starting"));
  // Read with hostControl already on, as the updater's Config is once PublishHostControl has
  // switched it.
  Config on = s.config;
  on.hostControl = true;
  EXPECT_TRUE(readServiceRefresh(on));

  // Strict decoding refuses a repeated property even when both values agree.
  writeFile(journalPath(), R"({"formatVersion":1,"formatVersion":1})", 0600);
  EXPECT_EQ(errorText(readServiceRefresh(s.config)), "duplicate JSON property");
  // With no journal the read succeeds and holds nothing.
  sfs::remove(journalPath());
  auto none = readServiceRefresh(s.config);
  ASSERT_TRUE(none) << errorText(none);
  EXPECT_FALSE(*none);
}

// A receipt is tied to the identity, the request id and the reviewed input; on success the read
// equals good.
TEST_F(ServiceFiles, AReceiptBelongsToItsRequestAndEnrollment) {
  const std::string invalid = "invalid service-template receipt";
  const serviceRefreshReceipt good{.formatVersion = 1,
                                   .identity = s.config.identity,
                                   .requestId = std::string(kServiceId),
                                   .input = review(),
                                   .recovered = true};
  struct Case {
    std::string name;
    std::function<void(serviceRefreshReceipt&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"as written", [](auto&) {}, ""},
      {"format", [](auto& r) { r.formatVersion = 0; }, invalid},
      {"project", [](auto& r) { r.identity.projectId = "plant-8"; }, invalid},
      {"profile", [](auto& r) { r.identity.profileId = "line.b"; }, invalid},
      {"another request", [](auto& r) { r.requestId = std::string(kOtherId); }, invalid},
      {"input", [](auto& r) { r.input.expectedBinarySha256.clear(); }, invalid},
  };
  // The receipt directory is made owner-only before any receipt is written.
  sfs::create_directory(serviceReceiptDirectory(s.paths.stateRoot));
  sfs::permissions(serviceReceiptDirectory(s.paths.stateRoot), sfs::perms(0700));
  for (const Case& c : cases) {
    serviceRefreshReceipt r = good;
    c.edit(r);
    writeFile(receiptPath(), json::encode(r, true) + "\n", 0600);
    auto read = serviceReceipt(s.config, kServiceId);
    EXPECT_EQ(errorText(read), c.error) << c.name;
    if (read) {
      // value_or turns an absent receipt into a default one, which then compares unequal to good.
      EXPECT_EQ(read->value_or(serviceRefreshReceipt{}), good) << c.name;
    }
  }
  // Loosening the mode refuses the receipt with the same private-file error the journal reader
  // gives.
  sfs::permissions(receiptPath(), sfs::perms(0640));
  EXPECT_EQ(errorText(serviceReceipt(s.config, kServiceId)),
            "private regular service-template journal required");
  // Lookup is by request id: another id finds no file and yields an empty success.
  auto none = serviceReceipt(s.config, kOtherId);
  ASSERT_TRUE(none) << errorText(none);
  EXPECT_FALSE(*none);
}

TEST_F(ServiceFiles, PendingIsAnUnfinishedJournalOfEitherRefresh) {
  auto pending = [&] { return serviceRefreshPending(s.config); };
  // With no journal at all, nothing is pending.
  ASSERT_TRUE(pending()) << errorText(pending());
  EXPECT_FALSE(*pending());
  // Every phase but complete and recovered is pending, and serviceJournalPending agrees while the
  // service journal exists.
  for (const std::string_view phase : kServiceRefreshPhases) {
    writeJournal(journalOf(review(), std::string(phase)));
    ASSERT_TRUE(pending()) << phase;
    EXPECT_EQ(*pending(), phase != "complete" && phase != "recovered") << phase;
    EXPECT_EQ(serviceJournalPending(s.config).value_or(false), *pending()) << phase;
  }
  // A journal without its scope is an error, not a false.
  writeFile(journalPath(), "{}", 0600);
  EXPECT_EQ(errorText(pending()), "invalid scoped service-template journal");

  // With the service journal finished, the native journal answers.
  writeJournal(journalOf(review(), "complete"));
  // A complete service journal defers to the native compatibility journal, whose empty scope is
  // then reported.
  writeFile(nativeCompatibilityPath(s.paths.stateRoot), "{}", 0600);
  EXPECT_EQ(errorText(pending()), "native compatibility journal scope differs");
}

// With no service journal written, each native phase counts as pending exactly when
// nativeCompatibilityPhasePending says so.
TEST(ServiceRefreshPending, AnUnfinishedNativeStepCountsWhenNoServiceJournalDoes) {
  NativeBench b;
  b.setUp();
  // One journal is saved in each phase in turn; only its phase changes.
  nativeCompatibilityJournal j{.formatVersion = 1,
                               .identity = b.s.config.identity,
                               .requestId = std::string(kNativeId),
                               .input = b.review(),
                               .before = b.host->files,
                               .after = b.stepped(),
                               .health = b.health()};
  for (const std::string_view phase : kNativeCompatibilityPhases) {
    ASSERT_TRUE(saveNativeCompatibility(b.s.updater, j, phase));
    auto pending = serviceRefreshPending(b.s.config);
    ASSERT_TRUE(pending) << phase << errorText(pending);
    EXPECT_EQ(*pending, nativeCompatibilityPhasePending(phase)) << phase;
  }
}

// verifyHostControlPair accepts only a recovery copy holding the current release's bytes, and only
// when that release serves managed-host-control-v1.
TEST_F(ServiceFiles, HostControlNeedsTheRecoveryCopyToBeTheCurrentReleaseServingIt) {
  const std::string align = "align the protected recovery to the current Manager before host setup";
  const SignedManager older = nativeManager({"managed-host-control-v1"}, "0.47.31");
  s.install(older);
  const SoftwareState state = {.formatVersion = 1, .current = manager.record, .previous = older.record};
  s.writeJournal(state);
  // The pair check passes with the bench's recovery copy of the current Manager.
  auto pair = [&] { return s.updater.verifyHostControlPair(Context::background(), state); };
  EXPECT_TRUE(pair()) << errorText(pair());

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Missing, foreign and older signed recovery bytes all get the same alignment error.
  const Case cases[] = {
      {"no recovery executable", [&] { sfs::remove(s.paths.recoveryExecutable); }},
      {"unknown bytes", [&] { writeFile(s.paths.recoveryExecutable, "#!/bin/sh\nexit 0\n", 0755); }},
      {"an older signed release that also serves host control",
       [&] { writeFile(s.paths.recoveryExecutable, older.executable, 0755); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(errorText(pair()), align) << c.name;
  }

  // A newer current release without the capability, even with a matching recovery copy, is refused
  // as an operation error naming the missing capability.
  const SignedManager lacking = nativeManager({}, "0.47.33");
  s.install(lacking);
  const SoftwareState lackingState = {
      .formatVersion = 1, .current = lacking.record, .previous = manager.record};
  s.writeJournal(lackingState);
  writeFile(s.paths.recoveryExecutable, lacking.executable, 0755);
  const Status refused = s.updater.verifyHostControlPair(Context::background(), lackingState);
  ASSERT_FALSE(refused);
  // findOperationError pulls the coded operation error out of the status so its code and message
  // can be checked.
  auto op = findOperationError(refused.error());
  ASSERT_TRUE(op) << errorText(refused);
  EXPECT_EQ(op->code, "runtime_manager_upgrade_required");
  EXPECT_NE(op->message.find("managed-host-control-v1"), std::string::npos) << op->message;
}

}  // namespace
}  // namespace zorv::manager::testing
