#pragma once

// The one way the root Manager acts on the host: `nmcli` and `busctl` for
// NetworkManager, `systemctl` for shutdown and reboot, each run from the
// tool table with an explicit environment, bounded output and a time limit.
// Also the host's physical wired interfaces, the only ones network requests
// may touch, and the names and the error record the network executor shares.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "base/process/tools.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::hostcontrol {

// Interface names: inventory, requests, owned-profile keys.
extern const wirepatterns::Pattern interfaceNamePattern;
extern const wirepatterns::Pattern devicePathPattern;
extern const wirepatterns::Pattern checkpointPathPattern;

// The error the Runtime is meant to see: a snake_case code and an Italian
// message for the HMI user. It travels inside a zorv::Error as its
// attachment, apart from OperationError, and the response writer passes it
// on unchanged.
struct Error {
  std::string code;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

constexpr auto jsonFields(json::Tag<Error>) {
  using namespace json;
  return record<Error>("Error", field("code", &Error::code), field("message", &Error::message));
}

// A zorv::Error whose text is the message alone and that carries {code, message}.
zorv::Error hostError(std::string code, std::string message);
// The host-control error anywhere in err's chain.
std::optional<Error> findHostError(const zorv::Error& err);

// Runs one host tool: (context, tool name, arguments) -> standard output.
using Runner = std::function<Result<std::string>(const Context& ctx, std::string_view tool,
                                                 const std::vector<std::string>& args)>;

// The seam through which RunCommand reaches the process layer.
using ProcessRun =
    std::function<process::RunResult(const Context&, const process::Command&, const process::RunOptions&)>;

inline constexpr std::size_t kCommandOutputLimit = 1 << 20;
inline constexpr std::chrono::seconds kCommandTimeLimit{35};

// The one Runner: the tool must be "nmcli", "busctl" or "systemctl", taken
// from `tools`. Every failure is {"network_command_failed", <the first 300
// bytes of the trimmed standard error, or "Comando host non riuscito">}.
Result<std::string> RunCommand(const Context& ctx, std::string_view tool,
                               const std::vector<std::string>& args, const process::Tools& tools,
                               const ProcessRun& run);

// RunCommand bound to one table and seam; the executable uses the production
// table and process::run, and nothing changes them.
Runner commandRunner(process::Tools tools = process::Tools::production(), ProcessRun run = process::run);

struct Ethernet {
  std::string Name;
  bool Carrier = false;

  friend bool operator==(const Ethernet&, const Ethernet&) = default;
};

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// The physical wired interfaces under the sysfs directory `sysNet`, in byte
// order of their names.
Result<std::vector<Ethernet>> PhysicalEthernet(std::string_view sysNet = kSysClassNet);

}  // namespace zorv::hostcontrol
