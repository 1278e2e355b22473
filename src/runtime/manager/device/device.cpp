#include "runtime/manager/device/device.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/json.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

Error boundedRequestRequired() { return Error::msg("bounded device request required"); }

// A decimal number of 32 unsigned bits other than 0. Leading zeros are
// allowed, signs, blanks and prefixes are not.
std::optional<std::uint32_t> parseSudoUid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return std::uint32_t(value);
}

bool conversionOperation(std::string_view op) {
  return op == "initial-handover" || op == "initial-migration" || op == "original-recovery";
}

// The daemon never receives the payloads that only the software lifecycle
// and the conversion tool read.
ControlRequest controlRequestOf(const managerwire::ManagerRequest& r) {
  return ControlRequest{.requestId = r.requestId,
                        .command = r.operation,
                        .install = r.install,
                        .signingTrust = r.signingTrust,
                        .initialization = r.initialization,
                        .scope = Identity{.projectId = r.projectId, .profileId = r.profileId},
                        .abnormalRecovery = r.abnormalRecovery,
                        .presentation = r.presentation};
}

bool aliasForm(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool accountPattern(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || name.size() > 64 || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

// Words sudoers reads as something other than one account: every account,
// a User_Alias's members, or a line that grants nothing to a user.
bool sudoersKeyword(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kKeywords = {"Defaults",    "Host_Alias", "User_Alias",
                                                                "Runas_Alias", "Cmnd_Alias", "Cmd_Alias"};
  for (std::string_view k : kKeywords) {
    if (name == k) return true;
  }
  return aliasForm(name);
}

}  // namespace

Result<managerwire::ManagerRequest> DecodeDeviceRequest(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxDeviceRequestBytes) return fail(boundedRequestRequired());
  managerwire::ManagerRequest request;
  if (!strictJSON(bytes, request)) return fail("invalid device request");
  ZORV_TRY(request.Validate());
  return request;
}

DeviceAnswer ProxyDeviceRequest(const Context& ctx, std::uint32_t callerUid, const Config& config,
                                const managerwire::ManagerRequest& request,
                                const SoftwareDeviceRoute& software) {
  if (Status valid = request.Validate(); !valid) return DeviceAnswer{.status = valid};
  if (config.operatorUid == 0 || callerUid != config.operatorUid) {
    return DeviceAnswer{.status = fail(Error::operation(
                            "runtime_operator_mismatch",
                            "L'utente SSH non e quello autorizzato per questo dispositivo. Nessuna modifica "
                            "applicata."))};
  }
  if (request.operation.starts_with("software-")) {
    DeviceAnswer answer = software(ctx, config, request);
    answer.response.identity = Identity{.projectId = request.projectId, .profileId = request.profileId};
    return answer;
  }
  if (conversionOperation(request.operation)) {
    return DeviceAnswer{.status =
                            fail(Error::operation("runtime_conversion_tool_required",
                                                  "Node-to-Go conversion requires the separate one-time "
                                                  "zorv-runtime-convert operator tool"))};
  }
  Result<ControlResponse> answer = remoteControl(ctx, 0, config, controlRequestOf(request));
  if (!answer) return DeviceAnswer{.status = fail(answer.error())};
  return DeviceAnswer{.response = std::move(*answer)};
}

Result<std::string> SudoersRule(std::string_view account) {
  if (!accountPattern(account) || sudoersKeyword(account)) {
    return fail("explicit SSH operator account required");
  }
  return fmt::format("{} ALL=(root) NOPASSWD: {} \"\"\n", account, kDeviceHelperPath);
}

Status printControlResponse(const TextSink& out, const ControlResponse& response) {
  ZORV_TRY(out(encodeControlResponse(response)));
  if (response.error) return fail(Error::operation(response.error->code, response.error->message));
  return ok();
}

Status enrolledRequest(const Context& ctx, const HelperRun& run) {
  if (run.effectiveUid != 0) return fail("device helper requires the enrolled privileged account");
  Config config = ZORV_TRY(LoadConfig(run.enrollmentPath));
  if (!config.production()) return fail("device helper requires protected production enrollment");
  std::optional<std::uint32_t> caller = parseSudoUid(run.sudoUid);
  if (!caller) return fail("enrolled sudo operator required");
  Result<std::vector<std::uint8_t>> input = io::readAll(run.input, kMaxDeviceRequestBytes + 1);
  if (!input || input->size() > kMaxDeviceRequestBytes) return fail(boundedRequestRequired());
  managerwire::ManagerRequest request = ZORV_TRY(
      DecodeDeviceRequest(std::string_view(reinterpret_cast<const char*>(input->data()), input->size())));
  auto [limited, release] = ctx.withTimeout(600s);
  DeviceAnswer answer = ProxyDeviceRequest(limited, *caller, config, request, run.software);
  release();
  ZORV_TRY(answer.status);
  return printControlResponse(run.output, answer.response);
}

}  // namespace zorv::manager
