/*
 * Locates, saves, reloads and re-verifies the on-disk record of one compiled presentation
 * transfer. Each transfer owns a directory under the state root, named by its canonical UUID. The
 * directory holds state.json and the four signed envelope files. writeTransfer and loadTransfer
 * move the record in and out of that directory, and loadTransfer rejects any record whose scope or
 * id differs. transferEnvelope verifies the stored manifest and graph again before later actions
 * use them. readPresentationInbox reads one size-bounded operator upload, and the other actions
 * file uses it to collect those envelope files.
 */
#include "runtime/manager/compiled/compiled_transfer.hpp"

#include <span>
#include <string>

#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/inbox_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// transferDirectory and loadTransfer both return this one message, so a caller cannot tell a
// malformed id from a record for another scope.
constexpr std::string_view kScopeDiffers = "compiled transfer scope differs";

// The hook is a function-local static and starts out empty. readPresentationInbox calls it only
// after detail::setPresentationUploadSizedHook has stored a callable.
std::function<void()>& uploadSizedHook() {
  static std::function<void()> hook;
  return hook;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) { return encoding::bytesOf(s); }

}  // namespace

namespace detail {
void setPresentationUploadSizedHook(std::function<void()> hook) { uploadSizedHook() = std::move(hook); }
}  // namespace detail

PresentationStatus presentationStatusTemplate() {
  return {.formatVersion = 1,
          .feature = "compiled-presentation-v1",
          .available = true,
          .supportsDelta = true,
          .framePolicyVersion = 1,
          .phase = "inactive"};
}

PresentationStatus presentationPreparationTemplate() {
  PresentationStatus s = presentationStatusTemplate();
  s.phase = "prepared";
  return s;
}

std::string presentationTransfersRoot(const Config& config) {
  return text::join(config.stateRoot, "data/presentation-transfers");
}

Result<std::string> transferDirectory(const Config& config, std::string_view transferId) {
  // The check runs before the join, so no text other than a canonical UUID becomes a path
  // component.
  if (!encoding::isCanonicalUuid(transferId)) return fail(std::string(kScopeDiffers));
  return text::join(presentationTransfersRoot(config), transferId);
}

std::string compiledStoreRoot(const Config& config) {
  return text::join(config.stateRoot, "cache/compiled-objects-v1");
}

Result<presentation::Store> compiledStore(const Config& config) {
  return presentation::NewStore(compiledStoreRoot(config), kCompiledStoreCapacity);
}

Status writeTransfer(const Manager& manager, compiledTransfer& transfer) {
  // The stamp is set before the id is checked, so a failed write still leaves the new time in the
  // caller's record.
  transfer.updatedAt = time::formatRfc3339(manager.now().toUtc());
  const std::string dir = ZORV_TRY(transferDirectory(manager.config, transfer.status.transferId));
  const std::string path = text::join(dir, "state.json");
  // The write passes kCompiledTransferReadLimit, the same limit loadTransfer reads with.
  return manager.write(path, json::encode(transfer, true), 0600, kCompiledTransferReadLimit);
}

Result<compiledTransfer> loadTransfer(const Manager& manager, std::string_view transferId,
                                      std::string_view projectId, std::string_view profileId) {
  const std::string dir = ZORV_TRY(transferDirectory(manager.config, transferId));
  const std::string path = text::join(dir, "state.json");
  // In production the path's trust is checked before any byte is read.
  if (manager.config.production()) ZORV_TRY(checkTrustedPath(path, true));
  const std::string bytes = ZORV_TRY(readBoundedFile(path, kCompiledTransferReadLimit));
  compiledTransfer t;
  // Every condition must hold. A version other than 1, another project, profile or transfer id, or
  // frame origins that are not canonical are all reported as kScopeDiffers.
  const bool valid = strictJSON(bytes, t) && t.formatVersion == 1 &&
                     t.identity == Identity{std::string(projectId), std::string(profileId)} &&
                     t.status.transferId == transferId && managerwire::CanonicalOrigins(t.framePolicy);
  if (!valid) return fail(std::string(kScopeDiffers));
  return t;
}

Result<TransferEnvelope> transferEnvelope(const Manager& manager, const compiledTransfer& transfer) {
  const Config& config = manager.config;
  const std::string dir = ZORV_TRY(transferDirectory(config, transfer.status.transferId));
  const std::string raw =
      ZORV_TRY(readBoundedFile(text::join(dir, "manifest.json"), kTransferManifestReadLimit));
  const std::string signature =
      ZORV_TRY(readBoundedFile(text::join(dir, "manifest.sig"), kCompiledSignatureReadLimit));
  const SigningKeys keys = ZORV_TRY(effectiveSigningKeys(checkTrustedPath, config));
  TransferEnvelope out;
  out.release = ZORV_TRY(VerifyManifest(raw, bytesOf(signature), keys, transfer.identity.projectId,
                                        transfer.identity.profileId));
  // The digest of the raw bytes must equal the digest recorded at preparation. A manifest replaced
  // on disk after preparation is therefore refused even if a trusted key signed it.
  if (out.release.formatVersion != 5 || manifestDigest(raw) != transfer.status.manifestSha256) {
    return fail("compiled transfer envelope changed");
  }
  ZORV_TRY(compatibleCompiledStage(config, out.release));
  const std::string graph =
      ZORV_TRY(readBoundedFile(text::join(dir, "compiled-presentation.json"), kCompiledGraphReadLimit));
  const std::string graphSignature =
      ZORV_TRY(readBoundedFile(text::join(dir, "compiled-presentation.sig"), kCompiledSignatureReadLimit));
  // The graph is checked with the same keys and against the release verified just above.
  out.graph = ZORV_TRY(compiledGraph(graph, bytesOf(graphSignature), keys, out.release));
  return out;
}

Result<std::string> readPresentationInbox(const Context& ctx, const Config& config, std::string_view name,
                                          std::size_t limit) {
  fs::File upload = ZORV_TRY(openInboxPackage(config.inbox, name));
  const fs::FileInfo info = ZORV_TRY(upload.stat());
  // The size comes from stat on the opened file, so an empty file and one over the limit are both
  // refused before any read.
  if (!info.isRegular() || info.size < 1 || info.size > limit) {
    return fail("bounded regular presentation upload required");
  }
  // The hook runs between the size check and the read, so tests can change the file in that
  // window.
  if (uploadSizedHook()) uploadSizedHook()();
  io::FdReader file(upload.fd(), std::string(name));
  io::ContextReader cancellable = io::contextReader(ctx, file);
  // The read asks for limit + 1 bytes, so a file that grew past the limit still yields extra
  // bytes. For example, stat reports 100 bytes and the file then grows to 120: the read returns
  // 120, which differs from 100 and is refused.
  const std::vector<std::uint8_t> data = ZORV_TRY(io::readAll(cancellable, limit + 1));
  if (data.size() != info.size) return fail("presentation upload size changed");
  return std::string(data.begin(), data.end());
}

}  // namespace zorv::manager
