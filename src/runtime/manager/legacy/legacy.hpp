#pragma once

// The controller of a legacy installation this device was converted from:
// the reviewed owner policy, the cutover journal the conversion tool
// writes, and the checks that prove an owner container is still exactly the
// reviewed one and cleanly exited.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/handover/readback.hpp"
#include "core/maintenance/maintenance.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"

namespace zorv::manager {

struct LegacyPin {
  // The full container id.
  std::string id{};
  // "sha256:" and the image digest.
  std::string image{};

  friend bool operator==(const LegacyPin&, const LegacyPin&) = default;
};

constexpr auto jsonFields(json::Tag<LegacyPin>) {
  using json::field;
  return json::record<LegacyPin>("LegacyPin", field("id", &LegacyPin::id), field("image", &LegacyPin::image));
}

// The reviewed owner policy, legacy.json.
struct LegacyPolicy {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string buildId{};
  std::string composeProject{};
  json::Int apiPort = 0;
  // Exactly "api" and "gateway".
  std::map<std::string, LegacyPin> containers{};

  [[nodiscard]] Status validate(const Config& config) const;

  friend bool operator==(const LegacyPolicy&, const LegacyPolicy&) = default;
};

constexpr auto jsonFields(json::Tag<LegacyPolicy>) {
  using json::field;
  using P = LegacyPolicy;
  return json::record<P>("LegacyPolicy", field("formatVersion", &P::formatVersion),
                         field("projectId", &P::projectId), field("profileId", &P::profileId),
                         field("buildId", &P::buildId), field("composeProject", &P::composeProject),
                         field("apiPort", &P::apiPort), field("containers", &P::containers));
}

inline constexpr std::size_t kLegacyPolicyLimit = 65536;
inline constexpr std::size_t kLegacyJournalLimit = 131072;

// The digest the journal and the source records bind themselves to: the
// SHA-256 of the policy's compact encoding as decoded.
std::string legacyPolicyDigest(const LegacyPolicy& policy);

// One owner container as the engine reports it. The keys are the ones the
// conversion tool writes into the journal.
struct LegacyContainer {
  std::string ID{};
  std::string Image{};
  std::string ComposeProject{};
  std::string Service{};
  std::string Status{};
  std::string StartedAt{};
  std::string FinishedAt{};
  std::string RestartPolicy{};
  json::Int RestartRetries = 0;
  json::Int ProcessID = 0;
  json::Int ExitCode = 0;
  bool Running = false;
  bool Restarting = false;
  bool Dead = false;
  bool OOMKilled = false;
  // For api: the policy's port when published on 127.0.0.1 over TCP.
  json::Int APIPort = 0;

  friend bool operator==(const LegacyContainer&, const LegacyContainer&) = default;
};

constexpr auto jsonFields(json::Tag<LegacyContainer>) {
  using json::field;
  using C = LegacyContainer;
  return json::record<C>("LegacyContainer", field("ID", &C::ID), field("Image", &C::Image),
                         field("ComposeProject", &C::ComposeProject), field("Service", &C::Service),
                         field("Status", &C::Status), field("StartedAt", &C::StartedAt),
                         field("FinishedAt", &C::FinishedAt), field("RestartPolicy", &C::RestartPolicy),
                         field("RestartRetries", &C::RestartRetries), field("ProcessID", &C::ProcessID),
                         field("ExitCode", &C::ExitCode), field("Running", &C::Running),
                         field("Restarting", &C::Restarting), field("Dead", &C::Dead),
                         field("OOMKilled", &C::OOMKilled), field("APIPort", &C::APIPort));
}

// The exit proof of an unmanaged legacy installation (version 2 journals).
struct unmanagedLegacyProof {
  std::string contextSha256{};
  std::string probeId{};
  std::string requestSha256{};
  std::optional<handover::Report> readback{};

  friend bool operator==(const unmanagedLegacyProof&, const unmanagedLegacyProof&) = default;
};

constexpr auto jsonFields(json::Tag<unmanagedLegacyProof>) {
  using json::field;
  using json::omitEmpty;
  using U = unmanagedLegacyProof;
  return json::record<U>("unmanagedLegacyProof", field("contextSha256", &U::contextSha256),
                         field("probeId", &U::probeId, omitEmpty),
                         field("requestSha256", &U::requestSha256, omitEmpty),
                         field("readback", &U::readback, omitEmpty));
}

// The cutover journal, data/legacy-cutover.json, written by the outside
// conversion tool and only read here.
struct legacyJournal {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string requestId{};
  std::string candidateBuildId{};
  std::string policySha256{};
  std::string phase{};
  std::string updatedAt{};
  // "api" and "gateway" as observed before the stop.
  std::map<std::string, LegacyContainer> before{};
  maintenance::Proof proof{};
  bool drained = false;
  std::optional<unmanagedLegacyProof> unmanaged{};

