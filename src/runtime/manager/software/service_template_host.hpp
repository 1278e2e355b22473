#pragma once

// What a software host may offer beyond SoftwareHost: keeping the Manager's
// own unit file right, switching host control on for a never-activated
// installation, and telling whether the recovery and Manager units are at
// rest. Callers ask the host at run time (dynamic_cast) whether it offers
// an interface; the Linux host offers all three.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// The enrollment before and after a reviewed host-control change.
struct HostControlConfigs {
  Config before{};
  Config after{};
};

// The reviewed enrollment change that switches host control on; its users
// persist it in the service-refresh journal as `enrollment`.
struct hostControlServiceChange {
  // The enrollment file as it was reviewed.
  json::Bytes before{};
  // The enrollment file to publish.
  json::Bytes after{};
  // Of the private settings file at review time.
  std::string privateSha256{};

  // The change may do nothing but switch hostControl on for a valid Linux
  // enrollment equal to the running one (whose hostControl may already be
  // on once the change was published).
  [[nodiscard]] Result<HostControlConfigs> configs(const Config& running) const;

  friend bool operator==(const hostControlServiceChange&, const hostControlServiceChange&) = default;
};

constexpr auto jsonFields(json::Tag<hostControlServiceChange>) {
  using json::field;
  using C = hostControlServiceChange;
  return json::record<C>("hostControlServiceChange", field("before", &C::before), field("after", &C::after),
                         field("privateSha256", &C::privateSha256));
}

// The installed unit against the texts this system may publish; in memory
// only.
struct serviceTemplate {
  std::string Current{};
  // Generated now; for host control, for the enrollment after the change.
  std::string Expected{};
  // Current equals a generated or the recorded unit text.
  bool Known = false;
  // The reviewed change of a host-control view.
  std::optional<hostControlServiceChange> Enrollment{};

  friend bool operator==(const serviceTemplate&, const serviceTemplate&) = default;
};

// The Manager unit file: its view, publication and the checks around it.
// Publishing runs under the software lock its callers hold; the views and
// checks are also asked without it.
class serviceTemplateHost {
 public:
  virtual ~serviceTemplateHost() = default;
  // Replaces the unit reviewed as installed by one of the texts this system
  // may publish.
  virtual Status PublishService(const Context& ctx, std::string_view reviewed, std::string_view next) = 0;
  virtual Status ReloadService(const Context& ctx) = 0;
  // The Manager is stopped (initial installation) or inactive, and its
  // project was never activated.
  virtual Status ServiceInactive(const Context& ctx, bool initialInstallation) = 0;
  // systemd has loaded exactly the unit file, without overrides.
  virtual Status ServiceLoaded(const Context& ctx) = 0;
  virtual Result<serviceTemplate> ServiceTemplate(const Context& ctx) = 0;
};

class hostControlServiceHost {
 public:
  virtual ~hostControlServiceHost() = default;
  // Without a reviewed change the host builds one from the files as they
  // are now.
  virtual Result<serviceTemplate> HostControlTemplate(const Context& ctx,
                                                      const hostControlServiceChange* reviewed) = 0;
  // Writes the enrollment and the unit of the change's after state, or of
  // its before state in reverse; repeating either is safe.
  virtual Status PublishHostControl(const Context& ctx, const hostControlServiceChange& change,
                                    std::string_view unitBefore, std::string_view unitAfter,
                                    bool reverse) = 0;
};

class recoveryIdleHost {
 public:
  virtual ~recoveryIdleHost() = default;
  // A snapshot: the recovery unit is idle and the Manager unit is in the
  // state the operation expects.
  virtual Status RecoveryIdle(const Context& ctx) = 0;
};

}  // namespace zorv::manager
