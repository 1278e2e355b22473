#pragma once

// What the command line hands to each verb: the run's context, the two
// output streams, the verb's arguments and, for the verbs that take them,
// the general flags and the loaded enrollment.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {
struct Config;
}

namespace zorv::flags {
class FlagSet;
}

namespace zorv::cli {

inline constexpr std::string_view kManagerVersion = "0.47.32";

// Standard output and error, written with checked write(2) calls and no
// buffering, so nothing is left to flush at exit and a failed write is seen.
class Io {
 public:
  Io();
  // Borrows two descriptors the caller keeps open, in place of the
  // standard ones.
  Io(int out, int err);
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  Status out(std::string_view text) { return stdout_.write(text); }
  Status err(std::string_view text) { return stderr_.write(text); }

  // One document, compact, followed by a newline.
  template <class T>
  Status printJSON(const T& doc) {
    return out(json::encode(doc) + "\n");
  }

 private:
  fs::File stdout_;
  fs::File stderr_;
};

// The general flag set's values.
struct GeneralFlags {
  std::string config;
  std::string package;
  std::string release;
  std::string privateSettings;
  bool developmentPilot = false;
  std::string requestId;
  std::string viewerEnrollment;
  std::string viewerState;
  std::string viewerRendererSid;
  std::vector<std::string> positional;
};

struct Invocation {
  const Context& ctx;
  Io& io;
  std::string_view verb;
  // The arguments after the verb, unparsed.
  std::span<const std::string> args;
  // Set for the verbs of the general flag set.
  const GeneralFlags* flags = nullptr;
  // Set for the verbs that run after the enrollment was loaded.
  const manager::Config* config = nullptr;
};

using Handler = Status (*)(Invocation&);

// Parses a verb's own flag set over its arguments; the parser's diagnostic
// and usage go to standard error before the envelope.
Status parseOwnFlags(Invocation& inv, flags::FlagSet& set);

// Information verbs: what the executable is and supports.
Status selfTest(Invocation& inv);

// Package verbs: a signed project package verified, or staged as a release.
Status verifyPackage(Invocation& inv);
Status stagePackage(Invocation& inv);

// The verbs of the Windows build, which only refuse here.
Status windowsVerb(Invocation& inv);
// The retired conversion verbs.
Status retiredVerb(Invocation& inv);

// service-unit: the Manager service's unit text.
Status serviceUnitVerb(Invocation& inv);

// Control verbs: status, start, stop, activate, rollback, recover and
// backup-prune, to the daemon first.
Status controlVerb(Invocation& inv);
// serve: the control daemon in the foreground.
Status serveVerb(Invocation& inv);
// The mode and flag gates of the verbs that build the Manager in this
// process.
Status directModeGates(Invocation& inv);

}  // namespace zorv::cli
