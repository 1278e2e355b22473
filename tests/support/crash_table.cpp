/*
 * Runs one durable operation under the fault hook and checks every state a stop after one of its
 * steps can leave. runCrashTable does this by forking one child per step n. runCopyTable instead
 * runs the operation once here, copying the trees aside after each step, then puts each copy back
 * in turn. In both, recover and check run in the parent. A child reports back through two memory
 * files made before the fork: the hook writes the step trace into one, and the child writes its
 * error text into the other. The parent reads both from offset 0 once the child is gone. The copy
 * helpers rebuild a tree with its modes, owners, times, symlinks and hard links.
 */
#include "tests/support/crash_table.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::fs::testing {
namespace {

// The child's exit status when the operation returned an error; runOnce then reads the error text
// from the result file.
constexpr int kOperationFailed = 1;
constexpr std::chrono::milliseconds kPollInterval{2};

// Close-on-exec keeps the file out of exec'd programs, but a forked child shares it, so what the
// child writes the parent can read.
Result<UniqueFd> memoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return fail(Error::sys(errno, "memfd_create", name));
  return UniqueFd(fd);
}

// pread from offset 0 ignores the file offset that the writer advanced. It stops at end of file or
// on any error but EINTR, returning what it has so far.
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

// Loops over short writes; on an error other than EINTR it stops silently, so the parent may see a
// partial error text.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The inverse of fault::stepName over the listed steps; a name outside them gives nullopt, and
// parseTrace then fails.
std::optional<fault::Step> stepNamed(std::string_view name) {
  using fault::Step;
  for (Step s : {Step::write, Step::flush, Step::dirFlush, Step::rename, Step::unlink, Step::mkdir,
                 Step::link, Step::lock, Step::symlink, Step::fsFlush}) {
    if (fault::stepName(s) == name) return s;
  }
  return std::nullopt;
}

// The hook's trace: three NUL-terminated fields per step.
Result<std::vector<SeenStep>> parseTrace(std::string_view trace) {
  // A field with no closing NUL means the trace was cut mid-step. For example, "rename\0/a\0/b\0"
  // gives the fields rename, /a, /b: one step whose other is /b.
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
  // With rows, counted only; the row's step is found in the trace after
  // each step.
  std::uint64_t accepted = 0;
  // With rowAt, the child's own callback decides where to stop, not the hook's count. After every
  // step it rereads the whole trace, looks only at the newest step, and exits with the hook's
  // status on the n-th step rowAt accepts.
  if (table.rowAt) {
    fault::arm({.at = 0,
                .action = fault::Action::fail,
                .prefix = table.prefix,
                .traceFd = traceFd,
                .afterStep = [&table, &accepted, n, traceFd](std::uint64_t) {
                  auto steps = parseTrace(readWhole(traceFd));
                  if (!steps || steps->empty() || !table.rowAt(steps->back())) return;
                  if (++accepted == n) ::_exit(fault::kExitStatus);
                }});
  } else {
    // Without rows, the hook itself acts at the n-th counted step with the table's action.
    fault::arm({.at = n, .action = table.action, .prefix = table.prefix, .traceFd = traceFd});
  }
  Status st = table.operation();
  fault::disarm();
  // Written only on failure; the parent reads it only when the exit status is kOperationFailed.
  if (!st) writeAll(resultFd, st.error().text());
  ::_exit(st ? 0 : kOperationFailed);
}

Result<int> waitBounded(pid_t pid, std::uint64_t n, std::chrono::milliseconds limit) {
  Result<int> status = zorv::testing::waitChild(pid, limit);
  if (!status) return fail(fmt::format("crash table: child at step {} {}", n, status.error().text()));
  return status;
}

