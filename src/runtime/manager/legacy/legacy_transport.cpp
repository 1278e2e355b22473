#include "runtime/manager/legacy/legacy_transport.hpp"

#include <strings.h>
#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Standard output may reach 1 MiB (1048576 = 1024 × 1024), enough for one inspect document;
// standard error is held to 8 KiB.
constexpr std::size_t kDockerOutputLimit = 1048576;
constexpr std::size_t kDockerErrorLimit = 8192;
constexpr std::string_view kDockerFailed =
    "legacy Docker command failed; inspect actual container state before recovery";
constexpr std::string_view kOutsideOwners = "container is outside reviewed legacy owners";
constexpr std::string_view kInvalidInspect = "invalid bounded legacy Docker inspect response";

// The members of an engine inspection document that the controller reads.
struct dockerBinding {
  // The member names match the engine's capitalized JSON keys one to one through the `jsonFields`
  // mappings below.
  std::string HostIp{};
  std::string HostPort{};
};
using dockerPortMap = std::map<std::string, std::vector<dockerBinding>>;

struct dockerRestart {
  std::string Name{};
  json::Int MaximumRetryCount = 0;
};

struct dockerHostConfig {
  dockerRestart RestartPolicy{};
  dockerPortMap PortBindings{};
};

struct dockerConfig {
  std::map<std::string, std::string> Labels{};
};

struct dockerState {
  std::string Status{};
  bool Running = false;
  bool Restarting = false;
  bool Dead = false;
  bool OOMKilled = false;
  json::Int Pid = 0;
  json::Int ExitCode = 0;
  std::string StartedAt{};
  std::string FinishedAt{};
};

struct dockerNetwork {
  dockerPortMap Ports{};
};

struct dockerInspection {
  std::string Id{};
  std::string Image{};
  dockerConfig Config{};
  dockerHostConfig HostConfig{};
  dockerState State{};
  dockerNetwork NetworkSettings{};
};

// Each `jsonFields` overload ties the engine's key names to the members above so
// `json::decodePlain` can fill the nested records of an inspect response.
constexpr auto jsonFields(json::Tag<dockerBinding>) {
  using json::field;
  return json::record<dockerBinding>("PortBinding", field("HostIp", &dockerBinding::HostIp),
                                     field("HostPort", &dockerBinding::HostPort));
}

constexpr auto jsonFields(json::Tag<dockerRestart>) {
  using json::field;
  return json::record<dockerRestart>("RestartPolicy", field("Name", &dockerRestart::Name),
                                     field("MaximumRetryCount", &dockerRestart::MaximumRetryCount));
}

constexpr auto jsonFields(json::Tag<dockerHostConfig>) {
  using json::field;
  return json::record<dockerHostConfig>("HostConfig",
                                        field("RestartPolicy", &dockerHostConfig::RestartPolicy),
                                        field("PortBindings", &dockerHostConfig::PortBindings));
}

constexpr auto jsonFields(json::Tag<dockerConfig>) {
  return json::record<dockerConfig>("Config", json::field("Labels", &dockerConfig::Labels));
}

constexpr auto jsonFields(json::Tag<dockerState>) {
  using json::field;
  using S = dockerState;
  return json::record<S>("ContainerState", field("Status", &S::Status), field("Running", &S::Running),
                         field("Restarting", &S::Restarting), field("Dead", &S::Dead),
                         field("OOMKilled", &S::OOMKilled), field("Pid", &S::Pid),
                         field("ExitCode", &S::ExitCode), field("StartedAt", &S::StartedAt),
                         field("FinishedAt", &S::FinishedAt));
}

constexpr auto jsonFields(json::Tag<dockerNetwork>) {
  return json::record<dockerNetwork>("NetworkSettings", json::field("Ports", &dockerNetwork::Ports));
}

constexpr auto jsonFields(json::Tag<dockerInspection>) {
  using json::field;
  using D = dockerInspection;
  return json::record<D>("ContainerJSON", field("Id", &D::Id), field("Image", &D::Image),
                         field("Config", &D::Config), field("HostConfig", &D::HostConfig),
                         field("State", &D::State), field("NetworkSettings", &D::NetworkSettings));
}

