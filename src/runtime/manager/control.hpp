/*
 * Declares the control-socket records and binds each to a json::record through a jsonFields
 * overload taking json::Tag. That record sets the wire key names, their order and which members
 * may be left out. Members marked omitEmpty vanish when empty, so a response carries only the
 * sections a command filled in. Members without it, such as requestId, command, boot state,
 * managerProtocol and journal, are always written. The identity of a response or migration status
 * is embedded, so projectId and profileId sit at the object's top level.
 */
#pragma once

// The documents of the control socket: one request from a client, one
// response from the daemon, the daemon's published status and the wire form
// of a failure. Both documents are one compact JSON object plus a newline on
// the wire, and are read strictly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/database/digest.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "core/managerwire/handover.hpp"
#include "core/managerwire/initialization.hpp"
#include "core/managerwire/install.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/managerwire/project_feature_catalog.hpp"
#include "core/managerwire/project_replacement.hpp"
#include "core/managerwire/runtime_endpoint.hpp"
#include "core/managerwire/signing_trust.hpp"
#include "core/managerwire/software.hpp"
#include "core/originalcopy/key.hpp"
#include "core/recoverycopy/copy.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control_error.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/legacy/original_cutover.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_result.hpp"
#include "runtime/manager/software/software_status.hpp"
#include "runtime/manager/software/software_task.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::manager {

// Only requestId and command are always written; every other member appears only when set.
struct ControlRequest {
  std::string requestId{};
  std::string command{};
  // Only for "activate".
  std::string release{};
  // An optional member is left out only when it holds no value; an engaged optional holding an
  // empty record is still written.
  std::optional<managerwire::ManagerInstall> install{};
  std::optional<managerwire::ManagerSoftwareUpdate> software{};
  std::optional<managerwire::ManagerRecoveryRefresh> recovery{};
  // Only for "software-task-status".
  std::string taskId{};
  std::optional<managerwire::ManagerSigningTrust> signingTrust{};
  std::optional<managerwire::ManagerInitialization> initialization{};
  // The project and profile the caller believes the device hosts.
  std::optional<Identity> scope{};
  std::optional<managerwire::AbnormalRecovery> abnormalRecovery{};
  std::optional<managerwire::PresentationRequest> presentation{};

  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// The field order here is the order on the wire, and a key missing from this list is refused by
// the strict reader.
constexpr auto jsonFields(json::Tag<ControlRequest>) {
  using json::field;
  using json::omitEmpty;
  using R = ControlRequest;
  return json::record<R>(
      "ControlRequest", field("requestId", &R::requestId), field("command", &R::command),
      field("release", &R::release, omitEmpty), field("install", &R::install, omitEmpty),
      field("software", &R::software, omitEmpty), field("recovery", &R::recovery, omitEmpty),
      field("taskId", &R::taskId, omitEmpty), field("signingTrust", &R::signingTrust, omitEmpty),
      field("initialization", &R::initialization, omitEmpty), field("scope", &R::scope, omitEmpty),
      field("abnormalRecovery", &R::abnormalRecovery, omitEmpty),
      field("presentation", &R::presentation, omitEmpty));
}

// The daemon's published status of the Runtime.
struct BootStatus {
  // state has no omitEmpty, so even a bare refusal writes "boot":{"state":""}.
  std::string state{};
  std::string releaseName{};
  std::string buildId{};
  // A processId of 0 is treated as empty and left out.
  json::Int processId = 0;
  std::string failureCode{};
  std::string message{};

  friend bool operator==(const BootStatus&, const BootStatus&) = default;
};

constexpr auto jsonFields(json::Tag<BootStatus>) {
  using json::field;
  using json::omitEmpty;
  using B = BootStatus;
  return json::record<B>(
      "BootStatus", field("state", &B::state), field("releaseName", &B::releaseName, omitEmpty),
      field("buildId", &B::buildId, omitEmpty), field("processId", &B::processId, omitEmpty),
      field("failureCode", &B::failureCode, omitEmpty), field("message", &B::message, omitEmpty));
}

// Declared so that a strict reader accepts it; nothing here builds it.
struct MigrationStatus {
  // Embedded, so the identity's projectId and profileId are flattened into the status object.
  Identity identity{};
  std::string id{};
  std::string legacyRequestId{};
  std::string releaseName{};
  std::string buildId{};
  std::string phase{};
  std::optional<Snapshot> snapshot{};
  // An empty table list is omitted, like the optional members, so a minimal status has only the
  // six strings and the identity.
  std::vector<database::TableDigest> tables{};
  std::optional<LegacyPKIReceipt> legacyPki{};
  std::optional<recoverycopy::Receipt> recoveryCopy{};