// Both memory files must exist before fork so that parent and child share them; the child never
// returns from runChild.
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
  // With rowAt, n counts accepted steps. For example, with n = 3 and a trace of 5 steps of which 2
  // are accepted, the row is not reached.
  run.reached =
      table.rowAt
          ? static_cast<std::uint64_t>(std::count_if(run.steps.begin(), run.steps.end(), table.rowAt)) >= n
          : run.steps.size() >= n;
  if (!WIFEXITED(status)) return fail(fmt::format("crash table: child at step {} ended by signal", n));
  int code = WEXITSTATUS(status);
  bool hookExit = run.reached && table.action == fault::Action::exit;
  // The hook's status must appear exactly when the hook should have ended the child; otherwise
  // only 0 or kOperationFailed pass. Action::fail reached with an error returned gives 1, which
  // passes; Action::exit reached yet status 0 fails the table.
  if ((code == fault::kExitStatus) != hookExit || (code != 0 && code != kOperationFailed && !hookExit)) {
    return fail(fmt::format("crash table: child at step {} exited with status {}", n, code));
  }
  if (code == kOperationFailed) run.error = readWhole(result.get());
  return run;
}

// Declared ahead because copyEntry and copyDirectory call each other.
Status copyEntry(const std::string& from, const std::string& to,
                 std::map<std::pair<dev_t, ino_t>, std::string>& linked);

// Owners are set before mode, since chown may clear set-user-ID and set-group-ID bits. chmod is
// skipped for links because it follows them, while lchown and AT_SYMLINK_NOFOLLOW act on the link
// itself.
Status copyAttributes(const std::string& to, const struct stat& st) {
  if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) return fail(Error::sys(errno, "lchown", to));
  if (!S_ISLNK(st.st_mode) && ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
    return fail(Error::sys(errno, "chmod", to));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::sys(errno, "utimensat", to));
  }
  return ok();
}

Status copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  // With default options copy_file fails if to already exists.
  if (!std::filesystem::copy_file(from, to, ec)) return fail(Error::sys(ec.value(), "copy", from));
  return ok();
}

Status copyDirectory(const std::string& from, const std::string& to,
                     std::map<std::pair<dev_t, ino_t>, std::string>& linked) {
  // Made 0700 so entries can be added even to a read-only source directory; copyEntry applies the
  // real mode after the contents.
  if (::mkdir(to.c_str(), 0700) != 0) return fail(Error::sys(errno, "mkdir", to));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
    std::string name = e.path().filename();
    ZORV_TRY(copyEntry(from + "/" + name, to + "/" + name, linked));
  }
  // ec reports only a failure to open from; the iterator is then at its end and the loop does not
  // run.
  if (ec) return fail(Error::sys(ec.value(), "readdir", from));
  return ok();
}

Status copyEntry(const std::string& from, const std::string& to,
                 std::map<std::pair<dev_t, ino_t>, std::string>& linked) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(Error::sys(errno, "lstat", from));
  // A socket is skipped with no attributes set.
  if (S_ISSOCK(st.st_mode)) return ok();
  if (S_ISDIR(st.st_mode)) {
    ZORV_TRY(copyDirectory(from, to, linked));
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::create_symlink(std::filesystem::read_symlink(from), to, ec);
    if (ec) return fail(Error::sys(ec.value(), "symlink", to));
  } else if (S_ISFIFO(st.st_mode)) {
    if (::mkfifo(to.c_str(), 0600) != 0) return fail(Error::sys(errno, "mkfifo", to));
  } else if (!S_ISREG(st.st_mode)) {
    return fail("crash table: cannot copy " + from);
  } else if (auto first = linked.find({st.st_dev, st.st_ino}); st.st_nlink > 1 && first != linked.end()) {
    if (::link(first->second.c_str(), to.c_str()) != 0) return fail(Error::sys(errno, "link", to));
    return ok();
  } else {
    ZORV_TRY(copyFile(from, to));
    if (st.st_nlink > 1) linked[{st.st_dev, st.st_ino}] = to;
  }
  return copyAttributes(to, st);
}

// Where one table keeps its copy of a tree after step n: tables nest (a
// recovery checked by a table of its own), so each run has its own names.
// One row in a child of its own: prepared, run with the hook at n, then
// recovered and checked here.
Result<CrashRun> forkedRow(const CrashTable& table, std::uint64_t n) {
  // prepare runs in the parent before each fork, so every row's child starts from the same state.
  if (table.prepare) table.prepare();
  CrashRun run = ZORV_TRY(runOnce(table, n));
  if (table.recover) {
    if (Status st = table.recover(run); !st) {
      return fail(st.error().wrap(fmt::format("crash table: recovery after step {}", n)));
    }
  }
  if (table.check) table.check(run);
  return run;
}

