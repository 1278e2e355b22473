/*
 * Sets up the remote Web listener while no Runtime is running. configure checks the Runtime's root
 * and data directories, creates any that are missing, and checks them again. configureData then
 * derives the authorities, takes the owner lock between two directory checks, and either confirms
 * the existing remote-web.json through existing or makes a new identity. For a new identity,
 * generate makes the key and certificate, and publish writes them into a new randomly named
 * directory, then renames a temporary JSON file onto remote-web.json. Until that rename, Undo
 * guards remove the new directory and the temporary file on any early return. The random source is
 * drawn twice, in a fixed order: first for the serial number, then for the directory name.
 */
#include "core/remoteweb/setup.hpp"

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/x509.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/json/record.hpp"
#include "base/text/ip.hpp"
#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "core/lockfile/lockfile.hpp"
#include "core/platform/application.hpp"
#include "core/platform/private_unix.hpp"

namespace zorv::remoteweb {

namespace {

constexpr const char* kConfigFile = "remote-web.json";
// The largest size of remote-web.json that readStateFile will read when an existing configuration
// is checked.
constexpr std::size_t kConfigLimit = 65536;

// Keeps the lock file open for as long as the handle lives; it owns nothing else.
class LockHandle final : public PrivateDataHandle {
 public:
  explicit LockHandle(fs::File lock) : lock_(std::move(lock)) {}

