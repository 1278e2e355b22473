#pragma once

// The update verifier: whether a signed Manager release may be installed on
// this host, and the staging of a verified release into an immutable release
// directory. The release key always comes from the caller (the software
// policy or a provisioning request), never from the program.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/crypto/pkix.hpp"
#include "base/error.hpp"
#include "base/fs/identity.hpp"
#include "base/io/reader.hpp"
#include "base/process/process.hpp"
#include "core/platform/application.hpp"
#include "core/updates/client.hpp"
#include "core/updates/release.hpp"
#include "selfupdate/compatibility.hpp"

namespace zorv::updates {

// The verifier's configuration.
struct Source {
  // Reserved for an engineering-tool release feed; not consulted here.
  std::string Studio{};
  // PEM text of the release key.
  std::string PublicKey{};
  // The component the verifier accepts.
  std::string Component{};
  // A release must be strictly newer than this: the running Manager's
  // version, or "0.0.0" where any signed release will do.
  std::string Version{};
  // Reserved for a release feed; not consulted here.
  std::string FeedBaseURL{};
  selfupdate::HostCapabilities Host{};
  // On a Windows host, accept releases without Authenticode (test
  // installations only).
  bool AllowUnsignedWindowsTest = false;
};

// One report of staging's progress: "downloading" with the bytes copied of
// the archive's size, then "verifying" with 0 of 0.
struct Progress {
  std::string phase{};
  std::int64_t completed = 0;
  std::int64_t total = 0;

  bool operator==(const Progress&) const = default;
};

// A file staging created and wrote: the SHA-256 (hex) of the bytes as they
// went out, and the file's identity once they were flushed.
struct WrittenFile {
  fs::FileIdentity identity{};
  std::string sha256{};
};

// What staging made or found: the release directory, the executable in it
// and the release as verified again.
struct StagedRelease {
  std::string directory{};
  std::string executable{};
  Release release{};
  // The executable as this staging wrote it; none for a directory an earlier
  // attempt left.
  std::optional<WrittenFile> written{};
};

// The verifier (not the Manager object of the manager package). Immutable
// after New apart from the callbacks its owner sets.
class Manager {
 public:
  updates::Source Source{};
  // Staging uses only Cache and Releases.
  platform::Paths Paths{};
  // Reserved for fetching releases; nothing in this system downloads over
  // it.
  updates::Client Client{};
  // Reports a busy host; not consulted by verification or staging.
  std::function<bool()> Busy{};
  // When set, receives staging's progress.
  std::function<void(const updates::Progress&)> Progress{};
  // When set and it answers true for a release directory's name, a
  // directory already under that name whose recorded envelope is not the
  // release's (the same archive signed again) is set aside and the release
  // staged anew; otherwise such a directory is refused. Its owner answers
  // under its own lock, for a release nothing of its own names.
  std::function<bool(std::string_view name)> Restageable{};

  // The whole verification of an envelope; on success the release carries
  // a copy of the envelope bytes.
  [[nodiscard]] Result<Release> Verify(std::string_view envelope) const;

  // Turns a release that Verify returned, and a reader of its archive, into
  // an immutable release directory under Paths.Releases, or re-verifies and
  // returns the one already there.
  [[nodiscard]] Result<StagedRelease> StageReader(const Context& ctx, io::Reader& archive,
                                                  const Release& release) const;

  struct Internal;

 private:
  friend struct Internal;
  // Runs the self-test; process::run unless a test put a recording form here.
  std::function<process::RunResult(const Context&, const process::Command&, const process::RunOptions&)> run_;
};

// A release directory set aside to be removed begins with this; whoever
// removes it again after a crash knows it by the prefix.
inline constexpr std::string_view kSetAsidePrefix = ".removed-";

// Removes the release directory name beneath releases: first moved out of
// its name in one rename and flushed, then removed. A crash on the way
// leaves the release whole under its name, or a directory under the
// set-aside prefix, never a part of a release under its name. Once the
// rename is flushed the name is free, and a removal that fails is no error.
Status removeRelease(const std::string& releases, const std::string& name);

// A verifier for source and paths. When the source names no host operating
// system, the host becomes linux/amd64, variant "go", update guard protocol
// 1, with the C library the host's getconf reports. Never fails.
Manager New(std::function<bool()> busy, Source source, platform::Paths paths);

// The release key: the first PEM block of the text, which must be a
// "PUBLIC KEY" followed by nothing but white space, holding an RSA key of at
// least 2048 bits.
Result<crypto::PublicKey> PublicKey(std::string_view pem);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key's
// SubjectPublicKeyInfo DER.
Result<std::string> Fingerprint(std::string_view pem);

// Whether candidate is strictly newer than current: each is read from its
// start as three decimal integers separated by "."; a text that does not
// read so is never newer, nor older.
bool newer(std::string_view candidate, std::string_view current);

}  // namespace zorv::updates
