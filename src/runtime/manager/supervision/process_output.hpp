#pragma once

// The backend's standard output and error go to one file beside the
// Manager's own documents, through a descriptor opened for appending that the
// backend keeps across a restart of the Manager. Whatever the backend prints
// must not fill the file system the journal, the records and the receipts
// live on: the log is cut back to its tail once it passes its limit or the
// file system runs short, and the Manager keeps a preallocated reserve that
// it gives up when one of its own documents meets a full file system.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

struct OutputBound {
  // The log is cut once it is longer than this,
  std::uint64_t limit = std::uint64_t{64} << 20;
  // keeping this much of its end in backend-output.log.1.
  std::uint64_t keep = std::uint64_t{1} << 20;
  // The size of the reserve; with less than twice this free, the log is cut
  // whatever its size.
  std::uint64_t reserve = std::uint64_t{4} << 20;
};

// <stateRoot>/data/backend-output.log
std::string backendOutputPath(std::string_view stateRoot);
// <stateRoot>/data/manager-space.reserve
std::string spaceReservePath(std::string_view stateRoot);

// Cuts the log when it is due (above), then puts the reserve back when the
// file system has room for it and as much again. A missing log is no error.
Status boundBackendOutput(std::string_view stateRoot, const OutputBound& bound);

// Copies the last `keep` bytes of the log to backend-output.log.1 and
// empties the log in place: the backend's descriptor stays on the same file
// and, appending, goes on writing from its new end.
Status cutBackendOutput(std::string_view stateRoot, std::uint64_t keep);

// writeDocumentDurable under <stateRoot>; when the file system is full, cuts
// the backend's log, gives up the reserve and writes once more.
Status writeKeepingReserve(std::string_view stateRoot, std::string_view path, std::string_view encoded,
                           mode_t mode, std::size_t readLimit);

// atomicJSON through writeKeepingReserve.
template <class T>
Status atomicJSONKeepingReserve(std::string_view stateRoot, std::string_view path, const T& value,
                                mode_t mode, std::size_t readLimit) {
  return writeKeepingReserve(stateRoot, path, json::encode(value, true), mode, readLimit);
}

}  // namespace zorv::manager
