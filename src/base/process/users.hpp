#pragma once

// The user database: who an account is, found by its id or its name. The
// Manager looks accounts up through one value so that tests can point it at a
// tree's own etc/passwd instead of the host's.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::process {

struct Account {
  std::string name{};
  std::string home{};
  uid_t uid = 0;
  gid_t gid = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

// Matches, through any wrapping, the answer that the database holds no such
// account; a lookup that could not be made carries its own error instead.
const Error& ErrUnknownAccount();

struct Users {
  // Empty: the host's database (getpwuid_r, getpwnam_r). Otherwise a file in
  // the passwd(5) format that is read instead.
  std::string passwdFile{};
  // Empty: the host's group database (getgrnam_r). Otherwise a file in the
  // group(5) format that is read instead.
  std::string groupFile{};

  // The host's database.
  static const Users& production();

  // "unknown user account: uid N" for no such account.
  [[nodiscard]] Result<Account> byUid(uid_t uid) const;
  // "unknown user account: name N" for no such account.
  [[nodiscard]] Result<Account> byName(std::string_view name) const;
  // Whether the group database holds a group of that name; a lookup that
  // could not be made is an error.
  [[nodiscard]] Result<bool> hasGroup(std::string_view name) const;
};

}  // namespace zorv::process
