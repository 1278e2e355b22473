/*
 * Runs the child built by provisionRemoteWebCommand under a deadline derived from ctx, with the
 * setup encoded as JSON on its input. Both output streams are captured up to
 * candidateOutput::kLimit. Any unsuccessful status, including a timeout or an overflowing stream,
 * gives one fixed message. Otherwise stdout must decode strictly into a Report that ValidateAt
 * accepts against the setup at the clock's current time.
 */
#include "runtime/manager/provisioning/provision_remote_web.hpp"

#include "base/json/record.hpp"
#include "core/remoteweb/state.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/candidate.hpp"

namespace zorv::manager {

Result<remoteweb::Report> runProvisionRemoteWeb(const Context& ctx, std::string_view executable,
                                                const Config& config, const PrivateSettings& settings,
                                                const remoteweb::Setup& setup, const SoftwarePaths& paths,
                                                const SoftwareTimings& timings, const time::Clock& clock) {
  const process::Command command =
      ZORV_TRY(provisionRemoteWebCommand(executable, setup, config, settings, paths));
  const Error exceeded = Error::msg("candidate check output exceeds limit");
  process::RunOptions options(process::Capture(candidateOutput::kLimit, exceeded),
                              process::Capture(candidateOutput::kLimit, exceeded));
  options.input = json::encode(setup);
  // grace bounds how long output is still collected after the child exits, so a descendant holding
  // the pipe open cannot stretch the run.
  options.grace = timings.remoteWebCollect;
  // Because the limit is taken from ctx, a caller deadline shorter than remoteWebLimit still ends
  // the run first.
  auto [limited, release] = ctx.withTimeout(timings.remoteWebLimit);
  process::RunResult result = process::run(limited, command, options);
  release();
  // The child's own words stay out of the message: the operator is sent to
  // the enrollment, which tells what happened.
  if (!result.status) return fail("offline HTTPS provisioning failed; inspect enrollment before retry");
  remoteweb::Report report;
  if (!strictJSON(result.output, report) || !remoteweb::ValidateAt(report, setup, clock.now())) {
    return fail("offline HTTPS provisioning receipt could not be verified");
  }
  return report;
}

}  // namespace zorv::manager
