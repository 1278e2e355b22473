#include "base/fs/fault.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::fs::fault {

namespace {

// Written only by arm and disarm, before the armed flag is raised and after
// it is lowered; steps read it only after seeing the flag raised.
Plan gPlan;
std::atomic<std::uint64_t> gCount{0};
// Set while the plan's callback runs on this thread: its own steps are the
// test's, not the operation's.
thread_local bool inCallback = false;

bool none(At at) { return at.dirFd == AT_FDCWD && at.name.empty(); }

// The step's path made absolute, so that a prefix and a trace compare the
// same names whichever form the wrapper was given.
std::string absolutePath(At at) {
  if (text::isAbs(at.name)) return text::clean(at.name);
  std::string base;
  if (at.dirFd == AT_FDCWD) {
    base = getcwd().value_or(".");
  } else {
    base = readlink(fmt::format("/proc/self/fd/{}", at.dirFd)).value_or("");
  }
  return at.name.empty() ? base : text::join(base, at.name);
}

bool beneath(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view stepName(Step step) {
  switch (step) {
    case Step::write:
      return "write";
    case Step::flush:
      return "flush";
    case Step::dirFlush:
      return "dir-flush";
    case Step::rename:
      return "rename";
    case Step::unlink:
      return "unlink";
    case Step::mkdir:
      return "mkdir";
    case Step::link:
      return "link";
    case Step::lock:
      return "lock";
    case Step::symlink:
      return "symlink";
    case Step::fsFlush:
      return "fs-flush";
  }
  return "unknown";
}

void arm(Plan plan) {
  detail::armed.store(false, std::memory_order_relaxed);
  if (!plan.prefix.empty()) plan.prefix = text::clean(plan.prefix);
  gPlan = std::move(plan);
  gCount.store(0, std::memory_order_relaxed);
  detail::armed.store(true, std::memory_order_release);
}

void disarm() {
  detail::armed.store(false, std::memory_order_release);
  gPlan = Plan{};
}

std::uint64_t counted() { return gCount.load(std::memory_order_relaxed); }

namespace detail {

Verdict reach(Step step, At at, At other) {
  if (inCallback) return {};
  // Pairs with the release in arm: the plan is complete once the flag is
  // seen. An acquire load of the flag itself, which the thread sanitizer
  // understands (it does not model fences).
  (void)detail::armed.load(std::memory_order_acquire);
  std::string path = absolutePath(at);
  std::string second = none(other) ? std::string() : absolutePath(other);
  if (!gPlan.prefix.empty() && !beneath(path, gPlan.prefix) &&
      (second.empty() || !beneath(second, gPlan.prefix))) {
    return {};
  }
  std::uint64_t n = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (gPlan.traceFd >= 0) {
    std::string record(stepName(step));
    record.push_back('\0');
    record += path;
    record.push_back('\0');
    record += second;
    record.push_back('\0');
    writeAll(gPlan.traceFd, record);
  }
  std::uint64_t callAfter = gPlan.afterStep ? n : 0;
  if (n != gPlan.at) return {.fail = false, .exitAfter = false, .callAfter = callAfter};
  if (gPlan.action == Action::fail) return {.fail = true, .exitAfter = false, .callAfter = callAfter};
  return {.fail = false, .exitAfter = true, .callAfter = callAfter};
}

void afterStep(const Verdict& verdict) {
  if (verdict.callAfter != 0) {
    inCallback = true;
    gPlan.afterStep(verdict.callAfter);
    inCallback = false;
  }
  if (verdict.exitAfter) ::_exit(kExitStatus);
}

}  // namespace detail

}  // namespace zorv::fs::fault
