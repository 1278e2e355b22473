// A running Manager whose image is proved:
//
//   zorv-fake-live-manager <uid>:<gid>|- <prover...>
//
// starts a child under the account (or under its own with "-") as the daemon
// starts its backend, then, while that child runs, runs "<prover...> <own
// pid>" in its own environment and passes on what the prover printed and how
// it ended (exit 0 or 1). Started within the Manager service's capability
// bound, it hands that bound on to the prover, as the service's main process
// and its start-post check share it. The bound holds no CAP_KILL, so the
// child is not signalled: it ends when the pipe it reads closes. The program
// links the process package only, so that its image stays small whatever the
// Manager grows to.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/process/process.hpp"

int main(int argc, char** argv) {
  using namespace zorv;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fputs("usage: zorv-fake-live-manager <uid>:<gid>|- <prover...>\n", stderr);
    return 2;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  process::Command backend{.program = "/bin/sh", .args = {"-c", "read -r line <&3"}};
  if (const auto colon = args[0].find(':'); args[0] != "-") {
    backend.credential = process::Credential{.uid = static_cast<uid_t>(std::stoul(args[0].substr(0, colon))),
                                             .gid = static_cast<gid_t>(std::stoul(args[0].substr(colon + 1))),
                                             .groups = {},
                                             .noSetGroups = false};
    backend.ownProcessGroup = true;
  }
  auto child = process::start(backend, {.inherited = {pipeFds[0]}});
  ::close(pipeFds[0]);
  if (!child) {
    std::printf("%s\n", child.error().text().c_str());
    return 1;
  }
  process::Command prover{
      .program = args[1], .args = {args.begin() + 2, args.end()}, .env = process::ownEnvironment()};
  prover.args.push_back(std::to_string(::getpid()));
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  auto res = process::run(ctx, prover, process::RunOptions(process::Capture(4096, Error::msg("long proof"))));
  ::close(pipeFds[1]);
  auto [bounded, stop] = Context::background().withTimeout(std::chrono::seconds(10));
  auto ended = child->wait(bounded);
  if (res.status && !ended) res.status = fail(ended.error().wrap("waiting for the child"));
  std::fputs(res.output.c_str(), stdout);
  if (!res.status) std::fprintf(stderr, "prover: %s\n", res.status.error().text().c_str());
  return res.status ? 0 : 1;
}
