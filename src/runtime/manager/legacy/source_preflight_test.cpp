/*
 * Tests loadSourceInspection against records written into a temporary state root. Each content
 * rule is tested by changing one field of a valid baseline. Further cases cover the file's mode,
 * size, link and trailing text, the id forms that name files verbatim, and a linked data
 * directory. Each case compares the error text exactly, and an empty text means success.
 */
#include "runtime/manager/legacy/source_preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/json.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

const std::string kId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// A record that passes every check: all digests are 64 lowercase hex digits, the schema has 25
// tables, and the phase is "inspected" with both auth flags false.
sourceInspectionRecord inspected(const std::string& id) {
  const std::string hex(64, 'a');
  return {.formatVersion = 1,
          .projectId = "plant-7",
          .profileId = "line.a",
          .id = id,
          .policySha256 = hex,
          .sourceSha256 = hex,
          .beforeEnvironmentSha256 = hex,
          .targetEnvironmentSha256 = hex,
          .report = {.projectId = "plant-7",
                     .profileId = "line.a",
                     .id = id,
                     .phase = "inspected",
                     .authAligned = false,
                     .schema = {.tables = 25, .schemaSha256 = hex},
                     .pki = {.sourceSha256 = hex,
                             .certificateSha256 = hex,
                             .applicationUri = "urn:plant:client",
                             .trustedCount = 1,
                             .issuerCount = 0},
                     .observedAt = "2026-03-01T08:00:00.5Z"},
          .authAdopted = false};
}

class SourceInspection : public ::testing::Test {
 protected:
  fs::testing::TestTree tree;
  Config config = testing::withRootsUnder(testing::validConfig(), tree.path());

  void SetUp() override {
    ASSERT_EQ(::mkdir((tree / "state").c_str(), 0755), 0);
    // The loader joins the state root with "data", so this directory must exist and pass the
    // trusted-path check before any file is read.
    ASSERT_EQ(::mkdir((tree / "state/data").c_str(), 0700), 0);
  }
  [[nodiscard]] std::string path(const std::string& id) const {
    return tree / ("state/data/legacy-source-inspection-" + id + ".json");
  }
  // The default mode 0600 has no group or other bits, so only cases that pass another mode test
  // the permission check.
  void place(const std::string& id, const std::string& text, mode_t mode = 0600) {
    fs::testing::writeFile(path(id), text, mode);
  }
};