  friend bool operator==(const legacyJournal&, const legacyJournal&) = default;
};

constexpr auto jsonFields(json::Tag<legacyJournal>) {
  using json::field;
  using J = legacyJournal;
  return json::record<J>("legacyJournal", field("formatVersion", &J::formatVersion),
                         field("projectId", &J::projectId), field("profileId", &J::profileId),
                         field("requestId", &J::requestId), field("candidateBuildId", &J::candidateBuildId),
                         field("policySha256", &J::policySha256), field("phase", &J::phase),
                         field("updatedAt", &J::updatedAt), field("before", &J::before),
                         field("proof", &J::proof), field("drained", &J::drained),
                         field("unmanaged", &J::unmanaged, json::omitEmpty));
}

// The container host of the legacy controller. Only Inspect is ever called
// by this system; the rest keep the host's contract.
class legacyHost {
 public:
  virtual ~legacyHost() = default;
  // On failure nothing of the record is returned.
  virtual Result<LegacyContainer> Inspect(const Context& ctx, std::string_view id) = 0;
  virtual Status RestartPolicy(const Context& ctx, std::string_view id, std::string_view policy,
                               json::Int retries) = 0;
  virtual Status Start(const Context& ctx, std::string_view id) = 0;
  virtual Status Stop(const Context& ctx, std::string_view id) = 0;
};

// Whether an owner is cleanly exited with automatic restart disabled.
bool legacyExited(const LegacyContainer& c);
// The same, with the exits an unmanaged installation's stop leaves behind
// (143, and 1 of the very api container observed before) counted as clean.
bool legacyOwnerExited(const legacyJournal& journal, const LegacyContainer& c);

// What the verified stop of the old installation found, copied from its
// cutover journal; all empty when no journal could be loaded.
struct LegacyStopReceipt {
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string candidateBuildId;
  std::string phase;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool stopped = false;
};

// The receipt of a loaded journal: the flags hold once the drain or the
// unmanaged readback confirmed released commands and closed sessions.
LegacyStopReceipt legacyStopReceipt(const legacyJournal& journal);

// The receipt is filled also beside an error once the journal was read.
struct LegacyStopResult {
  LegacyStopReceipt receipt;
  Status status;
};

// The record is kept beside the first error of the check.
struct LegacyInspection {
  LegacyContainer container;
  Status status;
};

// Set only when the original source enrollment declares an unmanaged
// source.
struct unmanagedLegacyHooks;

// The writer of the journal's form; nothing in this system writes through it.
using legacyJournalWriter = std::function<Status(std::string_view path, const legacyJournal& journal)>;
legacyJournalWriter atomicLegacyJournalWriter();

class LegacyController {
 public:
  virtual ~LegacyController() = default;

  Config enrollment{};
  LegacyPolicy policy{};
  std::shared_ptr<legacyHost> host{};
  maintenance::Transport transport{};
  legacyJournalWriter write = atomicLegacyJournalWriter();
  std::shared_ptr<unmanagedLegacyHooks> unmanaged{};
  // The fixed host locations; tests point them into a tree of their own.
  const LegacyPaths* paths = &productionLegacyPaths();

  // The enrollment the controller was loaded for.
  [[nodiscard]] virtual const Config& config() const { return enrollment; }
  // Proves that the old installation's owners are still exactly the
  // reviewed ones and still cleanly exited.
  virtual LegacyStopResult VerifyStopped(const Context& ctx);
  // The body of VerifyStopped over a loaded journal.
  LegacyStopResult verifyStopped(const Context& ctx, const legacyJournal& journal) const;
  // The cutover journal, none when the conversion tool wrote none.
  [[nodiscard]] Result<std::optional<legacyJournal>> load() const;

  [[nodiscard]] std::string policySHA() const { return legacyPolicyDigest(policy); }
  // The identity and health of the owner `name` against its pin.
  [[nodiscard]] Status checkContainer(std::string_view name, const LegacyContainer& c) const;
  // checkContainer over a fresh inspection through the host.
  LegacyInspection inspect(const Context& ctx, std::string_view name) const;

  // A record of the conversion tool, read only when it is private and its
  // bytes still hash to the digest the journal holds.
  template <class T>
  Status readUnmanagedDocument(std::string_view path, std::string_view expected, std::size_t limit,
                               T& target) const {
    std::string bytes = ZORV_TRY(readUnmanagedBytes(path, expected, limit));
    if (!json::decodeStrict(bytes, target)) return fail("original handover document changed or incomplete");
    return ok();
  }

 private:
  [[nodiscard]] Result<std::string> readUnmanagedBytes(std::string_view path, std::string_view expected,
                                                       std::size_t limit) const;
};

struct LegacyLoadOptions;

// Loads the controller of a protected Linux production enrollment: the
// reviewed owner policy, the Docker host and loopback transport, and the
// unmanaged hooks when the original source declares them.
Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config);
Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config,
                                                               const LegacyLoadOptions& options);
// Only the enrollment and the policy, for reading the journal.
Result<std::shared_ptr<LegacyController>> loadLegacyControllerForStatus(
    const Config& config, const LegacyPaths& paths = productionLegacyPaths());
Result<std::shared_ptr<LegacyController>> newLegacyController(std::shared_ptr<legacyHost> host,
                                                              maintenance::Transport transport,
                                                              const Config& config,
                                                              const LegacyPolicy& policy);

namespace detail {
// The host check of LoadLegacyController with the effective user id given.
Status checkLegacyCutoverHost(const Config& config, unsigned euid,
                              const LegacyPaths& paths = productionLegacyPaths());
}  // namespace detail

}  // namespace zorv::manager
