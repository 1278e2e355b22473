#include "tests/support/crash_table.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::fs::testing {
namespace {

constexpr int kOperationFailed = 1;
constexpr std::chrono::milliseconds kPollInterval{2};

Result<UniqueFd> memoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return fail(Error::sys(errno, "memfd_create", name));
  return UniqueFd(fd);
}

std::string readWhole(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<fault::Step> stepNamed(std::string_view name) {
  using fault::Step;
  for (Step s : {Step::write, Step::flush, Step::dirFlush, Step::rename, Step::unlink, Step::mkdir,
                 Step::link, Step::lock}) {
    if (fault::stepName(s) == name) return s;
  }
  return std::nullopt;
}

// The hook's trace: three NUL-terminated fields per step.
Result<std::vector<SeenStep>> parseTrace(std::string_view trace) {
  std::vector<std::string_view> fields;
  while (!trace.empty()) {
    std::size_t end = trace.find('\0');
    if (end == std::string_view::npos) return fail("crash table: truncated step trace");
    fields.push_back(trace.substr(0, end));
    trace.remove_prefix(end + 1);
  }
  if (fields.size() % 3 != 0) return fail("crash table: truncated step trace");
  std::vector<SeenStep> steps;
  for (std::size_t i = 0; i < fields.size(); i += 3) {
    std::optional<fault::Step> step = stepNamed(fields[i]);
    if (!step) return fail(fmt::format("crash table: unknown step {}", fields[i]));
    steps.push_back({*step, std::string(fields[i + 1]), std::string(fields[i + 2])});
  }
  return steps;
}

// Never returns: the child's only way out is _exit, so nothing of the test
// process (atexit handlers, buffered output, the leak check) runs twice.
[[noreturn]] void runChild(const CrashTable& table, std::uint64_t n, int traceFd, int resultFd) {
  fault::arm({.at = n, .action = table.action, .prefix = table.prefix, .traceFd = traceFd});
  Status st = table.operation();
  fault::disarm();
  if (!st) writeAll(resultFd, st.error().text());
  ::_exit(st ? 0 : kOperationFailed);
}

Result<int> waitBounded(pid_t pid, std::uint64_t n, std::chrono::milliseconds limit) {
  Result<int> status = zorv::testing::waitChild(pid, limit);
  if (!status) return fail(fmt::format("crash table: child at step {} {}", n, status.error().text()));
  return status;
}

Result<CrashRun> runOnce(const CrashTable& table, std::uint64_t n) {
  UniqueFd trace = ZORV_TRY(memoryFile("crash-trace"));
  UniqueFd result = ZORV_TRY(memoryFile("crash-result"));
  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::sysBare(errno).wrap("fork"));
  if (pid == 0) runChild(table, n, trace.get(), result.get());

  int status = ZORV_TRY(waitBounded(pid, n, table.childLimit));
  CrashRun run{.n = n,
               .action = table.action,
               .steps = ZORV_TRY(parseTrace(readWhole(trace.get()))),
               .reached = false,
               .error = {}};
  run.reached = run.steps.size() >= n;
  if (!WIFEXITED(status)) return fail(fmt::format("crash table: child at step {} ended by signal", n));
  int code = WEXITSTATUS(status);
  bool hookExit = run.reached && table.action == fault::Action::exit;
  if ((code == fault::kExitStatus) != hookExit || (code != 0 && code != kOperationFailed && !hookExit)) {
    return fail(fmt::format("crash table: child at step {} exited with status {}", n, code));
  }
  if (code == kOperationFailed) run.error = readWhole(result.get());
  return run;
}

}  // namespace

Result<std::vector<SeenStep>> stepsOf(fault::Plan plan, const std::function<void()>& body) {
  UniqueFd trace = ZORV_TRY(memoryFile("step-trace"));
  plan.traceFd = trace.get();
  fault::arm(std::move(plan));
  body();
  fault::disarm();
  return parseTrace(readWhole(trace.get()));
}

Result<std::vector<SeenStep>> runCrashTable(const CrashTable& table) {
  if (!table.operation) return fail("crash table: operation required");
  for (std::uint64_t n = 1; n <= table.maxSteps; ++n) {
    if (table.prepare) table.prepare();
    CrashRun run = ZORV_TRY(runOnce(table, n));
    if (table.recover) {
      if (Status st = table.recover(run); !st) {
        return fail(st.error().wrap(fmt::format("crash table: recovery after step {}", n)));
      }
    }
    if (table.check) table.check(run);
    if (!run.reached) return std::move(run.steps);
  }
  return fail(fmt::format("crash table: more than {} steps", table.maxSteps));
}

}  // namespace zorv::fs::testing
