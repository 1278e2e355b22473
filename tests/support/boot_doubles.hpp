#pragma once

// Test-only: the Manager's services with the boot and endpoint extensions,
// over the recording services of manager_doubles: the same world file says
// which backend runs and whether it is admitted; the flags a running backend
// reports beyond that and the endpoint it is given are set by the test.

#include <memory>
#include <optional>
#include <string>

#include "core/managerwire/runtime_endpoint.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/runtime_endpoint.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/manager_doubles.hpp"

namespace zorv::manager::testing {

class RecordingBootServices final : public BootServices, public endpointServices {
 public:
  RecordingBootServices(std::shared_ptr<CallLog> log, std::string worldFile)
      : log_(log), plain_(std::make_shared<RecordingServices>(log, std::move(worldFile))) {}

  // The process id a running backend reports.
  json::Int processId = 4242;
  bool maintenanceSuspended = false;
  // Reported while the backend runs unadmitted.
  bool apiAdmissionFenced = true;
  // What RuntimeEndpoint answers; filled by the Manager's caller.
  managerwire::RuntimeEndpoint endpoint{};

  // The recording services underneath: world, stop evidence.
  [[nodiscard]] RecordingServices& plain() const { return *plain_; }

  Status Enable(const Context& ctx, const Release& release) override { return plain_->Enable(ctx, release); }
  Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release, StopProof proof) override {
    return plain_->FenceAndStop(ctx, release, proof);
  }
  Status Ready(const Context& ctx, const Release& release) override { return plain_->Ready(ctx, release); }
  Status StartFenced(const Context& ctx, const Release& release) override {
    return plain_->StartFenced(ctx, release);
  }
  Result<BackendState> Inspect(const Context& ctx, const Release& release) override {
    ZORV_TRY(log_->record(ctx, "Inspect", release.name));
    const World w = plain_->world();
    if (w.running != release.name) return BackendState{.Stopped = true};
    return BackendState{.Stopped = false,
                        .ProcessID = processId,
                        .AdmissionEnabled = w.admitted,
                        .APIAdmissionFenced = !w.admitted && apiAdmissionFenced,
                        .MaintenanceSuspended = maintenanceSuspended};
  }
  Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx, const Release& release) override {
    ZORV_TRY(log_->record(ctx, "RuntimeEndpoint", release.name));
    return endpoint;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<RecordingServices> plain_;
};

}  // namespace zorv::manager::testing
