#pragma once

// Test-only: a software host that records every call with the context it
// got and what the test observed at that moment, answers from a script,
// and fails any call the test names.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "runtime/manager/software/software.hpp"

namespace zorv::manager::testing {

struct SoftwareHostCall {
  // "Inspect", "Select", "Start" or "Stop".
  std::string op{};
  // The release of a Select or Start.
  std::string release{};
  std::optional<Context::TimePoint> deadline{};
  // Whether the context had already ended when the call came.
  bool ended = false;
  // What the double's observe function returned at the call (the journal's
  // phase, usually).
  std::string seen{};
};

class SoftwareHostDouble : public SoftwareHost {
 public:
  // Inspect answers from the front; the last answer stays for later calls.
  std::deque<Result<SoftwareHealth>> inspections{};
  Result<SoftwareStopEvidence> stop =
      SoftwareStopEvidence{.ManagerExited = true, .ManagedBackendExited = true, .CommandsReleased = true};
  // Start's answer; by default the release with the expected project state.
  std::function<Result<SoftwareHealth>(const SoftwareRelease&, const SoftwareHealth&)> start{};
  // A call whose operation is named here fails with that error.
  std::map<std::string, Error> failures{};
  // Runs at every call, before the answer; its text is recorded.
  std::function<std::string()> observe{};
  // Runs after a call was recorded and its failure chosen, with its
  // operation.
  std::function<void(const std::string&)> after{};
  std::vector<SoftwareHostCall> calls{};

  Result<SoftwareHealth> Inspect(const Context& ctx) override {
    if (auto e = record(ctx, "Inspect", {})) return fail(*e);
    if (inspections.empty()) return fail("no health scripted");
    Result<SoftwareHealth> answer = inspections.front();
    if (inspections.size() > 1) inspections.pop_front();
    return answer;
  }
  Status Select(const Context& ctx, const SoftwareRelease& release) override {
    if (auto e = record(ctx, "Select", release.name)) return fail(*e);
    return ok();
  }
  Result<SoftwareHealth> Start(const Context& ctx, const SoftwareRelease& release,
                               const SoftwareHealth& expected) override {
    if (auto e = record(ctx, "Start", release.name)) return fail(*e);
    if (start) return start(release, expected);
    SoftwareHealth h = expected;
    h.version = release.version;
    h.sha256 = release.sha256;
    return h;
  }
  Result<SoftwareStopEvidence> Stop(const Context& ctx) override {
    if (auto e = record(ctx, "Stop", {})) return fail(*e);
    return stop;
  }

  // The operations called, in order, as "Op" or "Op release".
  [[nodiscard]] std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.release.empty() ? c.op : c.op + " " + c.release);
    return out;
  }

  // Records one call of op; the failure the test named for it, if any.
  std::optional<Error> record(const Context& ctx, const std::string& op, const std::string& release) {
    calls.push_back({.op = op,
                     .release = release,
                     .deadline = ctx.deadline(),
                     .ended = ctx.done(),
                     .seen = observe ? observe() : std::string()});
    std::optional<Error> failure;
    if (auto it = failures.find(op); it != failures.end()) failure = it->second;
    if (after) after(op);
    return failure;
  }
};

}  // namespace zorv::manager::testing