TEST_F(SourceInspection, Records) {
  const std::string scope = "source inspection receipt scope invalid";
  const std::string stamp = "source inspection timestamp invalid";
  using Change = std::function<void(sourceInspectionRecord&)>;
  // Each case changes one field of the baseline; want is the exact error text, empty for records
  // that must load and round-trip unchanged. The upper-case id and upper-case digest cases show
  // that both comparisons are case-sensitive. The zero time case shows that any zoned RFC 3339
  // time parses.
  const struct {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"inspected", [](sourceInspectionRecord&) {}, ""},
      {"aligned and adopted",
       [](sourceInspectionRecord& r) {
         // A phase of auth-aligned needs the flag set, and only then may authAdopted be true; the
         // three later phase cases each break one of these links.
         r.report.phase = "auth-aligned";
         r.report.authAligned = true;
         r.authAdopted = true;
       },
       ""},
      {"the zero time", [](sourceInspectionRecord& r) { r.report.observedAt = "0001-01-01T00:00:00Z"; }, ""},
      {"format 2", [](sourceInspectionRecord& r) { r.formatVersion = 2; }, scope},
      {"another project", [](sourceInspectionRecord& r) { r.projectId = "plant-8"; }, scope},
      {"the report of another profile", [](sourceInspectionRecord& r) { r.report.profileId = "line.b"; },
       scope},
      {"another id", [](sourceInspectionRecord& r) { r.id = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"; }, scope},
      {"the report of another id", [](sourceInspectionRecord& r) { r.report.id = r.id + "x"; }, scope},
      {"the id in another case",
       [](sourceInspectionRecord& r) { r.id = r.report.id = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D"; }, scope},
      {"a short policy digest", [](sourceInspectionRecord& r) { r.policySha256.pop_back(); }, scope},
      {"an upper-case target digest",
       [](sourceInspectionRecord& r) { r.targetEnvironmentSha256 = std::string(64, 'A'); }, scope},
      {"no before digest", [](sourceInspectionRecord& r) { r.beforeEnvironmentSha256 = ""; }, scope},
      {"no source digest", [](sourceInspectionRecord& r) { r.sourceSha256 = ""; }, scope},
      {"24 tables", [](sourceInspectionRecord& r) { r.report.schema.tables = 24; }, scope},
      {"26 tables", [](sourceInspectionRecord& r) { r.report.schema.tables = 26; }, scope},
      {"no schema digest", [](sourceInspectionRecord& r) { r.report.schema.schemaSha256 = ""; }, scope},
      {"no PKI source digest", [](sourceInspectionRecord& r) { r.report.pki.sourceSha256 = ""; }, scope},
      {"no certificate digest", [](sourceInspectionRecord& r) { r.report.pki.certificateSha256 = "x"; },
       scope},
      {"another phase", [](sourceInspectionRecord& r) { r.report.phase = "adopted"; }, scope},
      {"aligned phase, flag false", [](sourceInspectionRecord& r) { r.report.phase = "auth-aligned"; },
       scope},
      {"inspected phase, flag true", [](sourceInspectionRecord& r) { r.report.authAligned = true; }, scope},
      {"adopted without alignment", [](sourceInspectionRecord& r) { r.authAdopted = true; }, scope},
      {"no zone", [](sourceInspectionRecord& r) { r.report.observedAt = "2026-03-01T08:00:00"; }, stamp},
      {"no time", [](sourceInspectionRecord& r) { r.report.observedAt = ""; }, stamp},
  };
  for (const auto& c : cases) {
    sourceInspectionRecord r = inspected(kId);
    c.change(r);
    place(kId, json::encode(r, true));
    auto got = loadSourceInspection(kId, config);
    ASSERT_EQ(errorText(got), c.want) << c.name;
    if (got) {
      ASSERT_TRUE(got->has_value()) << c.name;
      // A successful load must return the record exactly as encoded, field for field, through
      // defaulted equality.
      EXPECT_EQ(**got, r) << c.name;
    }
  }
}

TEST_F(SourceInspection, TheFileAndItsName) {
  const std::string record = json::encode(inspected(kId));
  const std::string protectedRequired = "protected source inspection receipt required";
  const std::string scope = "source inspection receipt scope invalid";

  // Before any file exists, the load succeeds with an empty optional.
  auto got = loadSourceInspection(kId, config);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value()) << "missing";

  // Each case lays the file afresh after the previous one is unlinked. Empty and oversized files
  // share the bounded-read error, which names only the file's base name. The oversized record is
  // padded to 16385 bytes, one over kSourceInspectionLimit.
  const struct {
    const char* name;
    std::function<void()> lay;
    std::string want;
  } cases[] = {
      {"mode 0640", [&] { place(kId, record, 0640); }, protectedRequired},
      {"mode 0604", [&] { place(kId, record, 0604); }, protectedRequired},
      {"empty", [&] { place(kId, ""); },
       "regular bounded file required: legacy-source-inspection-" + kId + ".json"},
      {"over 16 KiB", [&] { place(kId, record + std::string(16385 - record.size(), ' ')); },
       "regular bounded file required: legacy-source-inspection-" + kId + ".json"},
      {"a link in place of the record",
       [&] {
         // The target is a valid 0600 record outside the data directory, so only the link itself
         // can cause the refusal.
         fs::testing::writeFile(tree / "elsewhere.json", record, 0600);
         ASSERT_EQ(::symlink((tree / "elsewhere.json").c_str(), path(kId).c_str()), 0);
       },
       ""},
      {"white space after it", [&] { place(kId, record + "\n\t "); }, ""},
      {"content after it", [&] { place(kId, record + "{}"); }, scope},
      {"an unknown key", [&] { place(kId, record.substr(0, record.size() - 1) + R"(,"extra":1})"); }, scope},
  };
  for (const auto& c : cases) {
    ::unlink(path(kId).c_str());
    c.lay();
    std::string want = c.want;
    // The link case expects whatever error the bounded read itself gives for a link, so the test
    // holds without fixing that text; that error must not be empty.
    if (std::string(c.name) == "a link in place of the record") {
      want = errorText(readBoundedFile(path(kId), kSourceInspectionLimit));
      ASSERT_NE(want, "");
    }
    EXPECT_EQ(errorText(loadSourceInspection(kId, config)), want) << c.name;
  }
}

// Ids in brace, URN and unhyphenated upper-case forms pass UUID validation and name their own file
// verbatim, and the stored id must equal that exact form.
TEST_F(SourceInspection, IdsNameTheFileAsGiven) {
  for (const std::string& id :
       std::vector<std::string>{"{" + kId + "}", "URN:uuid:" + kId, "0A1B2C3D4E5F4A6B8C7D8E9F0A1B2C3D"}) {
    place(id, json::encode(inspected(id)));
    auto got = loadSourceInspection(id, config);
    ASSERT_TRUE(got) << id << ": " << got.error().text();
    ASSERT_TRUE(got->has_value()) << id;
    EXPECT_EQ((*got)->id, id);
    // The canonical form names another file.
    EXPECT_FALSE(loadSourceInspection(kId, config)->has_value()) << id;
  }
  // A short id, a path, an empty string and a URN wrapping braces all fail validation before any
  // path is built.
  for (const std::string& id : std::vector<std::string>{"", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3",
                                                        "../journal", "urn:uuid:{" + kId + "}"}) {
    EXPECT_EQ(errorText(loadSourceInspection(id, config)), "exact source inspection UUID required") << id;
  }
}

TEST_F(SourceInspection, TheDataDirectoryPassesTheTrustedPathCheck) {
  const std::string data = tree / "state/data";
  // Replacing the data directory by a link to the renamed real one must make the load fail with
  // the trusted-path check's own error for that directory.
  ASSERT_EQ(::rename(data.c_str(), (tree / "state/real").c_str()), 0);
  ASSERT_EQ(::symlink((tree / "state/real").c_str(), data.c_str()), 0);
  EXPECT_EQ(errorText(loadSourceInspection(kId, config)), errorText(checkTrustedPath(data, false)));
  // Guards against both sides being empty, which would let the previous check pass without any
  // refusal.
  EXPECT_NE(errorText(checkTrustedPath(data, false)), "");
}

}  // namespace
}  // namespace zorv::manager