// A missing label yields an empty string, so a container not created by Compose gets an empty
// project and service rather than an error.
std::string label(const dockerInspection& d, const std::string& key) {
  auto it = d.Config.Labels.find(key);
  return it == d.Config.Labels.end() ? std::string() : it->second;
}

// Only a TCP binding on the IPv4 loopback address to the reviewed port
// exposes the API the way the policy describes; the container-side port is
// the old product's business.
bool publishesAPI(const dockerPortMap& ports, json::Int apiPort) {
  // Host ports are strings in the engine's map, so the number is compared as its decimal text:
  // `apiPort` 8080 matches "8080" but not "08080".
  const std::string wanted = std::to_string(apiPort);
  for (const auto& [key, bindings] : ports) {
    // Keys look like "8080/tcp"; a "53/udp" entry is skipped whatever its bindings.
    if (!key.ends_with("/tcp")) continue;
    for (const dockerBinding& b : bindings) {
      if (b.HostIp == "127.0.0.1" && b.HostPort == wanted) return true;
    }
  }
  return false;
}

// `APIPort` stays 0 unless the service label is "api" and the chosen port map publishes the
// reviewed port; the gateway always reports 0.
LegacyContainer containerOf(const dockerInspection& d, json::Int apiPort) {
  LegacyContainer c{
      .ID = d.Id,
      .Image = d.Image,
      .ComposeProject = label(d, "com.docker.compose.project"),
      .Service = label(d, "com.docker.compose.service"),
      .Status = d.State.Status,
      .StartedAt = d.State.StartedAt,
      .FinishedAt = d.State.FinishedAt,
      .RestartPolicy = d.HostConfig.RestartPolicy.Name,
      .RestartRetries = d.HostConfig.RestartPolicy.MaximumRetryCount,
      .ProcessID = d.State.Pid,
      .ExitCode = d.State.ExitCode,
      .Running = d.State.Running,
      .Restarting = d.State.Restarting,
      .Dead = d.State.Dead,
      .OOMKilled = d.State.OOMKilled,
      .APIPort = 0,
  };
  if (c.Service == "api") {
    // A stopped container's live port map is empty; what it was configured
    // with still shows where it would listen.
    const bool exited = !c.Running && c.Status == "exited";
    // Both conditions must hold: a container in another non-running state such as "created" is
    // judged by its live map.
    const dockerPortMap& ports = exited ? d.HostConfig.PortBindings : d.NetworkSettings.Ports;
    if (publishesAPI(ports, apiPort)) c.APIPort = apiPort;
  }
  return c;
}

// Request bodies are bounded at 64 KiB, response bodies at 1 MiB, and each forwarded header value
// at 8 KiB.
constexpr std::size_t kRequestBodyLimit = 65536;
constexpr std::size_t kResponseBodyLimit = 1048576;
constexpr std::size_t kHeaderValueLimit = 8192;
constexpr std::string_view kTransportUnavailable = "legacy authority transport unavailable";

// Accepts /api/runtime/maintenance/<uuid>/release and /renew. The action suffix is cut off and the
// remainder must be a valid UUID, so an extra path segment or an empty id fails.
bool maintenanceLeaseRoute(std::string_view path) {
  constexpr std::string_view prefix = "/api/runtime/maintenance/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  for (std::string_view action : {std::string_view("/release"), std::string_view("/renew")}) {
    if (rest.ends_with(action)) return managerwire::validUUID(rest.substr(0, rest.size() - action.size()));
  }
  return false;
}

// The routes the cutover may need of the old API, compared byte for byte.
bool allowedRequest(std::string_view method, std::string_view path) {
  // The lines listing is GET only; the other routes take GET or POST. Because matching is exact, a
  // query string or trailing slash makes a route unknown.
  if (method == "GET" && path == "/api/admin/lines") return true;
  if (method != "GET" && method != "POST") return false;
  static constexpr std::array<std::string_view, 5> kRoutes = {"/health", "/api/auth/login", "/api/bootstrap",
                                                              "/api/runtime/maintenance",
                                                              "/api/runtime/maintenance/validate"};
  return std::find(kRoutes.begin(), kRoutes.end(), path) != kRoutes.end() || maintenanceLeaseRoute(path);
}

