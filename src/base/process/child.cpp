#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/process/spawn.hpp"

namespace zorv::process {

namespace {

// The exit wait also watches for cancellation, which has no descriptor.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

std::string signalName(int sig) {
  // sigdescr_np is never translated, unlike strsignal.
  const char* d = sigdescr_np(sig);
  std::string s = d != nullptr ? d : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Status ExitStatus::err() const {
  if (signal != 0) return fail("signal: " + signalName(signal));
  if (code != 0) return fail(fmt::format("exit status {}", code));
  return ok();
}

struct Child::State {
  pid_t pid;
  UniqueFd pidfd;
  std::mutex mu;
  std::optional<ExitStatus> exit;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return s_->pid; }
int Child::pidfd() const { return s_->pidfd.get(); }

Result<std::optional<ExitStatus>> Child::exited() {
  std::lock_guard lock(s_->mu);
  if (s_->exit) return s_->exit;
  auto r = ZORV_TRY(detail::waitPidfd(s_->pidfd.get(), WEXITED | WNOHANG));
  s_->exit = r;
  return r;
}

Result<ExitStatus> Child::wait(const Context& ctx) {
  for (;;) {
    if (auto e = ZORV_TRY(exited())) return *e;
    ZORV_TRY(ctx.err());
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCancelPoll);
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    }
    pollfd p{.fd = s_->pidfd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
      return fail(Error::sysBare(errno).wrap("poll"));
    }
  }
}

Result<Child> start(const Command& cmd, const StartOptions& opts) {
  auto devNull = ZORV_TRY(detail::openDevNull(O_RDWR));
  int out = opts.output >= 0 ? opts.output : devNull.get();
  int err = opts.errorOutput >= 0 ? opts.errorOutput : devNull.get();
  auto spawned = ZORV_TRY(detail::spawn(cmd, {.in = devNull.get(), .out = out, .err = err}));
  auto s = std::make_unique<Child::State>();
  s->pid = spawned.pid;
  s->pidfd = std::move(spawned.pidfd);
  return Child(std::move(s));
}

}  // namespace zorv::process
