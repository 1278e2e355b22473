#pragma once

// The gates every document the Manager reads passes: a read bounded in size,
// then a strict decode, then the caller's own field checks; and the durable
// writer of the documents the Manager keeps.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/durable_unix.hpp"

namespace zorv::manager {

// The whole content of a regular file of 1 to limit bytes. A missing path
// fails with the lstat error itself, so callers can test for absence; a file
// of another kind or size fails with "regular bounded file required: <base
// name>". A link is refused, also one swapped in after the lstat.
Result<std::string> readBoundedFile(std::string_view path, std::size_t limit);

// The checks of readBoundedFile without the read: the one handle they were
// made on, for a caller that reads a large file in pieces and must then
// refuse it with boundedFileRefused when it leaves the bounds meanwhile.
Result<fs::File> openBoundedFile(std::string_view path, std::size_t limit);
Error boundedFileRefused(std::string_view path);

// The whole content of an owner-only regular file of 1 to limit bytes, for
// the receipts the Manager writes for itself. Neither a final link nor a
// named pipe is opened through or waited on. Callers check the paths with
// checkTrustedPath around the read.
Result<std::string> readPrivateManagerReceipt(std::string_view path, std::size_t limit);

// Decodes exactly one JSON value into the declared record: duplicate keys at
// any depth ("duplicate JSON property"), undeclared keys and any content but
// white space afterwards ("trailing JSON content") are refused. On failure
// the record's content must not be used.
template <class T>
Status strictJSON(std::string_view data, T& out) {
  return json::decodeStrict(data, out);
}

// The Manager's durable JSON writer: the value indented by two spaces (with
// the <, > and & escapes) plus one newline, replacing path atomically and
// durably with a file of exactly mode. readLimit is the bound the document's
// reader applies; a longer document is refused before anything is written
// (writeDocumentDurable).
template <class T>
Status atomicJSON(std::string_view path, const T& value, mode_t mode, std::size_t readLimit) {
  return writeDocumentDurable(path, json::encode(value, true), mode, readLimit);
}

}  // namespace zorv::manager
