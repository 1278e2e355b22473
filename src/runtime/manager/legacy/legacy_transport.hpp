#pragma once

// The two narrow channels to the legacy installation: the Docker client,
// allowed to touch only the two reviewed owner containers, and the loopback
// API of the old product, allowed only a short list of routes. Only
// inspection is used by this system; the rest keeps the channels' contract.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http/pool.hpp"
#include "base/process/tools.hpp"
#include "core/maintenance/maintenance.hpp"
#include "runtime/manager/legacy/legacy.hpp"

namespace zorv::process {
struct Capture;
}

namespace zorv::manager {

// Runs the Docker client with the words after `container` and returns its
// standard output.
using legacyRunner =
    std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& words)>;

struct LegacyDockerOptions {
  process::Tools tools = process::Tools::production();
  // Every client run ends by then, whatever the engine does.
  std::chrono::nanoseconds commandLimit = std::chrono::seconds(45);
};

// One stream of the client's output: at most `allowance` bytes, else the run
// fails with "legacy Docker output exceeds limit".
process::Capture legacyOutput(std::size_t allowance);

// The client run under a private configuration and home directory, with
// nothing of the Manager's environment.
legacyRunner legacyDockerRunner(std::string configuration, const LegacyDockerOptions& options = {});

class legacyDockerHost final : public legacyHost {
 public:
  LegacyPolicy policy{};
  // <stateRoot>/cache/legacy-docker: the client's configuration and home.
  std::string configuration{};
  legacyRunner run{};

  Result<LegacyContainer> Inspect(const Context& ctx, std::string_view id) override;
  Status RestartPolicy(const Context& ctx, std::string_view id, std::string_view policy,
                       json::Int retries) override;
  Status Start(const Context& ctx, std::string_view id) override;
  Status Stop(const Context& ctx, std::string_view id) override;

 private:
  [[nodiscard]] Status pinned(std::string_view id) const;
};

Result<std::shared_ptr<legacyDockerHost>> newLegacyDockerHost(const Config& config,
                                                              const LegacyPolicy& policy,
                                                              const LegacyDockerOptions& options = {});

// The loopback API of the old product on 127.0.0.1:<apiPort>, over one
// pool of kept-alive connections per transport.
maintenance::Transport legacyHTTP(json::Int apiPort, const http::PoolOptions& options = {});

// One call of the allowed few. The transport keeps no cookies: a login
// session is the caller's, handed back in the Cookie header.
Result<maintenance::Response> legacyHTTPCall(http::Pool& client, json::Int apiPort, const Context& ctx,
                                             const maintenance::Request& request);

}  // namespace zorv::manager
