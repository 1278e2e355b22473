// The unit refresh on the Linux host: the stand-in systemctl starts and
// stops a stand-in Manager copy that runs as the service, while the unit
// file, the enrollment and the host-control tree are real files.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_template_test_support.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;

// The single request UUID for this suite; the receipt is later looked up under the same id.
constexpr std::string_view kRequest = "6e5d4c3b-2a19-4f08-9e7d-6c5b4a392817";

// Hex SHA-256 of unit text or raw bytes, the form that the reviewed input's expected digests take.
std::string hexOf(std::string_view s) { return encoding::hexEncode(crypto::sha256(s)); }
std::string hexOf(const json::Bytes& b) { return encoding::hexEncode(crypto::sha256(b)); }

// A never-activated installation whose bootstrap release is a stand-in
// Manager serving host control, running inactive as the service.
class RealServiceRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    m = h.fakeRelease("0.47.32", "unit refresh");
    const std::string exe =
        h.installFake(m, {{"states", "inactive"}, {"projectFeatures", "managed-host-control-v1"}});
    h.updater.Policy.bootstrap = m.record;
    h.receipt.before = m.record;
    h.receipt.candidate = m.record;
    h.writeReceipt();
    h.writeJournal({.formatVersion = 1, .current = m.record});
    // The recovery copy holds the same bytes as the release. A differing copy makes host-control
    // setup refuse with the recovery-alignment error, as the status and gate tests show.
    fs::testing::writeFile(h.paths.recoveryExecutable, m.executable, 0755);
    h.pointAliases(exe);
    h.writeUnit();
    // The unit-file properties and the recovery unit are scripted; the
    // service itself is the stand-in's.
    h.host->command = [this](const Context& ctx,
                             const std::vector<std::string>& args) -> Result<std::string> {
      // args[1] is the unit name when there is one; a one-word command yields an empty name rather
      // than indexing past the end.
      const std::string unit = args.size() > 1 ? args[1] : "";
      if (args[0] == "start" && failStarts > 0) {
        --failStarts;
        return fail("start refused");
      }
      if (args[0] == "show" && args.back() == "UnitFileState") return h.properties();
      if (args[0] == "show" && args.back() == "LoadState") {
        if (unit == kRecoveryService) return idleUnit();
        auto s = h.unitState();
        return idleUnit(s["ActiveState"], s["SubState"], s["MainPID"]);
      }
      return managerSystemctl(h.tools, ctx, args);
    };
    // The service starts after the hook is in place, so this start also passes through it while
    // failStarts is still 0.
    h.startService();
  }

  // Builds the input an operator would send after review: the current unit and generated template
  // digests from the host's own view, plus, for host control, the enrollment's before-bytes digest
  // and private digest. If the view fails, it records a test failure and returns an empty input.
  managerwire::ManagerServiceRefresh review(bool hostControl) {
    auto view = hostControl ? h.host->HostControlTemplate(Context::background(), nullptr)
                            : h.host->ServiceTemplate(Context::background());
    EXPECT_TRUE(view) << errorText(view);
    managerwire::ManagerServiceRefresh in;
    if (!view) return in;
    in.expectedBinarySha256 = m.record.sha256;
    in.expectedUnitSha256 = hexOf(view->Current);
    in.expectedTemplateSha256 = hexOf(view->Expected);
    if (hostControl) {
      in.enableHostControl = true;
      in.expectedConfigSha256 = hexOf(view->Enrollment->before);
      in.expectedPrivateSha256 = view->Enrollment->privateSha256;
    }
    return in;
  }

  Status refresh(const managerwire::ManagerServiceRefresh& in) {
    return h.updater.RefreshService(Context::background(), kRequest, in, false);
  }

  std::string phase() {
    auto j = readServiceRefresh(h.updater.Config);
    return j && *j ? (*j)->phase : errorText(j);
  }

  // True only when systemd reports ActiveState "active" for the service.
  bool running() { return h.unitState()["ActiveState"] == "active"; }

  TemplateInstallation h;
  SignedManager m;
  // Number of upcoming start commands the hook refuses.
  int failStarts = 0;
};

TEST_F(RealServiceRefresh, AUnitOfAnOlderTemplateIsReplacedByTheGeneratedOne) {
  const Status done = refresh(review(false));
  ASSERT_TRUE(done) << errorText(done);
  // The installed unit must now be byte-equal to the generated template.
  EXPECT_EQ(h.installedUnit(), h.generated);
  EXPECT_EQ(phase(), "complete");
  EXPECT_TRUE(running());
  auto receipt = serviceReceipt(h.config, kRequest);
  ASSERT_TRUE(receipt && *receipt) << errorText(receipt);
  // A forward completion writes recovered=false in its receipt.
  EXPECT_FALSE((*receipt)->recovered);
}

TEST_F(RealServiceRefresh, SwitchingHostControlOnPublishesTheEnrollmentTheUnitAndTheTree) {
  Config on = h.config;
  on.hostControl = true;
  const Status done = refresh(review(true));
  ASSERT_TRUE(done) << errorText(done);
  // The enrollment file now holds the config with hostControl on, encoded with a trailing newline.
  EXPECT_EQ(fs::testing::slurp(h.paths.enrollment), json::encode(on, true) + "\n");
  EXPECT_EQ(h.installedUnit(), h.unitFor(on));
  EXPECT_TRUE(h.updater.Config.hostControl);
  // The host-control private directory lies under the parent of the runtime data root.
  EXPECT_TRUE(sfs::is_directory(sfs::path(h.paths.runtimeDataRoot).parent_path() / "host-control/private"));
  EXPECT_EQ(phase(), "complete");
  EXPECT_TRUE(running());
}

TEST_F(RealServiceRefresh, AStartThatFailsPutsTheFormerEnrollmentAndUnitBack) {
  const std::string enrollment = fs::testing::slurp(h.paths.enrollment);
  failStarts = 1;
  // The forward start fails once; the refresh compensates and then returns that error.
  EXPECT_EQ(errorText(refresh(review(true))), "start refused");
  EXPECT_EQ(fs::testing::slurp(h.paths.enrollment), enrollment);
  // The unit is back to the recorded installation's text, and the in-memory config has host
  // control off again.
  EXPECT_EQ(h.installedUnit(), h.recorded);
  EXPECT_FALSE(h.updater.Config.hostControl);
  // Phase "recovered" together with a running service shows that the compensation restarted the
  // Manager under the former unit.
  EXPECT_EQ(phase(), "recovered");
  EXPECT_TRUE(running());
  auto receipt = serviceReceipt(h.config, kRequest);
  ASSERT_TRUE(receipt && *receipt) << errorText(receipt);
  EXPECT_TRUE((*receipt)->recovered);
}

}  // namespace
}  // namespace zorv::manager::testing
