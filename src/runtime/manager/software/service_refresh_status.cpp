/*
 * Computes the read-only service member of the software status: whether the installed unit can be
 * refreshed to the generated template, and whether host control can be enabled. serviceStatus
 * first reads the refresh journal; an unfinished phase becomes the pending request, and that plus
 * an update pending in the state decides idle. addView fills the unit digests and stops at the
 * first failing check. hostControlStatus fills the enrollment digests on hosts that offer
 * host-control setup. Both share one InactiveManager, so the host is inspected at most once per
 * call, and only when earlier conditions have not already ruled the answer out.
 */
#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/software/service_refresh.hpp"

namespace zorv::manager {

namespace {

std::string hexSha(std::string_view text) { return encoding::hexEncode(crypto::sha256(text)); }
std::string hexSha(const json::Bytes& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// Whether the running Manager could be stopped for a unit change now: the
// verified current release, inactive, never activated. Asked at most once.
class InactiveManager {
 public:
  // Keeps references only, so the updater, context, host and state must outlive the object;
  // serviceStatus keeps it on its stack for one call.
  InactiveManager(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
                  const SoftwareState& state)
      : u_(u), ctx_(ctx), host_(host), state_(state) {}

  // The first call computes and caches the answer. The inspected health must pass validHealth for
  // the current release, report state inactive and carry an empty build id, and the host must
  // confirm the service inactive. A failed inspection or any failed check yields false, which is
  // cached too.
  bool holds() {
    if (!answer_) {
      auto health = u_.Host->Inspect(ctx_);
      answer_ = health && u_.validHealth(*health, state_.current) && health->state == "inactive" &&
                health->buildId.empty() && host_.ServiceInactive(ctx_, false).has_value();
    }
    return *answer_;
  }

 private:
  const SoftwareUpdater& u_;
  const Context& ctx_;
  serviceTemplateHost& host_;
  const SoftwareState& state_;
  // Empty until holds() first runs.
  std::optional<bool> answer_{};
};

// Fills the view members; false when the view leaves nothing to refresh.
bool addView(serviceTemplateHost& host, const Context& ctx, SoftwareServiceStatus& status) {
  Result<serviceTemplate> view = host.ServiceTemplate(ctx);
  if (!view) {
    status.error = view.error().text();
    return false;
  }
  // The digests are filled before the Known and loaded checks, so a refused unit still shows both
  // hashes next to its error.
  status.currentSha256 = hexSha(view->Current);
  status.templateSha256 = hexSha(view->Expected);
  // Current is the installed unit and Expected the generated template; equal bytes leave nothing
  // to refresh.
  status.matchesTemplate = view->Current == view->Expected;
  if (!view->Known) {
    status.error = "Systemd unit is not the recorded installation or current generated template";
    return false;
  }
  // A unit that systemd did not load as written blocks a refresh, for example one with a drop-in,
  // as the status test arranges.
  if (Status loaded = host.ServiceLoaded(ctx); !loaded) {
    status.error = loaded.error().text();
    return false;
  }
  return true;
}

SoftwareHostControlStatus hostControlStatus(const SoftwareUpdater& u, const Context& ctx,
                                            hostControlServiceHost& control, const SoftwareState& state,
                                            bool idle, InactiveManager& manager) {
  // With host control already enabled, only enabled is reported and no host-control view is read.
  SoftwareHostControlStatus status{.enabled = u.Config.hostControl};
  if (status.enabled) return status;
  Result<serviceTemplate> view = control.HostControlTemplate(ctx, nullptr);
  if (!view) {
    status.error = view.error().text();
    return status;
  }
  // Without an enrollment change or a recognised unit, no digests are filled, only this error.
  if (!view->Enrollment || !view->Known) {
    status.error = "Recognized host enrollment and service required";
    return status;
  }
  status.configSha256 = hexSha(view->Enrollment->before);
  status.privateSha256 = view->Enrollment->privateSha256;
  status.templateSha256 = hexSha(view->Expected);
  // Enabling needs the same idle and inactive-Manager conditions as a refresh. The recovery pair
  // is verified only when those hold; a failed check clears canEnable and sets the error while
  // keeping the digests.
  status.canEnable = idle && manager.holds();
  if (status.canEnable) {
    if (Status pair = u.verifyHostControlPair(ctx, state); !pair) {
      status.canEnable = false;
      status.error = pair.error().text();
    }
  }
  return status;
}

}  // namespace

std::optional<SoftwareServiceStatus> serviceStatus(const SoftwareUpdater& u, const Context& ctx,
                                                   const SoftwareState& state) {
  // Hosts without the unit-template operations get no service member at all.
  auto* host = dynamic_cast<serviceTemplateHost*>(u.Host.get());
  if (host == nullptr) return std::nullopt;
  SoftwareServiceStatus status;
  auto journal = readServiceRefresh(u.Config);
  // An unreadable journal ends the status with just its error, and no view is read.
  if (!journal) {
    status.error = journal.error().text();
    return status;
  }
  // Only a journal whose phase is still pending counts; a finished one, such as recovered, is
  // ignored.
  if (*journal && serviceRefreshPhasePending((*journal)->phase))
    status.pending = ServiceRefreshPending{.requestId = (*journal)->requestId, .input = (*journal)->input};
  // Nothing else may change the unit while a refresh or an update is open.
  const bool idle = !status.pending && !state.pending;
  InactiveManager manager(u, ctx, *host, state);
  // canRefresh stays false whenever addView fails; manager.holds() is asked only when idle and the
  // unit differs from the template.
  if (addView(*host, ctx, status)) status.canRefresh = idle && !status.matchesTemplate && manager.holds();
  // The host-control member is added for hosts offering host-control setup even when addView
  // failed.
  if (auto* control = dynamic_cast<hostControlServiceHost*>(u.Host.get()); control != nullptr)
    status.hostControl = hostControlStatus(u, ctx, *control, state, idle, manager);
  return status;
}

}  // namespace zorv::manager