// lastStep 0 means no upper bound.
bool inRows(const CrashTable& table, std::uint64_t n) {
  return n >= table.firstStep && (table.lastStep == 0 || n <= table.lastStep);
}

// The run number keeps nested tables apart: "/t/db", run 2, step 5 gives "/t/db.run-2-step-5".
std::string asideOf(const std::string& tree, std::uint64_t run, std::uint64_t n) {
  return fmt::format("{}.run-{}-step-{}", tree, run, n);
}

// Puts the copies of row n in place of the trees.
Status putBack(const CrashTable& table, std::uint64_t run, std::uint64_t n) {
  namespace sfs = std::filesystem;
  for (const std::string& tree : table.trees) {
    std::string aside = asideOf(tree, run, n);
    std::error_code ec;
    // symlink_status so that a link is never taken for a directory.
    bool kept = sfs::is_directory(sfs::symlink_status(aside)) && sfs::is_directory(sfs::symlink_status(tree));
    // If there is no copy (the tree was absent at that step), the tree is left absent.
    if (!kept) {
      sfs::remove_all(tree, ec);
      if (!ec && sfs::exists(sfs::symlink_status(aside))) sfs::rename(aside, tree, ec);
      if (ec) return fail(Error::sys(ec.value(), "put back", tree));
      continue;
    }
    // The tree's own directory stays the one the test's objects may hold
    // open; only what it holds is replaced.
    auto entries = [](const std::string& dir) {
      std::vector<sfs::path> out;
      for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path());
      return out;
    };
    for (const sfs::path& p : entries(tree)) {
      if (sfs::remove_all(p, ec); ec) return fail(Error::sys(ec.value(), "remove", p.string()));
    }
    for (const sfs::path& p : entries(aside)) {
      if (sfs::rename(p, sfs::path(tree) / p.filename(), ec); ec) {
        return fail(Error::sys(ec.value(), "rename", p.string()));
      }
    }
    // The tree directory takes the copy's attributes, and the emptied copy is removed, ignoring
    // errors.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0) return fail(Error::sys(errno, "lstat", aside));
    ZORV_TRY(copyAttributes(tree, st));
    sfs::remove(aside, ec);
  }
  return ok();
}

Status copyAside(const CrashTable& table, std::uint64_t run, std::uint64_t n) {
  for (const std::string& tree : table.trees) {
    // A tree missing at this step gets no copy, which putBack turns into a missing tree.
    if (!std::filesystem::exists(std::filesystem::symlink_status(tree))) continue;
    ZORV_TRY(copyTree(tree, asideOf(tree, run, n)));
  }
  return ok();
}

// Tries every step's name up to last, copied or not, and ignores errors.
void removeAside(const CrashTable& table, std::uint64_t run, std::uint64_t last) {
  for (std::uint64_t n = 1; n <= last; ++n) {
    for (const std::string& tree : table.trees) {
      std::error_code ec;
      std::filesystem::remove_all(asideOf(tree, run, n), ec);
    }
  }
}

}  // namespace

Status copyTree(const std::string& from, const std::string& to) {
  // Hard links are kept only within one call's tree.
  std::map<std::pair<dev_t, ino_t>, std::string> linked;
  return copyEntry(from, to, linked);
}

