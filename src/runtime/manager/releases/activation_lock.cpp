// The activation lock: data/activation.lock, taken without waiting, behind
// one in-process gate per lock file.
//
// flock conflicts between two open descriptions of the same file even inside
// one process, so without the gate a read-only query of the daemon (the
// recovery plan, the endpoint report) that happens to hold the file for a few
// milliseconds makes a command of the same daemon fail as if another Manager
// were at work. The gate is taken before the file and released after it:
// a command waits for a query to finish, a query answers "held" while a
// command holds the gate or waits for it, and a second command is refused as
// the file would refuse it. Another process still meets only the file lock.

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/fs/fs.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {
namespace {

enum class Holder { none, query, command };

struct LockGate {
  std::mutex mu;
  std::condition_variable cv;
  Holder holder = Holder::none;
  int commandsWaiting = 0;
};

LockGate& gateFor(const std::string& path) {
  static std::mutex registryMu;
  // Never destroyed: a detached task may still release its lock while the
  // process exits.
  static auto* gates = new std::map<std::string, std::unique_ptr<LockGate>>();
  std::lock_guard lock(registryMu);
  std::unique_ptr<LockGate>& gate = (*gates)[path];
  if (!gate) gate = std::make_unique<LockGate>();
  return *gate;
}

Error operationActive(Error cause) {
  return Error::operation("runtime_operation_active", "Un'altra operazione Runtime e in corso",
                          std::move(cause));
}

// The refusal a second taker of the file would meet.
Error heldHere() { return operationActive(Error::sysBare(EWOULDBLOCK)); }

// Takes the file behind a gate already marked as held by this caller.
Result<ReleaseFunc> lockFile(LockGate& gate, const std::string& path) {
  auto release = [&gate] {
    {
      std::lock_guard lock(gate.mu);
      gate.holder = Holder::none;
    }
    gate.cv.notify_all();
  };
  auto file = lockfile::CreateLockFile(path);
  if (!file) {
    release();
    return fail(operationActive(file.error()));
  }
  struct Held {
    fs::File file;
    std::mutex mu;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  held->file = std::move(*file);
  return ReleaseFunc([held, release] {
    std::lock_guard lock(held->mu);
    if (held->released) return;
    held->released = true;
    (void)held->file.close();
    release();
  });
}

}  // namespace

Result<ReleaseFunc> Manager::locked() const {
  const std::string path = lockPath();
  LockGate& gate = gateFor(path);
  {
    std::unique_lock lock(gate.mu);
    ++gate.commandsWaiting;
    // A query waiting for another query now answers "held".
    gate.cv.notify_all();
    gate.cv.wait(lock, [&] { return gate.holder != Holder::query; });
    --gate.commandsWaiting;
    if (gate.holder == Holder::command) return fail(heldHere());
    gate.holder = Holder::command;
  }
  return lockFile(gate, path);
}

Result<ReleaseFunc> Manager::lockedForQuery() const {
  const std::string path = lockPath();
  LockGate& gate = gateFor(path);
  {
    std::unique_lock lock(gate.mu);
    // Another query is as brief as this one; a command is not waited for.
    gate.cv.wait(lock, [&] { return gate.holder != Holder::query || gate.commandsWaiting > 0; });
    if (gate.holder != Holder::none || gate.commandsWaiting > 0) return fail(heldHere());
    gate.holder = Holder::query;
  }
  return lockFile(gate, path);
}

}  // namespace zorv::manager
