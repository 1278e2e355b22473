// The verbs of the Windows build and the retired conversion verbs: on this
// platform each only refuses, with one sentence for the argument shape the
// Windows build would take and another for every other shape. Nothing is
// changed either way.

#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/flags/flags.hpp"
#include "base/io/reader.hpp"
#include "base/json/record.hpp"
#include "core/remoteweb/config.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/device/device.hpp"

namespace zorv::cli {
namespace {

// The JSON shape repair-recovery-windows prints in its accepted form. printEmpty writes it
// default-constructed, so every flag is false and the three strings, marked omitEmpty, are empty.
struct WindowsRecoveryRepairResult {
  bool controlsAvailable = false;
  bool alreadyAvailable = false;
  bool alignmentPending = false;
  bool projectStarted = false;
  std::string managerVersion{};
  std::string recoveryVersion{};
  std::string buildId{};
};

// Field names as written to JSON; the string fields are left out when empty.
constexpr auto jsonFields(json::Tag<WindowsRecoveryRepairResult>) {
  using json::field;
  using json::omitEmpty;
  using R = WindowsRecoveryRepairResult;
  return json::record<R>(
      "WindowsRecoveryRepairResult", field("controlsAvailable", &R::controlsAvailable),
      field("alreadyAvailable", &R::alreadyAvailable), field("alignmentPending", &R::alignmentPending),
      field("projectStarted", &R::projectStarted), field("managerVersion", &R::managerVersion, omitEmpty),
      field("recoveryVersion", &R::recoveryVersion, omitEmpty), field("buildId", &R::buildId, omitEmpty));
}

// The JSON shape install-signed-windows prints in its accepted form, also default-constructed by
// printEmpty; remoteWeb is then empty and marked omitEmpty.
struct WindowsSignedProvisionResult {
  bool installed = false;
  bool alreadyInstalled = false;
  bool recovered = false;
  std::string managerVersion{};
  std::string softwareKeyFingerprint{};
  bool serviceEnabled = false;
  bool recoveryServiceEnabled = false;
  bool backendStarted = false;
  bool productionQualified = false;
  bool desktopChanged = false;
  std::optional<remoteweb::Report> remoteWeb{};
  bool hostControlEnabled = false;
};

constexpr auto jsonFields(json::Tag<WindowsSignedProvisionResult>) {
  using json::field;
  using json::omitEmpty;
  using R = WindowsSignedProvisionResult;
  return json::record<R>(
      "WindowsSignedProvisionResult", field("installed", &R::installed),
      field("alreadyInstalled", &R::alreadyInstalled), field("recovered", &R::recovered),
      field("managerVersion", &R::managerVersion),
      field("softwareKeyFingerprint", &R::softwareKeyFingerprint),
      field("serviceEnabled", &R::serviceEnabled),
      field("recoveryServiceEnabled", &R::recoveryServiceEnabled),
      field("backendStarted", &R::backendStarted), field("productionQualified", &R::productionQualified),
      field("desktopChanged", &R::desktopChanged), field("remoteWeb", &R::remoteWeb, omitEmpty),
      field("hostControlEnabled", &R::hostControlEnabled, omitEmpty));
}

// What a flag's value must be in the accepted form.
enum class Rule { optionalToggle, toggle, absolute, uuid };

// One flag of a verb's accepted form. acceptedForm registers it under name, with help as its usage
// text, and checks its value by rule.
struct WindowsFlag {
  std::string_view name;
  Rule rule;
  std::string_view help;
};

// What the accepted form reads from standard input before it refuses.
enum class Input { none, bounded, deviceRequest };
// What the accepted form prints before it refuses.
enum class Empty { none, repairResult, signedResult };

// One table row. flags, input and empty together say what the accepted form does before refusing;
// accepted is the refusal sentence for that form, and otherwise is the one for any other
// arguments.
struct WindowsVerb {
  std::string_view name;
  // None: the verb takes no arguments at all and parses no flags.
  std::span<const WindowsFlag> flags;
  Input input;
  Empty empty;
  std::string_view accepted;
  std::string_view otherwise;
};

constexpr WindowsFlag kRepairFlags[] = {
    {"request", Rule::absolute, "Private reviewed interrupted recovery identity and hashes"},
    {"confirm", Rule::toggle, "Restore observe-only Manager controls, never start a project"},
};
constexpr WindowsFlag kSignedFlags[] = {
    {"request", Rule::absolute, "Private signed Windows provisioning request"},
    {"confirm", Rule::toggle, "Enroll only the verified signed inactive Manager"},
    {"accept-unqualified-platform", Rule::toggle,
     "Explicitly accept Windows hardware qualification is still pending"},
    {"recover", Rule::optionalToggle, "Recover only this recorded initial signed enrollment"},
    {"adopt-engineering", Rule::optionalToggle,
     "Adopt only the exact inactive engineering enrollment without resetting its data or secrets"},
};
constexpr WindowsFlag kTaskStatusFlags[] = {{"request-id", Rule::uuid, "Recorded software task UUID"}};
constexpr WindowsFlag kWorkerFlags[] = {{"request-id", Rule::uuid, "Protected one-start software task UUID"}};
constexpr WindowsFlag kBackendHostFlags[] = {
    {"launch-file", Rule::absolute, "Protected one-start SCM backend launch"}};
constexpr WindowsFlag kManagedFlags[] = {
    {"request", Rule::absolute, "Private Windows initial enrollment"},
    {"confirm", Rule::toggle, "Install the inactive Manager services only"},
    {"engineering-unsigned", Rule::toggle,
     "Explicitly accept the unsigned unqualified Windows engineering build"},
};

// An entry beyond the array's size of 12 does not compile.
constexpr std::array<WindowsVerb, 12> kWindowsVerbs = {{
    {"view-enrolled-windows",
     {},
     Input::none,
     Empty::none,
     "enrolled Windows desktop launch is unavailable on this platform",
     "view-enrolled-windows accepts no account, path or backend overrides"},
    {"repair-recovery-windows", kRepairFlags, Input::none, Empty::repairResult,
     "offline recovery repair requires Windows",
     "repair-recovery-windows requires absolute --request and --confirm"},
    {"device-proxy-windows",
     {},
     Input::bounded,
     Empty::none,
     "Windows device proxy is unavailable on this platform",
     "device-proxy-windows accepts only a bounded JSON request on stdin"},
    {"install-signed-windows", kSignedFlags, Input::none, Empty::signedResult,
     "signed Windows installation requires Windows",
     "install-signed-windows requires absolute --request, --confirm and --accept-unqualified-platform"},
    {"inspect-initial-windows",
     {},
     Input::none,
     Empty::none,
     "Windows x64 target inspection required",
     "inspect-initial-windows uses only its fixed adjacent signed transfer"},
    {"software-recovery-windows",
     {},
     Input::none,
     Empty::none,
     "Windows software boot recovery is unavailable on this platform",
     "software-recovery-windows accepts only its fixed SCM enrollment"},
    {"device-request-windows",
     {},
     Input::deviceRequest,
     Empty::none,
     "Windows device control is unavailable on this platform",
     "device-request-windows reads only a bounded JSON request from stdin"},
    {"software-task-status-windows", kTaskStatusFlags, Input::none, Empty::none,
     "Windows software task status is unavailable on this platform",
     "software-task-status-windows requires only --request-id"},
    {"software-worker-windows", kWorkerFlags, Input::none, Empty::none,
     "Windows software worker is unavailable on this platform",
     "software-worker-windows requires only its --request-id UUID"},
    {"storage-check",
     {},
     Input::none,
     Empty::none,
     "Windows storage checks require Windows",
     "storage-check accepts no paths, credentials or service arguments"},
    {"backend-host", kBackendHostFlags, Input::none, Empty::none,
     "Windows SCM backend host is unavailable on this platform",
     "backend-host requires only its protected absolute --launch-file"},
    {"install-managed-windows", kManagedFlags, Input::none, Empty::none,
     "Windows service installation requires Windows",
     "install-managed-windows requires absolute --request, --confirm and --engineering-unsigned"},
}};

// Linear search by exact name; it returns nullptr for any name not in the table, which windowsVerb
// refuses as unknown.
const WindowsVerb* windowsVerbNamed(std::string_view name) {
  for (const WindowsVerb& v : kWindowsVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Whether the arguments are the verb's accepted form; a parse failure is
// the parser's own error.
Result<bool> acceptedForm(Invocation& inv, const WindowsVerb& verb) {
  // A verb with no flags is accepted only with no arguments at all, so even a flag it would not
  // know gets the otherwise sentence rather than a parse error.
  if (verb.flags.empty()) return inv.args.empty();
  flags::FlagSet set{std::string(verb.name)};
  // There is one text slot and one toggle slot per flag, both indexed like verb.flags, so flag i
  // writes to texts[i] or toggles[i]. Neither container is resized afterwards, which keeps the
  // registered addresses valid.
  std::vector<std::string> texts(verb.flags.size());
  // std::vector<bool> hands out no addresses.
  std::unique_ptr<bool[]> toggles(new bool[verb.flags.size()]());
  for (std::size_t i = 0; i < verb.flags.size(); ++i) {
    const WindowsFlag& f = verb.flags[i];
    if (f.rule == Rule::toggle || f.rule == Rule::optionalToggle) {
      set.boolVar(&toggles[i], std::string(f.name), false, std::string(f.help));
    } else {
      set.stringVar(&texts[i], std::string(f.name), "", std::string(f.help));
    }
  }
  ZORV_TRY(parseOwnFlags(inv, set));
  // Leftover positional arguments make the form other than accepted; they are not a failure of
  // their own.
  if (!set.args().empty()) return false;
  // Each value is checked by its rule: a toggle must be set, an absolute path must start with '/',
  // and a uuid must pass validUUID; an optionalToggle may be either. An unset path flag keeps its
  // empty default and so fails its rule: for example, repair-recovery-windows with only --confirm
  // gets its otherwise sentence.
  for (std::size_t i = 0; i < verb.flags.size(); ++i) {
    const Rule rule = verb.flags[i].rule;
    if ((rule == Rule::toggle && !toggles[i]) || (rule == Rule::absolute && !texts[i].starts_with('/')) ||
        (rule == Rule::uuid && !wirepatterns::validUUID(texts[i]))) {
      return false;
    }
  }
  return true;
}

// Both reading kinds take standard input up to kMaxDeviceRequestBytes, reading one extra byte to
// detect input past that, and fail on it. Input::bounded stops there. Input::deviceRequest also
// decodes the bytes as a device request, so a malformed request fails with the decoder's error; a
// valid one gets an encoded default ControlResponse printed.
Status readInput(Invocation& inv, Input input) {
  if (input == Input::none) return ok();
  io::FdReader stdinReader(STDIN_FILENO, "/dev/stdin");
  Result<std::vector<std::uint8_t>> data = io::readAll(stdinReader, manager::kMaxDeviceRequestBytes + 1);
  if (!data || data->size() > manager::kMaxDeviceRequestBytes) {
    return fail("bounded Windows device request required");
  }
  if (input == Input::bounded) return ok();
  ZORV_TRY(manager::DecodeDeviceRequest(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
  return inv.io.out(manager::encodeControlResponse(manager::ControlResponse{}));
}

// Prints the default-constructed result the table names, or nothing for Empty::none. This runs
// before windowsVerb refuses, so the caller gets the empty shape followed by the refusal.
Status printEmpty(Invocation& inv, Empty empty) {
  switch (empty) {
    case Empty::repairResult:
      return inv.io.printJSON(WindowsRecoveryRepairResult{});
    case Empty::signedResult:
      return inv.io.printJSON(WindowsSignedProvisionResult{});
    case Empty::none:
      break;
  }
  return ok();
}

}  // namespace

// The arguments are judged before standard input is read, and input is read before anything is
// printed. For example, install-signed-windows with absolute --request, --confirm and
// --accept-unqualified-platform reads nothing, prints an empty WindowsSignedProvisionResult and
// fails with its accepted sentence. Leaving out --accept-unqualified-platform fails with the
// otherwise sentence and prints nothing.
Status windowsVerb(Invocation& inv) {
  const WindowsVerb* verb = windowsVerbNamed(inv.verb);
  if (verb == nullptr) return fail("unknown Windows verb");
  if (!ZORV_TRY(acceptedForm(inv, *verb))) return fail(std::string(verb->otherwise));
  ZORV_TRY(readInput(inv, verb->input));
  ZORV_TRY(printEmpty(inv, verb->empty));
  // Reached only when the accepted form got through without error; every path of this function
  // ends in a failure.
  return fail(std::string(verb->accepted));
}

// Does not look at the invocation: every retired conversion verb fails with the same sentence.
Status retiredVerb(Invocation&) {
  return fail("Node-to-Go conversion is a one-time operator task; use zorv-runtime-convert");
}

}  // namespace zorv::cli
