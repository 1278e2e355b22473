#include "runtime/manager/supervision/process_output.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "base/fs/fs.hpp"
#include "base/fs/regular.hpp"
#include "base/fs/temp_file.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/durable_unix.hpp"

namespace zorv::manager {
namespace {

bool outOfSpace(const Error& e) {
  const int n = e.sysErrno();
  return n == ENOSPC || n == EDQUOT;
}

// The log, none when it is missing; never opened through a link or waited
// on as a pipe.
Result<std::optional<fs::File>> openLog(const std::string& path) {
  Result<fs::File> f = fs::openRegular(path, O_RDWR);
  if (!f) {
    if (f.error().isNotFound()) return std::optional<fs::File>();
    return fail(f.error());
  }
  return std::optional<fs::File>(std::move(*f));
}

// Empties the log in place when it holds more than keep bytes and due()
// says so for its size: the tail it held, none when it was left alone. What
// the backend prints between the read and the cut is lost.
template <class Due>
Result<std::optional<std::string>> takeTailWhen(std::string_view stateRoot, std::uint64_t keep, Due due) {
  const std::string path = backendOutputPath(stateRoot);
  // The periodic observation comes here every tick and nearly always finds
  // the log short: a look at its size spares opening it.
  if (Result<fs::FileInfo> seen = fs::lstat(path);
      seen ? seen->isRegular() && seen->size <= keep : seen.error().isNotFound()) {
    return std::optional<std::string>();
  }
  std::optional<fs::File> log = ZORV_TRY(openLog(path));
  if (!log) return std::optional<std::string>();
  const std::uint64_t size = ZORV_TRY(log->stat()).size;
  if (size <= keep || !ZORV_TRY(due(size))) return std::optional<std::string>();
  ZORV_TRY(log->seek(static_cast<std::int64_t>(size - keep), SEEK_SET));
  std::string tail = ZORV_TRY(log->readAtMost(keep));
  ZORV_TRY(log->truncate(0));
  return std::optional<std::string>(std::move(tail));
}

// Written after the cut, since on a full file system the copy needs the
// room the cut frees.
Status keepTail(std::string_view stateRoot, std::string_view tail) {
  const std::string path = backendOutputPath(stateRoot);
  fs::TempFile copy = ZORV_TRY(fs::TempFile::create(text::dir(path), ".state-", 0600));
  ZORV_TRY(copy.write(tail));
  return copy.commit(path + ".1", fs::DirSync::no);
}

template <class Due>
Status cutWhen(std::string_view stateRoot, std::uint64_t keep, Due due) {
  std::optional<std::string> tail = ZORV_TRY(takeTailWhen(stateRoot, keep, due));
  if (!tail) return ok();
  return keepTail(stateRoot, *tail);
}

Result<bool> always(std::uint64_t) { return true; }

Status keepReserve(std::string_view stateRoot, std::uint64_t size) {
  const std::string path = spaceReservePath(stateRoot);
  Result<fs::FileInfo> there = fs::lstat(path);
  if (there && there->isRegular() && there->size >= size) return ok();
  if (!there && !there.error().isNotFound()) return fail(there.error());
  // Never the reserve's own cause of a full file system.
  if (ZORV_TRY(fs::availableBytes(text::dir(path))) < 2 * size) return ok();
  fs::File f = ZORV_TRY(fs::openRegular(path, O_WRONLY | O_CREAT, 0600));
  return f.allocate(static_cast<std::int64_t>(size));
}

}  // namespace

std::string backendOutputPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/backend-output.log");
}

std::string spaceReservePath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/manager-space.reserve");
}

Status boundBackendOutput(std::string_view stateRoot, const OutputBound& bound) {
  const std::string dir = text::join(stateRoot, "data");
  ZORV_TRY(cutWhen(stateRoot, bound.keep, [&](std::uint64_t size) -> Result<bool> {
    if (size > bound.limit) return true;
    return ZORV_TRY(fs::availableBytes(dir)) < 2 * bound.reserve;
  }));
  return keepReserve(stateRoot, bound.reserve);
}

Status cutBackendOutput(std::string_view stateRoot, std::uint64_t keep) {
  return cutWhen(stateRoot, keep, always);
}

Status writeKeepingReserve(std::string_view stateRoot, std::string_view path, std::string_view encoded,
                           mode_t mode, std::size_t readLimit) {
  auto write = [&] { return writeDocumentDurable(path, encoded, mode, readLimit); };
  Status written = write();
  if (written || !outOfSpace(written.error())) return written;
  // The backend's log is the likely filler: it is emptied, and the document
  // written at once, before a backend that prints on takes the room back;
  // its tail is kept afterwards. The reserve is for a file system filled by
  // anything else.
  Result<std::optional<std::string>> tail = takeTailWhen(stateRoot, OutputBound{}.keep, always);
  const bool cut = tail && *tail;
  if (cut) written = write();
  if (!written && outOfSpace(written.error())) {
    (void)fs::removeFile(spaceReservePath(stateRoot));
    written = write();
  }
  if (cut) (void)keepTail(stateRoot, **tail);
  return written;
}

}  // namespace zorv::manager
