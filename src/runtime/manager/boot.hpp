#pragma once

// Boot, observation and stop of the release that the activation journal and
// the launch pointer both select: what the daemon runs after every start of
// the Manager, after each command, and before it exits. The operations keep
// no state: the journal, the pointer and the supervisor's record are read
// afresh each time.

#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

struct BackendState;

// What selected found: the validated release, or none, beside the journal
// that selects it.
struct SelectedRelease {
  std::optional<Release> release;
  Journal journal;
};

// Which journal operation left which release active, as Boot hands it to
// everything it calls: a gate that finds its own release, project, profile
// and state root here with a non-empty operation id may accept what this
// very operation left behind. Outside Boot no context carries it.
struct retainedBootScope {
  manager::Identity Identity;
  std::string StateRoot;
  std::string OperationID;
  std::string ReleaseName;
  std::string ManifestSHA256;
  friend bool operator==(const retainedBootScope&, const retainedBootScope&) = default;
};

struct retainedBootContextKey {
  using Value = retainedBootScope;
};

// The boot extension of the Manager's services: Boot and Observe need to
// see the backend, not only start and stop it. Found by a run-time type
// check on Manager::services.
class BootServices : public Services {
 public:
  // What the release's backend is doing now; changes nothing.
  virtual Result<BackendState> Inspect(const Context& ctx, const Release& release) = 0;
};

// The published status of an inspected backend of release: "stopped",
// "maintenance", "fenced" or "active", in that order of precedence.
BootStatus inspectedStatus(const Release& release, const BackendState& backend);

// The Runtime operation error of a journal left in an intermediate phase.
Error recoveryRequired();

}  // namespace zorv::manager
