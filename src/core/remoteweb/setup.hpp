#pragma once

// Offline set-up of the Runtime's remote HTTPS listener: while no Runtime
// holds its data directory, either the configuration in force is confirmed
// or a new self-signed certificate with its key is made and remote-web.json
// published in one rename.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/remoteweb/config.hpp"
#include "core/remoteweb/state.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::time {
class Clock;
}

namespace zorv::remoteweb {

// What Acquire took; dropping it lets go.
class PrivateDataHandle {
 public:
  virtual ~PrivateDataHandle() = default;
};

// The platform's access to the Runtime's private data.
class PrivateDataAccess {
 public:
  virtual ~PrivateDataAccess() = default;
  // Proves that no Runtime holds the data. A success without a handle is
  // possible and is refused by the caller.
  virtual Result<std::unique_ptr<PrivateDataHandle>> Acquire() = 0;
  virtual Status CheckDirectory(const fs::File& dir) = 0;
  virtual Status CheckFile(const fs::File& file) = 0;
  virtual Status ProtectDirectory(const fs::File& dir) = 0;
  virtual Status ProtectFile(const fs::File& file) = 0;
};

// For the account that owns dataDirectory: Acquire takes runtime-owner.lock
// in it, the lock the running Runtime holds; the checks want a directory or
// a regular file private to the effective user; protecting only checks.
std::unique_ptr<PrivateDataAccess> userDataAccess(std::string dataDirectory);

// Fills its argument with random bytes.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

struct SetupSources {
  // Null: the system's clock.
  const time::Clock* clock = nullptr;
  // Empty: the system's cryptographic random source. Draws the serial number
  // and the new directory's name.
  RandomSource random = nullptr;
};

// path must be a directory, not a link, that stays the one examined while
// it is opened, and pass access's CheckDirectory.
Status checkSetupDirectory(std::string_view path, PrivateDataAccess& access,
                           const StateReadHooks& hooks = {});

// The Runtime's tree under dataRoot is made where missing, private, and its
// data directory set up with configureData.
Result<Report> configure(std::string_view dataRoot, const Setup& setup, bool replace, bool initialEnrollment,
                         const SetupSources& sources = {});

// Under the Runtime owner lock: an initial enrollment confirms an identical
// configuration in force, renews its certificate when renewalDue says so,
// and refuses a different one; otherwise a configuration in force is
// replaced only on request. The receipt comes only with success.
Result<Report> configureData(std::string_view dataDirectory, const Setup& setup, bool replace,
                             bool initialEnrollment, PrivateDataAccess& access,
                             const SetupSources& sources = {});

}  // namespace zorv::remoteweb
