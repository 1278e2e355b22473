/*
 * Tests Request::Validate and Report::Validate table by table, starting each case from a fresh
 * valid request and changing one thing. The valid request has three leaves in two groups whose
 * connections differ only in id, which gives one session. confirmingReport builds the report that
 * matches it.
 */
#include "core/handover/readback.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/handover/handover_test_support.hpp"

namespace zorv::handover {
namespace {

// Request::Validate's two messages, and the single message for any unconfirmed report.
constexpr const char* kIdentities = "exact original/candidate handover and fresh probe identities required";
constexpr const char* kFingerprint = "exact original OPC UA client certificate fingerprint required";
constexpr const char* kUnconfirmed =
    "read-only original release verification did not confirm the exact complete source";

// Copies the shared valid catalog, then gives group 1 the same connection settings as group 0
// apart from its id.
Request validRequest() {
  Request q{.protocol = "unmanaged-readback-v1",
            .projectId = "plant-7",
            .profileId = "line",
            .sourceBuildId = "legacy-4.2",
            .candidateBuildId = "build-9",
            .operationId = "0c6d3a1e-5b1f-4d2a-9f6e-8a7b6c5d4e3f",
            .probeId = "5e0d2b4c-1a3f-4e6d-8c9b-0a1b2c3d4e5f",
            .clientCertificateSha256 = std::string(64, 'a'),
            .catalog = testing::validCatalog()};
  // The two groups differ only in their ids: one session.
  (*q.catalog.groups)[1].connection = testing::connection("plc-b");
  return q;
}

TEST(RequestValidateTest, Identities) {
  struct Case {
    const char* label;
    std::function<void(Request&)> change;
    const char* error;
  };
  // The first six cases show which forms pass: UUIDs in upper case, in braces, with a urn prefix
  // or without hyphens, and an upper-case fingerprint. The rest each break one rule and expect its
  // message.
  const Case cases[] = {
      {"canonical", [](Request&) {}, nullptr},
      {"upper case", [](Request& q) { q.operationId = "0C6D3A1E-5B1F-4D2A-9F6E-8A7B6C5D4E3F"; }, nullptr},
      {"braces", [](Request& q) { q.probeId = "{5e0d2b4c-1a3f-4e6d-8c9b-0a1b2c3d4e5f}"; }, nullptr},
      {"urn in upper case", [](Request& q) { q.probeId = "URN:UUID:5E0D2B4C-1A3F-4E6D-8C9B-0A1B2C3D4E5F"; },
       nullptr},
      {"32 digits", [](Request& q) { q.operationId = "0C6D3A1E5B1F4D2A9F6E8A7B6C5D4E3F"; }, nullptr},
      {"upper-case fingerprint", [](Request& q) { q.clientCertificateSha256 = std::string(64, 'F'); },
       nullptr},
      {"protocol", [](Request& q) { q.protocol = "unmanaged-readback-v2"; }, kIdentities},
      {"empty project", [](Request& q) { q.projectId.clear(); }, kIdentities},
      {"profile with LF", [](Request& q) { q.profileId = "a\n"; }, kIdentities},
      {"source build of 161 bytes", [](Request& q) { q.sourceBuildId = std::string(161, 'b'); }, kIdentities},
      {"candidate build with NUL", [](Request& q) { q.candidateBuildId = std::string("b\0", 2); },
       kIdentities},
      {"operation not a UUID", [](Request& q) { q.operationId = "op-1"; }, kIdentities},
      {"probe one digit short", [](Request& q) { q.probeId = "5e0d2b4c-1a3f-4e6d-8c9b-0a1b2c3d4e5"; },
       kIdentities},
      {"fingerprint of 63 digits", [](Request& q) { q.clientCertificateSha256 = std::string(63, 'a'); },
       kFingerprint},
      {"fingerprint not hex", [](Request& q) { q.clientCertificateSha256 = std::string(64, 'g'); },
       kFingerprint},
      {"catalog error passed on", [](Request& q) { (*q.catalog.groups)[0].leaves.clear(); },
       "exact original OPC UA connection required"},
  };
  for (const auto& c : cases) {
    Request q = validRequest();
    c.change(q);
    auto st = q.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().text(), c.error) << c.label;
    }
  }
}

