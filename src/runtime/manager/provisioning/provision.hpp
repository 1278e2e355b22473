#pragma once

// Host provisioning's primitives. A protected directory is made with an
// exact mode or accepted as it is, then checked as a trusted path; a private
// directory of an account is made for it or accepted only when it is
// already its own; an installer file is written once and afterwards only
// accepted when it holds exactly the bytes that would be written; a tool
// runs by its absolute path with a fixed environment. Nothing is ever
// overwritten or repaired.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/provisioning/provision_files.hpp"

namespace zorv::process {
struct Users;
}

namespace zorv::manager {

// The most bytes of a failed tool's output its error repeats: the end.
inline constexpr std::size_t kProvisionOutputTail = 4000;

// The account of the user database by name, with the name looked up.
// Lookup errors are returned unchanged, so an unknown account
// (process::ErrUnknownAccount) stays apart from a failed lookup.
Result<SystemAccount> provisionAccount(const process::Users& users, std::string_view name);

// Runs tool with exactly args, an environment of PATH and LANG only and an
// empty input. A failure reads "<base name> failed: <run error>: <the last
// kProvisionOutputTail bytes of both output streams>", the run error in
// its chain.
Status provisionCommand(const Context& ctx, std::string_view tool, const std::vector<std::string>& args);

// A root directory of exactly mode when missing, its missing ancestors 0755,
// each made whole as makeWholeDirectoryAt makes it; each, existing or made,
// must then be a trusted path in production form.
Status rootDirectory(std::string_view path, mode_t mode);

// A private directory of an account: a missing one is made with mode 0700
// for uid and gid under a temporary name and renamed into place, so a crash
// never leaves it half made; an existing one is never changed. Either way it
// must then be a real directory owned by uid with no group or other
// permission bits.
Status userDirectory(std::string_view path, uid_t uid, gid_t gid);

// A root-owned file of exactly mode holding bytes. A missing one is written
// under a temporary name, flushed and renamed into place without replacing;
// an existing one is accepted only when it is a trusted regular file of
// that mode holding exactly bytes.
Status provisionFile(std::string_view path, std::string_view bytes, mode_t mode);

// provisionFile of the bytes of source from its start, read and written a
// piece at a time, so that a large file is never held whole; the existing
// file is compared piece by piece as well. The source must be a regular
// file of 1 to limit bytes, also while it is read: else refused is
// returned and nothing is placed. Its offset is left as it was.
Status provisionFileFrom(std::string_view path, const fs::File& source, std::uint64_t limit, mode_t mode,
                         const Error& refused);

// provisionFile of the document indented by two spaces, plus a line feed.
template <class T>
Status provisionJSON(std::string_view path, const T& document, mode_t mode) {
  return provisionFile(path, json::encode(document, true) + "\n", mode);
}

}  // namespace zorv::manager
