#pragma once

// The gates every document the Manager reads passes: a read bounded in size,
// then a strict decode, then the caller's own field checks.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

// The whole content of a regular file of 1 to limit bytes. A missing path
// fails with the lstat error itself, so callers can test for absence; a file
// of another kind or size fails with "regular bounded file required: <base
// name>". A link is refused, also one swapped in after the lstat.
Result<std::string> readBoundedFile(std::string_view path, std::size_t limit);

// The whole content of an owner-only regular file of 1 to limit bytes, for
// the receipts the Manager writes for itself. Callers check the paths with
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

}  // namespace zorv::manager