// The counts fit validRequest's catalog of 3 leaves, 2 groups and 1 session; other requests need
// their counts adjusted, as the sessions test does.
Report confirmingReport(const Request& q) {
  return Report{.protocol = "unmanaged-readback-v1",
                .projectId = q.projectId,
                .profileId = q.profileId,
                .sourceBuildId = q.sourceBuildId,
                .candidateBuildId = q.candidateBuildId,
                .operationId = q.operationId,
                .probeId = q.probeId,
                .clientCertificateSha256 = q.clientCertificateSha256,
                .catalogSha256 = *q.catalog.Digest(),
                .commands = 3,
                .connections = 2,
                .sessions = 1,
                .checked = 3,
                .readOnly = true,
                .sessionsClosed = true};
}

TEST(ReportValidateTest, EachRule) {
  struct Case {
    const char* label;
    std::function<void(Request&, Report&)> change;
  };
  // Each case breaks one rule, and all end in the same message because confirms folds every
  // mismatch together; an invalid request fails even with an unchanged report.
  const Case cases[] = {
      {"request invalid", [](Request& q, Report&) { q.probeId = "probe"; }},
      {"digest not hex", [](Request&, Report& r) { r.catalogSha256 = std::string(64, 'z'); }},
      {"digest of 63 digits", [](Request&, Report& r) { r.catalogSha256.pop_back(); }},
      {"protocol", [](Request&, Report& r) { r.protocol = "unmanaged-readback-v0"; }},
      {"project differs", [](Request&, Report& r) { r.projectId = "plant-8"; }},
      {"probe in another form",
       [](Request&, Report& r) { r.probeId = "{5e0d2b4c-1a3f-4e6d-8c9b-0a1b2c3d4e5f}"; }},
      {"fingerprint in other case",
       [](Request&, Report& r) { r.clientCertificateSha256 = std::string(64, 'A'); }},
      {"digest of another catalog", [](Request&, Report& r) { r.catalogSha256 = std::string(64, '0'); }},
      {"digest in upper case",
       [](Request&, Report& r) {
         for (char& ch : r.catalogSha256)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"commands", [](Request&, Report& r) { r.commands = 2; }},
      {"checked", [](Request&, Report& r) { r.checked = 2; }},
      {"connections", [](Request&, Report& r) { r.connections = 1; }},
      {"sessions counted per id", [](Request&, Report& r) { r.sessions = 2; }},
      {"not read-only", [](Request&, Report& r) { r.readOnly = false; }},
      {"sessions left open", [](Request&, Report& r) { r.sessionsClosed = false; }},
  };
  const Request valid = validRequest();
  // The unchanged pair must confirm first, so each later failure is due to its own change.
  ASSERT_TRUE(confirmingReport(valid).Validate(valid).has_value());
  for (const auto& c : cases) {
    Request q = valid;
    Report r = confirmingReport(valid);
    c.change(q, r);
    auto st = r.Validate(q);
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().text(), kUnconfirmed) << c.label;
  }
}

TEST(ReportValidateTest, SessionsFollowConnectionSettings) {
  // A poll interval on the second group changes its connection key, so the groups need two
  // sessions and a report of one no longer confirms.
  Request q = validRequest();
  (*q.catalog.groups)[1].connection.communication = opcua::Communication{.pollIntervalMs = 100};
  Report r = confirmingReport(q);
  EXPECT_FALSE(r.Validate(q).has_value());
  r.sessions = 2;
  EXPECT_TRUE(r.Validate(q).has_value());

  // An empty catalog still has a digest and confirms with every count at zero.
  Request empty = validRequest();
  empty.catalog = Catalog{};
  Report none = confirmingReport(empty);
  none.commands = none.checked = none.connections = none.sessions = 0;
  EXPECT_TRUE(none.Validate(empty).has_value());
}

}  // namespace
}  // namespace zorv::handover
