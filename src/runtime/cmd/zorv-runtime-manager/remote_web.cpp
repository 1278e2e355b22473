/*
 * Enrolls remote Web access for one backend data root. The --data-root flag names the root and a
 * JSON setup read from a file supplies the rest; both go to remoteweb::configure, and the report
 * it returns is printed as JSON. Flags are parsed before any input is read, so a bad command line
 * fails without reading the setup. remoteWebEnroll runs the same command over descriptor 0, then
 * detaches the descriptor from its File so it is not closed.
 */
#include "runtime/cmd/zorv-runtime-manager/remote_web.hpp"

#include <unistd.h>

#include <sstream>

#include "base/flags/flags.hpp"
#include "core/remoteweb/config.hpp"
#include "core/remoteweb/setup.hpp"

namespace zorv::cli {

namespace {

constexpr std::size_t kSetupLimit = 16384;
constexpr const char* kStrict = "strict remote Web enrollment required";

Result<remoteweb::Setup> readSetup(const fs::File& input) {
  // Asking for one byte past the limit is how an oversized input is detected: 16385 bytes read
  // fails, while exactly 16384 passes.
  auto bytes = input.readAtMost(kSetupLimit + 1);
  if (!bytes || bytes->size() > kSetupLimit) return fail("bounded remote Web enrollment required");
  remoteweb::Setup setup;
  const auto plain = json::PlainOptions().refuseUnknown().onlySpaceAfter(kStrict);
  if (!json::decodePlain(*bytes, setup, plain) || !remoteweb::Validate(setup)) return fail(kStrict);
  return setup;
}

}  // namespace

Status provisionRemoteWebCommand(std::span<const std::string> args, const fs::File& setupInput, Io& io) {
  std::string dataRoot;
  flags::FlagSet set("remote-web-enroll");
  set.stringVar(&dataRoot, "data-root", "", "Private enrolled backend data root");
  std::ostringstream diagnostics;
  Status parsed = set.parse(args, diagnostics);
  if (!parsed) {
    ZORV_TRY(io.err(diagnostics.str()));
    return fail(parsed.error());
  }
  // The path is judged by the set-up itself, under its lock.
  if (dataRoot.empty() || !set.args().empty()) return fail("explicit private backend root required");
  const remoteweb::Setup setup = ZORV_TRY(readSetup(setupInput));
  const remoteweb::Report report = ZORV_TRY(remoteweb::configure(dataRoot, setup, false, true));
  return io.printJSON(report);
}

Status remoteWebEnroll(Invocation& inv) {
  fs::File input(UniqueFd(STDIN_FILENO), "/dev/stdin");
  Status done = provisionRemoteWebCommand(inv.args, input, inv.io);
  // Standard input stays open for whatever runs after us.
  (void)input.release().release();
  return done;
}

}  // namespace zorv::cli
