#pragma once

// Every outside program is started here: an absolute path, an explicit
// argument list and an explicit environment (nothing inherited), a working
// directory, an optional account and process group. A child holds only
// descriptors 0-2, default signal dispositions and an empty signal mask.
//
// Two forms:
// - run: output captured and bounded, the context's deadline as time limit,
//   SIGKILL when it ends, then at most a grace period for the outputs to close;
// - start: a long-lived child observed through its pidfd; no capture, no time
//   limit, never a signal. A start that fails leaves no process behind.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::process {

// The account the child runs under.
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
  // The supplementary group list set in the child; empty clears it.
  std::vector<gid_t> groups{};
  // Leaves the inherited supplementary list as it is (a caller that is not
  // root cannot set it).
  bool noSetGroups = false;
};

struct Command {
  std::string program{};            // absolute path; also the child's argv[0]
  std::vector<std::string> args{};  // the arguments after argv[0]
  std::vector<std::string> env{};   // "NAME=value" entries, exactly these
  std::string dir{};                // working directory; empty keeps the caller's
  std::optional<Credential> credential{};
  bool ownProcessGroup = false;  // process group id = the child's pid
};

// How the child ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  // Success for exit status 0; else "exit status N" or "signal: <name>".
  [[nodiscard]] Status err() const;
};

// The bound of one captured stream. Built whole by its constructor, as is
// RunOptions: no member is ever left for the compiler to prove initialised.
struct Capture {
  // What a write past the bound does.
  enum class Overflow {
    // The run fails with `exceeded`; nothing of that stream is kept.
    fail,
    // The run fails with `exceeded`; the bytes read before the overflowing
    // read are kept, for callers that report the start of a long output.
    failKeepingRead,
    // The first `limit` bytes are kept and the rest is read and dropped until
    // the child closes its end: the child never sees a write error, and the
    // overflow is a flag of the result, not a failure of the run.
    truncate,
    // As truncate, but the last `limit` bytes are kept: a failing tool's
    // final lines say why it failed.
    keepTail,
  };

  Capture(std::size_t bound, Error onExceeded, Overflow mode = Overflow::fail)
      : limit(bound), exceeded(std::move(onExceeded)), overflow(mode) {}
  // A truncating capture (truncate, keepTail) has no error to return.
  Capture(std::size_t bound, Overflow mode)
      : limit(bound), exceeded(Error::msg("output limit exceeded")), overflow(mode) {}

  std::size_t limit;
  // Returned when the child writes past the limit, unless the capture truncates.
  Error exceeded;
  Overflow overflow;
};

struct RunOptions {
  // Both streams captured together, in write order.
  explicit RunOptions(Capture combined) : output(std::move(combined)) {}
  // Standard output and standard error captured apart.
  RunOptions(Capture out, Capture err) : output(std::move(out)), errorOutput(std::move(err)) {}

  // Standard output, or both streams in write order when errorOutput is absent.
  Capture output;
  std::optional<Capture> errorOutput{};
  // Standard input; the null device when absent.
  std::optional<std::string> input{};
  // How long the call waits for the outputs to close once the child has
  // exited or was killed.
  std::chrono::nanoseconds grace = std::chrono::seconds(1);
};

struct RunResult {
  std::string output{};       // standard output (both streams when combined)
  std::string errorOutput{};  // standard error when captured apart
  // Set when a truncating capture dropped bytes beyond its bound.
  bool outputTruncated = false;
  bool errorOutputTruncated = false;
  // Success only for exit status 0 with every output read to its end.
  Status status{};
};

// Runs the command to its end under ctx. When ctx ends the child is killed
// (its whole process group when it has its own).
RunResult run(const Context& ctx, const Command& cmd, const RunOptions& opts);

// This process's environment, entry by entry, for the rare child that is
// meant to run with it whole.
std::vector<std::string> ownEnvironment();

struct StartOptions {
  // Descriptors the caller opened and keeps; the null device when -1.
  int output = -1;
  int errorOutput = -1;
  // Descriptors the caller opened and keeps, which the child receives as 3,
  // 4, ... in this order; every other descriptor is closed in the child.
  std::vector<int> inherited{};
};

// A started child. The process stays unreaped until an exit is observed, so
// its pid cannot name another process while the handle lives. Safe to use
// from several threads.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] int pidfd() const;

  // The exit when the child has ended, reaping it; nullopt while it runs.
  Result<std::optional<ExitStatus>> exited();
  // Waits for the exit, or returns ctx's error once ctx ends.
  Result<ExitStatus> wait(const Context& ctx);
  // Sends sig through the pidfd, so a reaped child's pid reused by another
  // process is never hit: "pidfd_send_signal <pid>: <text>".
  Status signal(int sig) const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend Result<Child> start(const Command&, const StartOptions&);
};

// Starts the command with standard input on the null device. Every failure
// before the program runs is returned here ("chdir <dir>: ...",
// "fork/exec <program>: ...") and leaves no process.
Result<Child> start(const Command& cmd, const StartOptions& opts = {});

}  // namespace zorv::process
