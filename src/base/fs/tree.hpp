#pragma once

// Directories made and removed through descriptors. A directory is created
// beneath its parent's descriptor and then given its owner and mode through a
// descriptor of its own, opened without following a link and proven to be
// the directory just made; a tree is removed level by level beneath each
// directory's descriptor. So an account that can write a parent can swap an
// entry for a link at any instant and still never make these operations
// change or remove anything the link points at.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::fs {

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct NewDirectory {
  mode_t mode = 0700;
  // False: the mode passes through the umask as mkdir(2) does and is not
  // set again.
  bool exactMode = true;
  // Given to the new directory through its descriptor.
  std::optional<Owner> owner;
};

// Opens an existing directory read-only without following a final link:
// "open path: text".
Result<File> openDirectory(std::string_view path);
// The same as an O_PATH handle: enough to make, open, stat and remove
// entries beneath it, and needs no read permission on the directory.
Result<File> openDirectoryPath(std::string_view path);

// Creates name in parent and returns it opened read-only, named by the
// parent's name joined with name. Errors: "mkdir path: text", "chown path:
// text", "chmod path: text"; an entry that is not, by the time it is opened,
// this process's new directory on the parent's device fails with "directory
// replaced while it was created: path" and is left as it is.
Result<File> makeDirectoryAt(const File& parent, std::string_view name, const NewDirectory& how);

// The directory name in parent, opened read-only without following a link;
// made with makeDirectoryAt when missing (one made by someone else meanwhile
// is opened as it is). An existing entry of another kind fails with "mkdir
// path: not a directory".
Result<File> ensureDirectoryAt(const File& parent, std::string_view name, const NewDirectory& how);

// Opens path as a directory, creating the missing directories of its chain
// one beneath the other with ensureDirectoryAt. The part of the chain that
// exists is reached by path; a final entry that is not a directory, a link
// included, fails with "mkdir path: not a directory". Existing directories
// are left as they are.
Result<File> makeDirectories(std::string_view path, const NewDirectory& how);

// renameat2(RENAME_NOREPLACE) of two names in the open directory dir, an
// O_PATH handle included, so that no component above them is looked up
// again: an existing newName fails with "file exists".
Status renameNoReplaceAt(const File& dir, std::string_view oldName, std::string_view newName);

// Changes the owner of the open file itself, an O_PATH handle included,
// retried while interrupted: "chown name: text".
Status changeOwner(const File& f, Owner owner);

// Removes name from parent and, when it is a directory, everything beneath
// it; each directory is opened without following a link beneath its
// parent's descriptor, and links are removed as themselves. A missing entry
// is success. Errors: "remove path: text", "readdir path: text".
Status removeTreeAt(const File& parent, std::string_view name);

// Visits name in parent and, when it is a directory, everything beneath it:
// depth first, each directory before its entries, names in byte order, each
// entry as lstat shows it, path relative to parent. Every directory is opened
// beneath its parent's descriptor without following a link, so a link
// swapped in anywhere ends the walk instead of leading out of the tree. The
// first error, the walk's own ("lstat", "open", "readdir" with the path) or
// visit's, ends the walk and is returned.
using WalkVisit = std::function<Status(const std::string& path, const FileInfo& info)>;
Status walkTreeAt(const File& parent, std::string_view name, const WalkVisit& visit);

// Test seam: where another account's swap would land.
enum class TreeStep {
  directoryCreated,  // after the create, before the directory is opened
  directoryListed,   // after a directory's names were read, before they are removed
};
void setTreeHook(std::function<void(TreeStep, const std::string& path)> hook);

}  // namespace zorv::fs
