/*
 * Runs the device helper: checks the effective uid, loads and checks the enrollment, takes the
 * caller from the SUDO_UID text, reads at most kMaxDeviceRequestBytes of input, decodes it
 * strictly and routes it under a 600 second limit. Routing validates again, requires the enrolled
 * operator, sends software- operations to the software route, refuses the conversion operations,
 * and hands everything else to the control daemon through remoteControl. The answer's response is
 * printed only when its status succeeds, and an error inside the printed response then fails the
 * run. The Linux functions bind the production paths, tools, users and effective uid to these
 * steps.
 */
#include "runtime/manager/device/device.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/json/record.hpp"
#include "base/process/tools.hpp"
#include "base/process/users.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// Empty, oversized and unreadable input all give this one message.
Error boundedRequestRequired() { return Error::msg("bounded device request required"); }

// A decimal number of 32 unsigned bits other than 0. Leading zeros are
// allowed, signs, blanks and prefixes are not.
std::optional<std::uint32_t> parseSudoUid(const std::optional<std::string>& text) {
  // The check after each digit keeps value at most UINT32_MAX before multiplying, so the uint64
  // never overflows: "4294967296" passes 4294967295 only at its last digit and is refused there.
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Zero, written as "0" or "00", is refused, so root calling through sudo is never taken as the
  // caller.
  if (value == 0) return std::nullopt;
  return std::uint32_t(value);
}

// These operations are refused by ProxyDeviceRequest before any daemon call.
bool conversionOperation(std::string_view op) {
  return op == "initial-handover" || op == "initial-migration" || op == "original-recovery";
}

// The daemon never receives the payloads that only the software lifecycle
// and the conversion tool read.
ControlRequest controlRequestOf(const managerwire::ManagerRequest& r) {
  // Request fields not copied here stay at their defaults in the control request; the scope comes
  // from the request's project and profile.
  return ControlRequest{.requestId = r.requestId,
                        .command = r.operation,
                        .install = r.install,
                        .signingTrust = r.signingTrust,
                        .initialization = r.initialization,
                        .scope = Identity{.projectId = r.projectId, .profileId = r.profileId},
                        .abnormalRecovery = r.abnormalRecovery,
                        .presentation = r.presentation};
}

}  // namespace

Result<std::shared_ptr<SoftwareUpdater>> linuxSoftwareUpdater(const Config& config,
                                                              const PrivateSettings& settings) {
  return NewLinuxSoftwareUpdater(config, settings,
                                 {.paths = &SoftwarePaths::production(),
                                  .tools = process::Tools::production(),
                                  .users = process::Users::production(),
                                  .control = RemoteControlFromProcess});
}

// The effective uid is read on each call, not when the program starts.
DeviceAnswer linuxSoftwareDeviceRequest(const Context& ctx, const Config& config,
                                        const managerwire::ManagerRequest& request) {
  return softwareDeviceRequest(
      ctx, config, request,
      SoftwareDeviceHost{
          .effectiveUid = ::geteuid(), .paths = &SoftwarePaths::production(), .build = linuxSoftwareUpdater});
}

Result<managerwire::ManagerRequest> DecodeDeviceRequest(std::string_view bytes) {
  // The size bound comes before any parsing; a request of exactly kMaxDeviceRequestBytes passes.
  if (bytes.empty() || bytes.size() > kMaxDeviceRequestBytes) return fail(boundedRequestRequired());
  managerwire::ManagerRequest request;
  if (!strictJSON(bytes, request)) return fail("invalid device request");
  // Validate runs only on a request that decoded strictly.
  ZORV_TRY(request.Validate());
  return request;
}

DeviceAnswer ProxyDeviceRequest(const Context& ctx, std::uint32_t callerUid, const Config& config,
                                const managerwire::ManagerRequest& request,
                                const SoftwareDeviceRoute& software) {
  // Validation runs again here because this entry point also takes requests that did not come
  // through DecodeDeviceRequest.
  if (Status valid = request.Validate(); !valid) return DeviceAnswer{.status = valid};
  // An operatorUid of 0 means no enrolled operator, so every caller is refused, uid 0 included.
  if (config.operatorUid == 0 || callerUid != config.operatorUid) {
    return DeviceAnswer{.status = fail(Error::operation(
                            "runtime_operator_mismatch",
                            "L'utente SSH non e quello autorizzato per questo dispositivo. Nessuna modifica "
                            "applicata."))};
  }
  if (request.operation.starts_with("software-")) {
    DeviceAnswer answer = software(ctx, config, request);
    // The identity is overwritten with the request's scope whatever the software route answered,
    // while its status and error are kept.
    answer.response.identity = Identity{.projectId = request.projectId, .profileId = request.profileId};
    return answer;
  }
  if (conversionOperation(request.operation)) {
    return DeviceAnswer{.status =
                            fail(Error::operation("runtime_conversion_tool_required",
                                                  "Node-to-Go conversion requires the separate one-time "
                                                  "zorv-runtime-convert operator tool"))};
  }
  // The client's own error is returned unchanged, so the run fails with the same code and text as
  // a direct call.
  Result<ControlResponse> answer = remoteControl(ctx, 0, config, controlRequestOf(request));
  if (!answer) return DeviceAnswer{.status = fail(answer.error())};
  return DeviceAnswer{.response = std::move(*answer)};
}

Status printControlResponse(const TextSink& out, const ControlResponse& response) {
  // The response is printed before its error is checked, so the caller sees it either way; a
  // failing sink returns its own error instead.
  ZORV_TRY(out(encodeControlResponse(response)));
  if (response.error) return fail(Error::operation(response.error->code, response.error->message));
  return ok();
}

Status enrolledRequest(const Context& ctx, const HelperRun& run) {
  // Identity checks come before any input is read, so a refused caller never touches standard
  // input.
  if (run.effectiveUid != 0) return fail("device helper requires the enrolled privileged account");
  Config config = ZORV_TRY(LoadConfig(run.enrollmentPath));
  if (!config.production()) return fail("device helper requires protected production enrollment");
  std::optional<std::uint32_t> caller = parseSudoUid(run.sudoUid);
  if (!caller) return fail("enrolled sudo operator required");
  // Asking for one byte more than the bound tells an input of exactly the bound from a larger one;
  // a read error also gives the bounded message.
  Result<std::vector<std::uint8_t>> input = io::readAll(run.input, kMaxDeviceRequestBytes + 1);
  if (!input || input->size() > kMaxDeviceRequestBytes) return fail(boundedRequestRequired());
  managerwire::ManagerRequest request = ZORV_TRY(
      DecodeDeviceRequest(std::string_view(reinterpret_cast<const char*>(input->data()), input->size())));
  // release ends the limit right after routing, whatever the answer.
  auto [limited, release] = ctx.withTimeout(600s);
  DeviceAnswer answer = ProxyDeviceRequest(limited, *caller, config, request, run.software);
  release();
  // A failed status returns before printing, so nothing reaches the output.
  ZORV_TRY(answer.status);
  return printControlResponse(run.output, answer.response);
}

}  // namespace zorv::manager
