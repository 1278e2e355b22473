#include "runtime/manager/software/service_refresh.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/interim.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

struct ServiceCommitMark {};

std::string serviceJournalPath(const Config& config) {
  return text::join(config.stateRoot, "data/service-refresh.json");
}

}  // namespace

Result<std::string> readPrivateServiceFile(std::string_view path, const Config& config) {
  ZORV_TRY(checkTrustedPath(path, config.production()));
  fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  if (!info.isRegular() || info.perm() != 0600)
    return fail("private regular service-template journal required");
  return readBoundedFile(path, kServiceJSONLimit);
}

Status writeServiceDocument(const SoftwareUpdater& u, std::string_view path, std::string_view encoded) {
  if (u.write) return u.write(path, std::string(encoded) + "\n", 0600);
  return writeDocumentDurable(path, encoded, 0600, kServiceJSONLimit);
}

Error serviceCommitError(const Error& cause) {
  return Error::attached(cause.text(), ServiceCommitMark{}, cause);
}

bool isServiceCommitError(const Error& err) { return findAttached<ServiceCommitMark>(err).has_value(); }

Result<bool> serviceJournalPending(const Config& config) {
  auto info = fs::lstat(serviceJournalPath(config));
  if (info) return true;
  if (!info.error().isNotFound()) return fail(info.error());
  return false;
}

Result<bool> serviceRefreshPending(const Config& config) {
  if (ZORV_TRY(serviceJournalPending(config))) return true;
  return nativeCompatibilityPending(config);
}

Status readServiceRefresh(const Config& config) {
  auto info = fs::lstat(serviceJournalPath(config));
  if (!info && info.error().isNotFound()) return ok();
  return fail(notExposedYet());
}

std::optional<SoftwareServiceStatus> serviceStatus(const SoftwareUpdater& u, const Context&,
                                                   const SoftwareState&) {
  if (dynamic_cast<serviceTemplateHost*>(u.Host.get()) == nullptr) return std::nullopt;
  return SoftwareServiceStatus{.error = notExposedYet().text()};
}

// The service-definition refresh is not part of this build: both requests
// are refused before anything is read or written.
Status SoftwareUpdater::RefreshService(const Context&, std::string_view,
                                       const managerwire::ManagerServiceRefresh&, bool) const {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