Result<std::vector<SeenStep>> runCopyTable(const CrashTable& table) {
  if (!table.operation) return fail("crash table: operation required");
  if (table.trees.empty()) return fail("crash table: trees required");
  // Each call, including one nested inside a recovery, gets its own run number for its copy names.
  static std::uint64_t runs = 0;
  const std::uint64_t run = ++runs;
  if (table.prepare) table.prepare();
  UniqueFd trace = ZORV_TRY(memoryFile("copy-trace"));
  std::optional<Error> copyFailed;
  // Copies only rows in range and within maxSteps. The first copy failure is kept and stops later
  // copies, but it is reported only after the operation.
  fault::arm({.at = 0,
              .action = fault::Action::fail,
              .prefix = table.prefix,
              .traceFd = trace.get(),
              .afterStep = [&](std::uint64_t n) {
                if (copyFailed || n > table.maxSteps || !inRows(table, n)) return;
                if (Status st = copyAside(table, run, n); !st) copyFailed = st.error();
              }});
  Status done = table.operation();
  fault::disarm();
  std::vector<SeenStep> steps = ZORV_TRY(parseTrace(readWhole(trace.get())));
  // Row last is the completed state. For example, with 4 steps, rows 1 to 4 are copied during the
  // run and row 5 at the end.
  std::uint64_t last = steps.size() + 1;
  std::uint64_t first = 1;
  // If no step is accepted, find_if gives end, so first equals last and every row before it is
  // forked.
  if (table.filesOnlyFrom) {
    auto from = std::find_if(steps.begin(), steps.end(), table.filesOnlyFrom);
    first = static_cast<std::uint64_t>(from - steps.begin()) + 1;
  }
  // The rows asked for: those outside were never copied aside.
  const std::uint64_t low = std::max(first, table.firstStep);
  const std::uint64_t high = table.lastStep != 0 ? std::min(table.lastStep, last) : last;
  // A lambda, so that removeAside still runs when a row fails.
  auto rows = [&]() -> Status {
    if (copyFailed) return fail(copyFailed->wrap("crash table: copying the state aside"));
    if (steps.size() > table.maxSteps) {
      return fail(fmt::format("crash table: more than {} steps", table.maxSteps));
    }
    if (high == last) ZORV_TRY(copyAside(table, run, last));
    // With a part outside the trees, latest first: a recovery that undoes
    // that part comes after the rows whose recovery still finishes with it.
    // Otherwise in order, so that the trees end as the operation left them.
    const bool latestFirst = static_cast<bool>(table.filesOnlyFrom);
    // The low <= high test keeps the unsigned high - low from wrapping; the loop runs high - low +
    // 1 rows.
    for (std::uint64_t i = 0; low <= high && i <= high - low; ++i) {
      const std::uint64_t n = latestFirst ? high - i : low + i;
      bool reached = n < last;
      CrashRun row{.n = n,
                   .action = fault::Action::exit,
                   .steps = {steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(n - 1)},
                   .reached = reached,
                   .error = {}};
      if (reached) row.steps.push_back(steps[n - 1]);
      if (!reached && !done) row.error = done.error().text();
      // putBack moves the copy into place, so each copy serves one row.
      ZORV_TRY(putBack(table, run, n));
      if (table.recover) {
        if (Status st = table.recover(row); !st) {
          return fail(st.error().wrap(fmt::format("crash table: recovery after step {}", n)));
        }
      }
      if (table.check) table.check(row);
    }
    return ok();
  };
  Status ran = rows();
  removeAside(table, run, last);
  ZORV_TRY(ran);
  // The rows before the state outside the trees settles: each its own child.
  for (std::uint64_t n = 1; n < first; ++n) ZORV_TRY(forkedRow(table, n));
  return steps;
}

Result<std::vector<SeenStep>> stepsOf(fault::Plan plan, const std::function<void()>& body) {
  UniqueFd trace = ZORV_TRY(memoryFile("step-trace"));
  plan.traceFd = trace.get();
  fault::arm(std::move(plan));
  body();
  fault::disarm();
  return parseTrace(readWhole(trace.get()));
}

// rowAt needs Action::exit because the child ends itself with the hook's exit status.
Result<std::vector<SeenStep>> runCrashTable(const CrashTable& table) {
  if (!table.operation) return fail("crash table: operation required");
  if (table.rowAt && table.action != fault::Action::exit) return fail("crash table: rows need Action::exit");
  for (std::uint64_t n = table.firstStep; n <= table.maxSteps; ++n) {
    CrashRun run = ZORV_TRY(forkedRow(table, n));
    // Ends at the first row not reached, or at lastStep. For example, a 3-step operation reaches
    // rows 1 to 3, and row 4 returns its child's 3 steps.
    if (!run.reached || n == table.lastStep) return std::move(run.steps);
  }
  return fail(fmt::format("crash table: more than {} steps", table.maxSteps));
}

}  // namespace zorv::fs::testing
