/*
 * Runs the offline abnormal recovery verb. The verb gate checks the flags; a bounded JSON
 * selection is then read from standard input, decoded strictly and validated. Next, the enrolled
 * private settings are checked and read, and a Manager is composed through the host. The recovery
 * runs under a 180-second limit, and its journal is summed up as one JSON report line passed to
 * the report callback. OfflineRecoveryHost carries the effective uid and the compose step so tests
 * can replace both; productionOfflineHost supplies the real ones.
 */
#include "runtime/cmd/zorv-runtime-manager/abnormal_recovery.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/cmd/zorv-runtime-manager/compose.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;

// The verb gate compares both paths as exact strings, so the same file named another way, such as
// a relative path, is refused.
constexpr std::string_view kEnrollment = "/etc/zorv-runtime-manager/enrollment.json";
constexpr std::string_view kPrivateSettings = "/etc/zorv-runtime-manager/private.json";
constexpr std::size_t kMaxSelectionBytes = 8192;

// Keys in the byte order of their names.
struct OfflineRecoveryReport {
  std::string backupDirectory;
  std::string buildId;
  bool installedManagerReplaced = false;
  bool oldManagerJournalCompatible = false;
  // The report built below never sets this or plcAdmissionMayBeEnabled, so both are always printed
  // as true; installedManagerReplaced and priorClosureVerified likewise always stay false.
  bool operatorAcknowledgedUnconfirmedClosure = true;
  std::string phase;
  bool plcAdmissionMayBeEnabled = true;
  bool priorClosureVerified = false;
  std::string profileId;
  std::string projectId;
  std::string recoveryToolVersion{kManagerVersion};
};

// Each key is the member's name verbatim, listed in the same order as the members.
constexpr auto jsonFields(json::Tag<OfflineRecoveryReport>) {
  using json::field;
  using R = OfflineRecoveryReport;
  return json::record<R>(
      "OfflineRecoveryReport", field("backupDirectory", &R::backupDirectory), field("buildId", &R::buildId),
      field("installedManagerReplaced", &R::installedManagerReplaced),
      field("oldManagerJournalCompatible", &R::oldManagerJournalCompatible),
      field("operatorAcknowledgedUnconfirmedClosure", &R::operatorAcknowledgedUnconfirmedClosure),
      field("phase", &R::phase), field("plcAdmissionMayBeEnabled", &R::plcAdmissionMayBeEnabled),
      field("priorClosureVerified", &R::priorClosureVerified), field("profileId", &R::profileId),
      field("projectId", &R::projectId), field("recoveryToolVersion", &R::recoveryToolVersion));
}

}  // namespace

Result<managerwire::AbnormalRecovery> decodeAbnormalRecovery(io::Reader& reader) {
  // Reading up to one byte past the cap separates a selection of exactly 8192 bytes, which is
  // accepted, from a longer one, which is refused, without reading the rest of the input.
  Result<std::vector<std::uint8_t>> data = io::readAll(reader, kMaxSelectionBytes + 1);
  // A read failure, empty input and oversized input all give the same refusal; empty input never
  // reaches the JSON decoder.
  if (!data || data->empty() || data->size() > kMaxSelectionBytes) {
    return fail("bounded explicit abnormal recovery selection required");
  }
  managerwire::AbnormalRecovery selection;
  // refuseUnknown rejects keys the selection type does not name; the onlySpaceAfter option
  // supplies the failure for content after the one document, such as a second selection.
  ZORV_TRY(json::decodePlain(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), selection,
      json::PlainOptions().refuseUnknown().onlySpaceAfter("one exact abnormal recovery selection required")));
  // Decoding checks only the shape; Validate applies the selection's own rules before any settings
  // are read.
  ZORV_TRY(selection.Validate());
  return selection;
}

OfflineRecoveryHost productionOfflineHost() {
  return OfflineRecoveryHost{
      .effectiveUid = ::geteuid(),
      .compose = [](const manager::Config& config,
                    const manager::PrivateSettings& settings) -> Result<manager::Manager> {
        // Only the Manager is returned; the state pointer in the composed result is not used by
        // this verb.
        ComposedManager composed = ZORV_TRY(composeManager(config, settings));
        return std::move(composed.manager);
      }};
}

Status recoverAbnormalOffline(const Context& ctx, std::string_view privateSettings,
                              std::string_view requestId, io::Reader& selection,
                              const manager::Config& enrollment,
                              const std::function<Status(std::string_view)>& report,
                              const OfflineRecoveryHost& host) {
  // Checked before standard input is read, so a run that is not root or not in production consumes
  // no input.
  if (host.effectiveUid != 0 || !enrollment.production()) {
    return fail("offline abnormal recovery requires the enrolled root Linux operator");
  }
  managerwire::AbnormalRecovery confirmation = ZORV_TRY(decodeAbnormalRecovery(selection));
  ZORV_TRY(manager::CheckPrivateSettings(privateSettings, enrollment));
  manager::PrivateSettings settings = ZORV_TRY(manager::ReadPrivateSettings(privateSettings));
  manager::Manager manager = ZORV_TRY(host.compose(enrollment, settings));
  // The limit covers only the recovery; release is called after the report is written.
  auto [limited, release] = ctx.withTimeout(180s);
  manager::JournalResult done = manager::RecoverAbnormalOffline(manager, limited, requestId, confirmation);
  ZORV_TRY(done.status);
  const manager::Journal& journal = done.journal;
  Status printed =
      report(json::encode(OfflineRecoveryReport{
                 .backupDirectory = enrollment.stateRoot + "/backups/abnormal-" + std::string(requestId),
                 .buildId = journal.current ? journal.current->manifest.buildId : std::string(),
                 .oldManagerJournalCompatible = !journal.abnormalRecovery.has_value(),
                 .phase = journal.phase,
                 .profileId = enrollment.identity.profileId,
                 .projectId = enrollment.identity.projectId}) +
             "\n");
  release();
  return printed;
}

Status recoverAbnormalOfflineVerb(Invocation& inv) {
  const GeneralFlags& f = *inv.flags;
  // Both paths must equal the fixed enrolled locations. The request id must be one of validUUID's
  // forms, because it also names the backup directory.
  if (f.config != kEnrollment || f.privateSettings != kPrivateSettings || f.developmentPilot ||
      !f.package.empty() || !f.release.empty() || !wirepatterns::validUUID(f.requestId)) {
    return fail(
        "offline abnormal recovery requires exact enrolled paths, a request UUID and no unrelated options");
  }
  io::FdReader input(STDIN_FILENO, "/dev/stdin");
  // The report callback writes to standard output, and a failed write becomes the verb's result.
  return recoverAbnormalOffline(
      inv.ctx, f.privateSettings, f.requestId, input, *inv.config,
      [&inv](std::string_view text) { return inv.io.out(text); }, productionOfflineHost());
}

}  // namespace zorv::cli
