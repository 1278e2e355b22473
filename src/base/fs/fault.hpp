#pragma once

// The fault hook of the durable steps. Every wrapper step that changes what a
// crash leaves behind (a file write, a file or directory flush, a rename, an
// unlink, a mkdir, a link or symbolic link, the creation of a lock file)
// passes one Gate. The
// hook stays inert in every build until a crash-table test arms it in a
// forked child; unarmed, a gate costs one relaxed atomic load.
//
// Armed, it counts the steps (optionally only those on a path at or beneath a
// prefix) and acts on the Nth: either the step fails with EIO before it
// touches anything, and its wrapper returns the error it gives for EIO, or
// the process ends with _exit(77) right after the step, whatever the step's
// own outcome. Either way it can call the test back after each counted step.

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zorv::fs::fault {

enum class Step : std::uint8_t {
  write,
  flush,
  dirFlush,
  rename,
  unlink,
  mkdir,
  link,
  lock,
  symlink,
  fsFlush
};

// "write", "flush", "dir-flush", "rename", "unlink", "mkdir", "link", "lock",
// "symlink", "fs-flush".
std::string_view stepName(Step step);

enum class Action : std::uint8_t { fail, exit };

// The status a child ends with when the hook stops it after its step.
inline constexpr int kExitStatus = 77;

struct Plan {
  // The counted step acted on, from 1; 0 only counts.
  std::uint64_t at = 0;
  Action action = Action::fail;
  // When set, only steps on a path at or beneath it count.
  std::string prefix;
  // When set, each counted step is appended to it as three NUL-terminated
  // fields: the step's name, its path and the second path of a rename or
  // link (empty otherwise); paths absolute.
  int traceFd = -1;
  // When set, called with the step's number after each counted step, once
  // its system call returned (before the process ends there, when the plan
  // says so). Steps the callback itself takes are not counted. A test that
  // copies the state aside here sees what a stop after that step leaves.
  std::function<void(std::uint64_t n)> afterStep = nullptr;
};

// For crash-table tests only: arming resets the count. Not to be called
// while another thread may be inside a step.
void arm(Plan plan);
void disarm();
// The steps counted since arm.
std::uint64_t counted();

// A name as a step sees it: relative to dirFd (AT_FDCWD for the working
// directory); a descriptor with an empty name is the open file itself.
struct At {
  int dirFd = AT_FDCWD;
  std::string_view name;
};

namespace detail {

inline std::atomic<bool> armed{false};

struct Verdict {
  bool fail = false;
  bool exitAfter = false;
  // The step's number when the plan calls back after it, else 0.
  std::uint64_t callAfter = 0;
};

Verdict reach(Step step, At at, At other);
void afterStep(const Verdict& verdict);

}  // namespace detail

// Placed in a wrapper before its system call and kept to the end of the
// wrapper: fails() tells the wrapper to return its EIO error at once, and the
// destructor ends the process after the step when the plan says so.
class Gate {
 public:
  Gate(Step step, At at, At other = {}) {
    if (detail::armed.load(std::memory_order_relaxed)) verdict_ = detail::reach(step, at, other);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    if (verdict_.exitAfter || verdict_.callAfter != 0) detail::afterStep(verdict_);
  }

  [[nodiscard]] bool fails() const { return verdict_.fail; }

 private:
  detail::Verdict verdict_;
};

}  // namespace zorv::fs::fault
