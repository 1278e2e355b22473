#pragma once

// A NetworkManager stand-in for the host-control tests: devices, profiles and
// checkpoints that answer exactly the nmcli and busctl command lines the
// network executor uses and refuse any other, record each call with the
// transaction phase on file at that moment, fail a chosen call, and roll a
// checkpoint back by themselves once the injected clock passes its timeout.
// It serves in process and, through its text form, as the stand-in nmcli and
// busctl executables; it uses the standard library only, so those
// executables can be built without the rest of the tree.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::testing {

struct StandInProfile {
  std::string uuid{};
  std::string name{};
  std::string type = "802-3-ethernet";
  std::string ifname{};
  std::string autoconnect = "yes";
  std::string priority = "0";
  std::string method = "auto";
  std::string addresses{};  // "a/p", comma-separated
  std::string gateway{};
  std::string dns{};  // comma-separated
  std::string neverDefault = "no";
  std::string ignoreAutoDns = "no";
};

struct StandInDevice {
  std::string name{};
  int index = 1;
  std::string state = "connected";
  std::string hwaddr = "52:54:00:12:34:56";
  std::string activeUuid{};
  std::vector<std::string> addresses{};  // "a/p"
  std::string gateway{};
  std::vector<std::string> dns{};
};

struct StandInCheckpoint {
  int number = 0;
  std::string device{};  // object path
  std::int64_t createdAt = 0;
  std::int64_t timeout = 0;
  std::vector<StandInProfile> profiles{};
  std::vector<StandInDevice> devices{};
};

class NetworkStandIn {
 public:
  struct Reply {
    std::string out{};
    std::string err{};
    int exit = 0;
  };

  std::vector<StandInDevice> devices{};
  std::vector<StandInProfile> profiles{};
  std::vector<StandInCheckpoint> checkpoints{};
  int nextCheckpoint = 7;
  int nextUuid = 1;
  // Seconds on the injected clock; checkpoints expire against it.
  std::int64_t now = 0;
  // Replies given instead of the model's, by call label ("CheckpointCreate",
  // "add", "device-show", ...); the model is not touched.
  std::map<std::string, Reply> replies;
  // Labels whose calls fail with exit status 1 and no effect.
  std::set<std::string> failing;
  // "<phase on file> <tool> <args...>" for every call, refused ones included.
  std::vector<std::string> calls{};
  // The file whose "phase" member is recorded with each call ("-" when none).
  std::string phaseFile{};

  Reply call(std::string_view tool, const std::vector<std::string>& args);

  // The label of a command line the stand-in answers; empty when refused.
  static std::string label(std::string_view tool, const std::vector<std::string>& args);

  StandInDevice* device(std::string_view name);
  StandInProfile* profile(std::string_view uuid);
  // The device object path of a device.
  static std::string devicePath(const StandInDevice& d);

  // Every member in one text, and back.
  [[nodiscard]] std::string serialize() const;
  static NetworkStandIn parse(std::string_view text);

 private:
  Reply answer(const std::string& label, const std::vector<std::string>& args);
  void expire();
  std::string phaseOnFile() const;
};

// The terse nmcli escaping of one value.
std::string nmEscape(std::string_view value);

// The state file of the stand-in executables: beside the name they were run
// under, so that a test's tool table alone decides which stand-in answers.
inline constexpr std::string_view kStandInStateFile = "network-standin.state";

// The main of the stand-in `nmcli` and `busctl` executables: loads the state
// beside argv[0] under an exclusive lock, answers, records and saves it.
int standInMain(std::string_view tool, int argc, char** argv);

// The built stand-in executable for `tool`.
std::string standInBinary(std::string_view tool);

}  // namespace zorv::testing
