/*
 * Answers account and group queries either from the host's name service, through the reentrant
 * lookup calls, or, when Users holds a path, from a passwd- or group-format file read whole under
 * a size bound. Host lookups grow their buffer on ERANGE, and file lookups parse line by line and
 * stop at the first match. Both yield an optional that byUid and byName turn into an error with
 * ErrUnknownAccount as cause, while a lookup that could not run keeps its own error.
 */
#include "base/process/users.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"

namespace zorv::process {

namespace {

// A passwd file of a test tree is small; the bound only keeps a mistaken
// path from being read whole.
constexpr std::size_t kPasswdLimit = 1 << 20;

// The cause is what lets is(err, ErrUnknownAccount()) match, while the text names the key, as in
// "unknown user account: uid 4242".
Error unknown(std::string what) {
  return Error::withCause("unknown user account: " + std::move(what), ErrUnknownAccount());
}

Account fromEntry(const struct passwd& pw) {
  return {.name = pw.pw_name, .home = pw.pw_dir, .uid = pw.pw_uid, .gid = pw.pw_gid};
}

// getpwuid_r and getpwnam_r share their buffer protocol: ERANGE asks for a
// larger buffer; a null result with 0 (or one of the "not found" numbers
// some back ends give) is an unknown account.
template <class Lookup>
Result<std::optional<Account>> hostLookup(Lookup lookup, std::string_view op, std::string_view key) {
  // Starts at 4096 bytes and doubles on ERANGE (4096, 8192, ... up to 1<<20); an ERANGE at that
  // size falls through and is returned as an error.
  std::vector<char> buf(4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A found entry wins whatever rc holds; fromEntry builds std::string fields, so the account
    // owns its text once buf is freed.
    if (found != nullptr) return fromEntry(pw);
    if (rc == 0 || rc == ENOENT || rc == ESRCH) return std::nullopt;
    return fail(Error::sys(rc, op, key));
  }
}

// Accepts only plain decimal digits filling the whole field; a sign, a space, trailing text or a
// value beyond the uint32 range gives nullopt.
std::optional<std::uint32_t> parseId(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One line "name:password:uid:gid:gecos:home:shell"; malformed lines are
// skipped, as the host's files back end does.
std::optional<Account> parseLine(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = line.find(':', start);
    parts.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Seven fields exactly: "short:x:7:7" has four and an empty line has one, so both are skipped
  // rather than failing the lookup.
  if (parts.size() != 7 || parts[0].empty()) return std::nullopt;
  auto uid = parseId(parts[2]);
  auto gid = parseId(parts[3]);
  if (!uid || !gid) return std::nullopt;
  return Account{.name = std::string(parts[0]), .home = std::string(parts[5]), .uid = *uid, .gid = *gid};
}

// The lines of a database file, each handed to visit until it answers true.
template <class Visit>
Status fileLines(const std::string& path, Visit visit) {
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY | O_CLOEXEC));
  // Reading one byte past the limit is what tells a file of exactly kPasswdLimit bytes from a
  // larger one.
  std::string data = ZORV_TRY(f.readAtMost(kPasswdLimit + 1));
  if (data.size() > kPasswdLimit) return fail("user database " + path + " exceeds its read limit");
  std::string_view rest = data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (visit(line)) break;
  }
  return ok();
}

template <class Match>
Result<std::optional<Account>> fileLookup(const std::string& path, Match match) {
  std::optional<Account> found;
  ZORV_TRY(fileLines(path, [&](std::string_view line) {
    // The first matching line wins; a later duplicate uid or name is never reached because visit
    // then returns true.
    if (auto account = parseLine(line); account && match(*account)) found = std::move(account);
    return found.has_value();
  }));
  return found;
}

// One line "name:password:gid:members"; malformed lines are skipped.
bool groupLineNamed(std::string_view line, std::string_view name) {
  // Exactly three colons, so "broken:x:9" is skipped; only the name field is compared, never the
  // members list.
  return std::count(line.begin(), line.end(), ':') == 3 && line.substr(0, line.find(':')) == name;
}

Result<bool> hostGroup(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return true;
    if (rc == 0 || rc == ENOENT || rc == ESRCH) return false;
    return fail(Error::sys(rc, "getgrnam_r", name));
  }
}

}  // namespace

const Error& ErrUnknownAccount() {
  static const Error e = Error::sentinel("unknown user account");
  return e;
}

const Users& Users::production() {
  static const Users users;
  return users;
}

Result<Account> Users::byUid(uid_t uid) const {
  std::optional<Account> found;
  if (passwdFile.empty()) {
    found = ZORV_TRY(hostLookup([uid](struct passwd* pw, char* buf, std::size_t n,
                                      struct passwd** out) { return ::getpwuid_r(uid, pw, buf, n, out); },
                                "getpwuid_r", std::to_string(uid)));
  } else {
    found = ZORV_TRY(fileLookup(passwdFile, [uid](const Account& a) { return a.uid == uid; }));
  }
  if (!found) return fail(unknown("uid " + std::to_string(uid)));
  return *found;
}

Result<Account> Users::byName(std::string_view name) const {
  const std::string key(name);
  std::optional<Account> found;
  // Checked before either path: getpwnam_r takes a C string, so a name with an embedded NUL would
  // be looked up as its prefix.
  if (key.empty() || key.find('\0') != std::string::npos) return fail(unknown("name " + key));
  if (passwdFile.empty()) {
    found = ZORV_TRY(
        hostLookup([&key](struct passwd* pw, char* buf, std::size_t n,
                          struct passwd** out) { return ::getpwnam_r(key.c_str(), pw, buf, n, out); },
                   "getpwnam_r", key));
  } else {
    found = ZORV_TRY(fileLookup(passwdFile, [&key](const Account& a) { return a.name == key; }));
  }
  if (!found) return fail(unknown("name " + key));
  return *found;
}

Result<bool> Users::hasGroup(std::string_view name) const {
  const std::string key(name);
  // Unlike byName, such a name is simply not a group, not an error.
  if (key.empty() || key.find('\0') != std::string::npos) return false;
  if (groupFile.empty()) return hostGroup(key);
  bool found = false;
  // Assigning each line's answer stops the scan on the first match and leaves found false when no
  // line matches.
  ZORV_TRY(fileLines(groupFile, [&](std::string_view line) { return found = groupLineNamed(line, key); }));
  return found;
}

}  // namespace zorv::process