// Only the two headers that carry a session or token pass. A CR or LF is refused so that a value
// cannot split into another header line.
bool allowedHeader(const std::string& name, const std::string& value) {
  return (name == "Cookie" || name == "X-Panel-Token") && value.size() <= kHeaderValueLimit &&
         value.find_first_of("\r\n") == std::string::npos;
}

// A 3xx without a Location header is not refused here and comes back like any other status.
bool refusedRedirect(const http::Response& res) {
  static constexpr std::array<int, 5> kRedirects = {301, 302, 303, 307, 308};
  return std::find(kRedirects.begin(), kRedirects.end(), res.status) != kRedirects.end() &&
         res.header("Location").has_value();
}

}  // namespace

// Exceeding the allowance fails the run with this message instead of truncating the output.
process::Capture legacyOutput(std::size_t allowance) {
  return process::Capture(allowance, Error::msg("legacy Docker output exceeds limit"));
}

// The configuration path and options are copied into the closure. The caller's words follow
// "container", so {"inspect", id} runs `docker --config <dir> --host <dockerHost> container
// inspect <id>`.
legacyRunner legacyDockerRunner(std::string configuration, const LegacyDockerOptions& options) {
  return [configuration = std::move(configuration), options](
             const Context& ctx, const std::vector<std::string>& words) -> Result<std::string> {
    auto [limited, cancel] = ctx.withTimeout(options.commandLimit);
    // `HOME` points at the private directory too, so nothing from the Manager's own home or
    // environment reaches the client.
    process::Command cmd{
        .program = options.tools.docker,
        .args = {"--config", configuration, "--host", options.tools.dockerHost, "container"},
        .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=" + configuration},
    };
    cmd.args.insert(cmd.args.end(), words.begin(), words.end());
    process::RunOptions opts(legacyOutput(kDockerOutputLimit), legacyOutput(kDockerErrorLimit));
    // An empty standard input gives the client end-of-file at once if it ever reads.
    opts.input = std::string();
    process::RunResult res = process::run(limited, cmd, opts);
    // The timeout is released as soon as the run returns, whatever its outcome.
    cancel();
    // The client's own diagnostics would read as an account of what the
    // engine did; only the containers themselves can say that.
    if (!res.status) return fail(std::string(kDockerFailed));
    return std::move(res.output);
  };
}

// Linear scan over the pinned owners: only the id counts, compared exactly, so a short id prefix
// of a pinned id is refused.
Status legacyDockerHost::pinned(std::string_view id) const {
  for (const auto& [name, pin] : policy.containers) {
    if (pin.id == id) return ok();
  }
  return fail(std::string(kOutsideOwners));
}

Result<LegacyContainer> legacyDockerHost::Inspect(const Context& ctx, std::string_view id) {
  ZORV_TRY(pinned(id));
  // The engine answers `inspect` with a JSON array; exactly one document is accepted, and none or
  // several count as invalid.
  std::string out = ZORV_TRY(run(ctx, {"inspect", std::string(id)}));
  std::vector<dockerInspection> docs;
  if (out.size() > kDockerOutputLimit ||
      !json::decodePlain(out, docs, json::PlainOptions().onlySpaceAfter(std::string(kInvalidInspect))) ||
      docs.size() != 1) {
    return fail(std::string(kInvalidInspect));
  }
  return containerOf(docs.front(), policy.apiPort);
}

Status legacyDockerHost::RestartPolicy(const Context& ctx, std::string_view id, std::string_view name,
                                       json::Int retries) {
  static constexpr std::array<std::string_view, 4> kNames = {"no", "always", "unless-stopped", "on-failure"};
  const bool known = std::find(kNames.begin(), kNames.end(), name) != kNames.end();
  // The `pinned` result is tested only as a flag, so an unknown id gets this generic message.
  // Retries must lie in 0–100 and be non-zero only with "on-failure": ("always", 2) is refused.
  if (!pinned(id) || !known || retries < 0 || retries > 100 || (retries > 0 && name != "on-failure")) {
    return fail("unsupported reviewed restart policy");
  }
  std::string word(name);
  // ("on-failure", 3) becomes "on-failure:3"; a zero count sends the bare name, such as "no" or
  // "on-failure".
  if (retries > 0) word = fmt::format("on-failure:{}", retries);
  ZORV_TRY(run(ctx, {"update", "--restart", word, std::string(id)}));
  return ok();
}