 private:
  fs::File lock_;
};

class UserDataAccess final : public PrivateDataAccess {
 public:
  explicit UserDataAccess(std::string dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

  Result<std::unique_ptr<PrivateDataHandle>> Acquire() override {
    // If CreateLockFile fails, for example because a running Runtime holds the lock, the error
    // goes to configureData, which reports it as "stop Runtime before configuring remote Web".
    fs::File lock = ZORV_TRY(lockfile::CreateLockFile(text::join(dataDirectory_, "runtime-owner.lock")));
    return std::make_unique<LockHandle>(std::move(lock));
  }
  // The boolean tells checkPrivateHandle whether a directory (true) or a regular file (false) is
  // expected.
  Status CheckDirectory(const fs::File& dir) override { return platform::checkPrivateHandle(dir, true); }
  Status CheckFile(const fs::File& file) override { return platform::checkPrivateHandle(file, false); }
  // On this platform privacy is the owner's mode bits, which are checked,
  // never changed behind the owner's back.
  Status ProtectDirectory(const fs::File& dir) override { return CheckDirectory(dir); }
  Status ProtectFile(const fs::File& file) override { return CheckFile(file); }

 private:
  std::string dataDirectory_;
};

// Runs on every way out unless dismissed.
class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  // Copying is deleted, so a given undo action can run only from the one guard that holds it.
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (undo_) undo_();
  }
  // Called once the guarded step has been committed. Clearing the function makes the destructor do
  // nothing.
  void dismiss() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

// With no errors the result is success. A single error is returned as it is. Several errors are
// merged with join so that none is lost.
Status joined(std::vector<Error> errors) {
  if (errors.empty()) return ok();
  if (errors.size() == 1) return fail(std::move(errors.front()));
  return fail(join(std::move(errors)));
}

// The certificate's end of validity: the same time of day one calendar year
// later. 29 February has no match in the next year and becomes 1 March.
std::int64_t oneYearLater(std::int64_t unixSeconds) {
  // The whole seconds are split into UTC fields, the year is raised by one, and timegm turns the
  // fields back into seconds. For example, 2028-02-29T10:00:00Z gives 2029-03-01T10:00:00Z.
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_year += 1;
  if (tm.tm_mon == 1 && tm.tm_mday == 29) {
    tm.tm_mon = 2;
    tm.tm_mday = 1;
  }
  return static_cast<std::int64_t>(::timegm(&tm));
}

// A uniform integer in 0 to 2^128 - 1, plus one, big-endian.
Result<std::vector<std::uint8_t>> serialNumber(const RandomSource& random) {
  // Byte 0 starts at zero and takes the final carry; the 16 random bytes fill bytes 1 to 16.
  std::vector<std::uint8_t> serial(17, 0);
  ZORV_TRY(random(std::span(serial).subspan(1)));
  // Adds one from the last byte towards the first and stops at the first byte that did not wrap to
  // zero. All 0x00 gives ...01. All 0xff carries through all sixteen bytes and sets byte 0 to 1,
  // which is 2^128. So the serial is never zero.
  for (std::size_t i = serial.size(); i-- > 0;) {
    if (++serial[i] != 0) break;
  }
  return serial;
}

// Holds the result of generate until publish has written it. The destructor wipes the key's PEM
// text.
struct NewIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
  std::vector<std::uint8_t> der;
  std::int64_t notAfter = 0;
  ~NewIdentity() {
    if (!privateKeyPem.empty()) explicit_bzero(privateKeyPem.data(), privateKeyPem.size());
  }
};

Status generate(const std::set<std::string>& authorities, const time::Instant& now,
                const RandomSource& random, NewIdentity& out) {
  // The issue time is taken in whole seconds: 10:00:00.7 becomes 10:00:00. notBefore is five
  // minutes earlier, 09:55:00, which allows for a client clock that runs slightly behind.
  const std::int64_t issued = now.unixSeconds();
  crypto::ServerCertificateRequest request{.serial = ZORV_TRY(serialNumber(random)),
                                           .organization = "Zorv Technology",
                                           .commonName = "Zorv Runtime",
                                           .notBefore = issued - 5 * 60,
                                           .notAfter = oneYearLater(issued)};
  for (const std::string& authority : authorities) {
    std::string host = authorityHost(authority);
    const bool literal = text::parseIPv4(host) || text::parseIPv6(host);
    (literal ? request.ipAddresses : request.dnsNames).push_back(std::move(host));
  }
  crypto::ServerCertificate made = ZORV_TRY(crypto::createSelfSignedServerCertificate(request));
  out.certificatePem = crypto::pemEncode("CERTIFICATE", made.der);
  out.privateKeyPem = crypto::pemEncode("PRIVATE KEY", made.privateKey);
  // The raw key is wiped as soon as its PEM copy exists; only the DER of the certificate is kept,
  // for the Report's hash.
  explicit_bzero(made.privateKey.data(), made.privateKey.size());
  out.der = std::move(made.der);
  out.notAfter = request.notAfter;
  return ok();
}

// Created exclusively with mode 0600, judged, written and flushed; the
// errors of the file, its closing included, joined.
Status writePrivateFile(const fs::Root& root, std::string_view name, std::string_view content,
                        PrivateDataAccess& access) {
  // createExclusive fails if the name already exists, so no earlier file is ever reused. Each
  // later step runs only if the one before it succeeded, but close is always attempted and its
  // error is kept as well.
  fs::File f = ZORV_TRY(root.createExclusive(name, 0600));
  Status st = access.ProtectFile(f);
  if (st) st = access.CheckFile(f);
  if (st) st = f.write(content);
  if (st) st = f.sync();
  std::vector<Error> errors;
  if (!st) errors.push_back(st.error());
  if (Status closed = f.close(); !closed) errors.push_back(closed.error());
  return joined(std::move(errors));
}

// Protect, check and close all run even after a failure, so every error is reported.
Status protectNewDirectory(const fs::Root& root, const std::string& name, PrivateDataAccess& access) {
  fs::File dir = ZORV_TRY(root.openNoLinks(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  std::vector<Error> errors;
  if (Status st = access.ProtectDirectory(dir); !st) errors.push_back(st.error());
  if (Status st = access.CheckDirectory(dir); !st) errors.push_back(st.error());
  if (Status st = dir.close(); !st) errors.push_back(st.error());
  return joined(std::move(errors));
}

// Makes the new directory's entries for the two PEM files durable before the configuration that
// names them is written.
Status syncNewDirectory(const fs::Root& root, const std::string& name) {
  fs::File dir = ZORV_TRY(root.openNoLinks(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  ZORV_TRY(fs::syncDirectory(dir));
  return dir.close();
}

// 16 random bytes become 32 hex characters. For example, all zeros gives "remote-web-" followed by
// 32 zeros.
Result<std::string> newDirectoryName(const RandomSource& random) {
  std::vector<std::uint8_t> bytes(16);
  ZORV_TRY(random(bytes));
  return "remote-web-" + encoding::hexEncode(bytes);
}

// An existing remote-web.json: confirmed when an initial enrollment asks for
// exactly it, else refused unless a replacement was asked for (nullopt). A
// certificate that ran out, or was made while the clock was wrong, would
// otherwise be confirmed for good: an enrollment of the same setup renews it
// (nullopt) shortly before its end or whenever it is not valid.
Result<std::optional<Report>> existing(std::string_view dataDirectory, const Setup& setup, bool replace,
                                       bool initialEnrollment, PrivateDataAccess& access,
                                       const time::Instant& now) {
  const StateCheck check = [&access](const fs::File& f) { return access.CheckFile(f); };
  // The existing file is read with its privacy check, whatever the mode, so an unfit
  // remote-web.json fails before any branch is taken.
  ZORV_TRY(readStateFile(dataDirectory, kConfigFile, true, kConfigLimit, check));
  if (initialEnrollment) {
    const StateReader reader = [&check](std::string_view b, std::string_view rel, bool on,
                                        std::size_t limit) {
      return readStateFile(b, rel, on, limit, check);
    };
    auto identity = ZORV_TRY(readStoredIdentity(dataDirectory, reader));
    // A missing identity counts as different. The origins are compared as a sequence, so the same
    // origins in another order are refused.
    if (!identity || identity->config.address != setup.address || identity->config.origins != setup.origins) {
      return fail("existing remote Web configuration differs from initial enrollment");
    }
    // nullopt sends the caller on to make and publish a new identity. The old directory is left in
    // place and is no longer named.
    if (renewalDue(identity->notBefore, identity->notAfter, now)) return std::nullopt;
    return identity->report(dataDirectory);
  }
  // A replacement also returns nullopt. The new files go into a new directory, and the old one
  // stays on disk.
  if (!replace) return fail("remote Web is already configured; explicit replacement required");
  return std::nullopt;
}

// Steps from the new directory to the published configuration; the
// directory is gone again unless the configuration was published.
Result<Report> publish(const fs::Root& root, std::string_view dataDirectory, const Config& config,
                       const NewIdentity& made, const std::string& name, PrivateDataAccess& access) {
  // mkdir fails if the name is already taken, so a colliding random name stops here before
  // anything else is made.
  ZORV_TRY(root.mkdir(name, 0700));
  Undo removeDirectory([&] { (void)fs::removeTreeAt(root.dir(), name); });
  ZORV_TRY(protectNewDirectory(root, name, access));
  // The two files in no fixed order: the certificate first.
  ZORV_TRY(writePrivateFile(root, config.certificateFile, made.certificatePem, access));
  ZORV_TRY(writePrivateFile(root, config.privateKeyFile, made.privateKeyPem, access));
  ZORV_TRY(syncNewDirectory(root, name));
  // The temporary name is derived from the new directory's name, so a leftover from an interrupted
  // run never collides with it.
  const std::string temporary = "." + name + ".json";
  Undo removeTemporary([&] { (void)root.remove(temporary); });
  ZORV_TRY(writePrivateFile(root, temporary, json::encode(config, true) + "\n", access));
  // The rename is the only step that makes the new configuration take effect. From then on,
  // removing the directory would break the configuration in force, so both guards are dismissed.
  ZORV_TRY(root.rename(temporary, kConfigFile));
  removeTemporary.dismiss();
  removeDirectory.dismiss();
  // If the sync fails after the rename, the published files are kept and an error is returned. The
  // configuration is still readable and in force.
  if (Status synced = fs::syncDirectory(root.dir()); !synced) {
    return fail(synced.error().wrap(
        "remote Web configuration was published, but directory durability could not be confirmed"));
  }
  const auto notAfter = time::Instant::fromUnix(made.notAfter);
  // certificateFile is the full path under dataDirectory, and certificateSha256 is the hex SHA-256
  // of the DER. expiresAt is notAfter written in whole-second RFC 3339 form.
  return Report{.formatVersion = 1,
                .address = config.address,
                .origins = config.origins,
                .certificateFile = text::join(dataDirectory, config.certificateFile),
                .certificatePem = made.certificatePem,
                .certificateSha256 = encoding::hexEncode(crypto::sha256(made.der)),
                .expiresAt = time::formatRfc3339Seconds(notAfter),
                .selfSigned = true,
                .browserTrustNeeded = true,
                .servicesStarted = false,
                .plcContacted = false};
}

Status systemRandom(std::span<std::uint8_t> out) { return crypto::randomBytes(out); }

}  // namespace

std::unique_ptr<PrivateDataAccess> userDataAccess(std::string dataDirectory) {
  return std::make_unique<UserDataAccess>(std::move(dataDirectory));
}

// A missing path fails at lstat with a not-found error, which configure tolerates on its first
// pass. O_NOFOLLOW turns a swapped-in link into ELOOP. O_DIRECTORY turns a swapped-in file or FIFO
// into ENOTDIR, and O_NONBLOCK keeps a FIFO from blocking the open.
Status checkSetupDirectory(std::string_view path, PrivateDataAccess& access, const StateReadHooks& hooks) {
  constexpr const char* kChanged = "Runtime directory changed while opening";
  const fs::FileInfo examined = ZORV_TRY(fs::lstat(path));
  if (!examined.isDir() || examined.isSymlink())
    return fail("non-symlink private Runtime directory required");
  // Lets a caller change the path between the lstat and the open, so the race can be reproduced.
  if (hooks.afterExamination) hooks.afterExamination();
  // Without following a link and without waiting: what was examined may
  // since have been replaced by a link or a pipe.
  auto opened = fs::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    const int err = opened.error().sysErrno();
    if (err == ELOOP || err == ENOTDIR) return fail(kChanged);
    return fail(opened.error());
  }
  const fs::FileInfo now = ZORV_TRY(opened->stat());
  // Matching device and inode show that the handle is the directory that was examined and not
  // another one renamed into its place.
  if (!now.isDir() || now.dev != examined.dev || now.ino != examined.ino) return fail(kChanged);
  return access.CheckDirectory(*opened);
}

Result<Report> configure(std::string_view dataRoot, const Setup& setup, bool replace, bool initialEnrollment,
                         const SetupSources& sources) {
  ZORV_TRY(Validate(setup));
  const platform::Paths paths = ZORV_TRY(platform::UserPaths("Runtime", dataRoot));
  auto access = userDataAccess(paths.Data);
  // The first pass tolerates only not-found, so missing directories can be created. A link, a
  // wrong owner or wrong mode bits stop the run before Initialize creates anything.
  for (const std::string* dir : {&paths.Root, &paths.Data}) {
    Status st = checkSetupDirectory(*dir, *access);
    if (!st && !st.error().isNotFound()) return fail(st.error());
  }
  ZORV_TRY(paths.Initialize());
  // After Initialize, both directories must exist and pass the check.
  for (const std::string* dir : {&paths.Root, &paths.Data}) ZORV_TRY(checkSetupDirectory(*dir, *access));
  return configureData(paths.Data, setup, replace, initialEnrollment, *access, sources);
}

Result<Report> configureData(std::string_view dataDirectory, const Setup& setup, bool replace,
                             bool initialEnrollment, PrivateDataAccess& access, const SetupSources& sources) {
  // The file paths stay empty until the directory name has been drawn after generate.
  Config config{.formatVersion = setup.formatVersion,
                .address = setup.address,
                .origins = setup.origins,
                .certificateFile = {},
                .privateKeyFile = {}};
  // Authorities runs before any file is touched, which also covers callers that use configureData
  // directly without configure's Validate.
  const std::set<std::string> authorities = ZORV_TRY(Authorities(config));
  // The directory is checked before the lock is taken, because Acquire creates its lock file
  // inside it.
  ZORV_TRY(checkSetupDirectory(dataDirectory, access));
  auto lock = access.Acquire();
  if (!lock) return fail(Error::withCause("stop Runtime before configuring remote Web", lock.error()));
  // A success that carries no handle proves nothing and is refused.
  if (!*lock) return fail("verified offline Runtime owner lock required");
  // The directory is checked again with the lock held, so the directory used is one that passed
  // while locked.
  ZORV_TRY(checkSetupDirectory(dataDirectory, access));
  // Later operations are made relative to this open handle rather than the path.
  const fs::Root root = ZORV_TRY(fs::Root::fromDirectory(ZORV_TRY(fs::openDirectory(dataDirectory))));

  const time::Clock& clock = sources.clock != nullptr ? *sources.clock : time::systemClock();
  const RandomSource random = sources.random ? sources.random : RandomSource(systemRandom);
  // If the file is present, existing decides what happens. If it is not found, a new identity is
  // made. Any other lstat error stops the run.
  if (auto present = root.lstat(kConfigFile); present) {
    auto confirmed =
        ZORV_TRY(existing(dataDirectory, setup, replace, initialEnrollment, access, clock.now()));
    // A confirmed configuration is returned without writing anything.
    if (confirmed) return std::move(*confirmed);
  } else if (!present.error().isNotFound()) {
    return fail(present.error());
  }

  NewIdentity made;
  // generate draws the serial before newDirectoryName draws the name, so a fixed random fill
  // determines both of them.
  ZORV_TRY(generate(authorities, clock.now(), random, made));
  const std::string name = ZORV_TRY(newDirectoryName(random));
  config.certificateFile = name + "/certificate.pem";
  config.privateKeyFile = name + "/private-key.pem";
  return publish(root, dataDirectory, config, made, name, access);
}

}  // namespace zorv::remoteweb