  friend bool operator==(const MigrationStatus&, const MigrationStatus&) = default;
};

constexpr auto jsonFields(json::Tag<MigrationStatus>) {
  using json::field;
  using json::omitEmpty;
  using M = MigrationStatus;
  return json::record<M>("MigrationStatus", json::embed(&M::identity), field("id", &M::id),
                         field("legacyRequestId", &M::legacyRequestId), field("releaseName", &M::releaseName),
                         field("buildId", &M::buildId), field("phase", &M::phase),
                         field("snapshot", &M::snapshot, omitEmpty), field("tables", &M::tables, omitEmpty),
                         field("legacyPki", &M::legacyPki, omitEmpty),
                         field("recoveryCopy", &M::recoveryCopy, omitEmpty));
}

struct ControlResponse {
  Identity identity{};
  // 1 in every full answer, 0 in a bare refusal.
  json::Int managerProtocol = 0;
  std::string managerVersion{};
  json::Int managerProcessId = 0;
  std::vector<std::string> projectFeatures{};
  std::optional<managerwire::RuntimeEndpoint> runtimeEndpoint{};
  // boot and journal have no omitEmpty, so every response writes them, zero-valued in a bare
  // refusal.
  BootStatus boot{};
  Journal journal{};
  std::optional<ControlError> error{};
  std::vector<std::string> removedBackupIds{};
  // false counts as empty, so "installed" appears only when true.
  bool installed = false;
  std::optional<managerwire::StagedPackage> staged{};
  std::optional<SoftwareStatus> software{};
  std::optional<SoftwareResult> softwareResult{};
  std::optional<SoftwareTaskStatus> softwareTask{};
  std::optional<MigrationStatus> migration{};
  std::optional<OriginalCaptureStatus> original{};
  std::optional<originalcopy::KeyChallenge> originalKeyChallenge{};
  std::optional<managerwire::HandoverStatus> handover{};
  std::optional<AutomaticBackupStatus> automaticBackup{};
  std::optional<managerwire::SigningTrustStatus> signingTrust{};
  std::optional<managerwire::InitializationStatus> initialization{};
  std::optional<managerwire::ProjectDeployment> projectDeployment{};
  std::optional<PresentationStatus> presentation{};
  std::optional<managerwire::NativeCompatibilityStatus> nativeCompatibility{};
  std::optional<managerwire::ProjectFeatureCatalogV2> projectFeatureCatalog{};
  std::optional<managerwire::AbnormalRecoveryPlan> abnormalRecoveryPlan{};
};

// Order matters to clients: the test that fills every member checks that the keys appear in this
// sequence.
constexpr auto jsonFields(json::Tag<ControlResponse>) {
  using json::field;
  using json::omitEmpty;
  using R = ControlResponse;
  return json::record<R>(
      "ControlResponse", json::embed(&R::identity), field("managerProtocol", &R::managerProtocol),
      field("managerVersion", &R::managerVersion, omitEmpty),
      field("managerProcessId", &R::managerProcessId, omitEmpty),
      field("projectFeatures", &R::projectFeatures, omitEmpty),
      field("runtimeEndpoint", &R::runtimeEndpoint, omitEmpty), field("boot", &R::boot),
      field("journal", &R::journal), field("error", &R::error, omitEmpty),
      field("removedBackupIds", &R::removedBackupIds, omitEmpty),
      field("installed", &R::installed, omitEmpty), field("staged", &R::staged, omitEmpty),
      field("software", &R::software, omitEmpty), field("softwareResult", &R::softwareResult, omitEmpty),
      field("softwareTask", &R::softwareTask, omitEmpty), field("migration", &R::migration, omitEmpty),
      field("original", &R::original, omitEmpty),
      field("originalKeyChallenge", &R::originalKeyChallenge, omitEmpty),
      field("handover", &R::handover, omitEmpty), field("automaticBackup", &R::automaticBackup, omitEmpty),
      field("signingTrust", &R::signingTrust, omitEmpty),
      field("initialization", &R::initialization, omitEmpty),
      field("projectDeployment", &R::projectDeployment, omitEmpty),
      field("presentation", &R::presentation, omitEmpty),
      field("nativeCompatibility", &R::nativeCompatibility, omitEmpty),
      field("projectFeatureCatalog", &R::projectFeatureCatalog, omitEmpty),
      field("abnormalRecoveryPlan", &R::abnormalRecoveryPlan, omitEmpty));
}

// A response whose only filled member is the error.
ControlResponse bareRefusal(std::string code, std::string message);

// The wire form: compact JSON plus one newline.
std::string encodeControlRequest(const ControlRequest& request);
// Compact JSON escapes control characters inside strings, so the only raw newline is the trailing
// one, and a reader can split the stream there.
std::string encodeControlResponse(const ControlResponse& response);

// Strict reading of one document; white space may follow it.
Result<ControlRequest> decodeControlRequest(std::string_view bytes);
// Any unknown key, even one nested in a member record, fails the read, as does a repeated key or a
// second document.
Result<ControlResponse> decodeControlResponse(std::string_view bytes);

}  // namespace zorv::manager