Status legacyDockerHost::Stop(const Context& ctx, std::string_view id) {
  ZORV_TRY(pinned(id));
  // The engine's grace before it kills the old owner.
  ZORV_TRY(run(ctx, {"stop", "-t", "30", std::string(id)}));
  return ok();
}

Status legacyDockerHost::Start(const Context& ctx, std::string_view id) {
  ZORV_TRY(pinned(id));
  ZORV_TRY(run(ctx, {"start", std::string(id)}));
  return ok();
}

Result<std::shared_ptr<legacyDockerHost>> newLegacyDockerHost(const Config& config,
                                                              const LegacyPolicy& policy,
                                                              const LegacyDockerOptions& options) {
  // The platform is checked before anything touches the disk.
  if (!config.platform.starts_with("linux-")) return fail("legacy Docker transition is Linux-only");
  // The client binary must pass the trusted-path check before it is ever run.
  ZORV_TRY(checkTrustedPath(options.tools.docker, true));
  auto host = std::make_shared<legacyDockerHost>();
  host->policy = policy;
  host->configuration = config.stateRoot + "/cache/legacy-docker";
  // Mode 0700 keeps the client's configuration and home to the owning user alone.
  ZORV_TRY(mkdirAllExact(host->configuration, 0700));
  // `run` is set last, after the directory it uses exists.
  host->run = legacyDockerRunner(host->configuration, options);
  return host;
}

Result<maintenance::Response> legacyHTTPCall(http::Pool& client, json::Int apiPort, const Context& ctx,
                                             const maintenance::Request& request) {
  // Every check runs before anything is sent, so a refused request never opens a connection.
  if (!allowedRequest(request.method, request.path) || request.body.bytes().size() > kRequestBodyLimit) {
    return fail("unsupported legacy authority request");
  }
  // The host is always the loopback address and the port comes from the policy; the request
  // chooses only method, path, body and the two allowed headers.
  http::Request req{.method = request.method,
                    .host = "127.0.0.1",
                    .port = static_cast<int>(apiPort),
                    .path = request.path,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::string(request.body.bytes())};
  for (const auto& [name, value] : request.headers) {
    if (!allowedHeader(name, value)) return fail("unsupported legacy authority header");
    req.headers.push_back({name, value});
  }
  // One byte past the bound tells a reply at the bound from a longer one.
  auto res = client.exchange(ctx, req, kResponseBodyLimit + 1);
  // A redirect would hand the session to whatever the old API names.
  if (!res || refusedRedirect(*res)) return fail(std::string(kTransportUnavailable));
  // The exchange may deliver one byte more than the bound: a body of 1048576 bytes passes, and one
  // of 1048577 is refused here.
  if (res->body.size() > kResponseBodyLimit) return fail("legacy authority response exceeds limit");
  // Any status, including error statuses, is handed back to the caller as it came.
  maintenance::Response out{.status = res->status, .body = std::move(res->body), .cookies = {}};
  for (const http::Header& h : res->headers) {
    // Header names are matched without regard to case, and every Set-Cookie value is kept in
    // arrival order.
    if (::strcasecmp(h.name.c_str(), "Set-Cookie") == 0) out.cookies.push_back(h.value);
  }
  return out;
}

maintenance::Transport legacyHTTP(json::Int apiPort, const http::PoolOptions& options) {
  // Copies of the returned transport share this one pool through the shared pointer.
  auto client = std::make_shared<http::Pool>(options);
  return [client, apiPort](const Context& ctx, const maintenance::Request& request) {
    return legacyHTTPCall(*client, apiPort, ctx, request);
  };
}

}  // namespace zorv::manager
