/*
 * Emulates the nmcli and busctl commands used to manage NetworkManager, keeping devices,
 * connection profiles and checkpoints in a text state file. standInMain locks the state file
 * beside the running binary, parses it into a NetworkStandIn, passes the arguments to call() and
 * writes the serialized state back before printing the reply. call() logs each invocation with the
 * current phase, rolls back expired checkpoints and names the command with label(). Failing labels
 * and canned replies then take precedence over answer(), which reads and changes the in-memory
 * state. Checkpoints hold full copies of profiles and devices, which are restored on rollback or
 * expiry.
 */
#include "tests/support/network_standin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorv::testing {
namespace {

const std::string kNM = "org.freedesktop.NetworkManager";
const std::string kNMPath = "/org/freedesktop/NetworkManager";
const std::string kCheckpointPrefix = "/org/freedesktop/NetworkManager/Checkpoint/";
const std::string kTerseFields[] = {"--terse", "--escape", "yes", "--fields"};

using Args = std::vector<std::string>;

// True when args equal the pattern, "*" standing for any one argument.
bool matches(const Args& args, const Args& pattern) {
  if (args.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != args[i]) return false;
  }
  return true;
}

// Prefixes rest with --terse --escape yes --fields and the field list, the shape of the nmcli
// queries label() recognises.
Args terse(const std::string& fields, Args rest) {
  Args out(std::begin(kTerseFields), std::end(kTerseFields));
  out.push_back(fields);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Builds a busctl call on the NetworkManager object and interface with short JSON output; label()
// matches the checkpoint calls against it.
Args bus(const std::string& method, Args rest) {
  Args out = {"--system", "--json=short", "call", kNM, kNMPath, kNM, method};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Positions matter: answer() reads ifname at 7, con-name at 9, the UUID at 11, the priority at 15,
// the IPv4 method at 19 and never-default at 21.
const Args kAddHead = {"--wait",
                       "20",
                       "connection",
                       "add",
                       "type",
                       "ethernet",
                       "ifname",
                       "*",
                       "con-name",
                       "*",
                       "connection.uuid",
                       "*",
                       "connection.autoconnect",
                       "no",
                       "connection.autoconnect-priority",
                       "*",
                       "ipv6.method",
                       "disabled",
                       "ipv4.method",
                       "*",
                       "ipv4.never-default",
                       "*"};

// The settings after the fixed head of "connection add": optional addresses,
// gateway and DNS in this order, the DNS switch always last.
bool validAddTail(const Args& args) {
  if (args.size() < kAddHead.size() ||
      !matches(Args(args.begin(), args.begin() + kAddHead.size()), kAddHead)) {
    return false;
  }
  // Indices 19 and 21 are the wildcard values after ipv4.method and ipv4.never-default in
  // kAddHead.
  const std::string& method = args[19];
  const std::string& never = args[21];
  if ((method != "auto" && method != "manual") || (never != "yes" && never != "no")) return false;
  Args tail(args.begin() + kAddHead.size(), args.end());
  // The tail must be key/value pairs, so an odd length fails.
  if (tail.size() % 2 != 0) return false;
  const std::string order[] = {"ipv4.addresses", "ipv4.gateway", "ipv4.dns", "ipv4.ignore-auto-dns"};
  std::size_t at = 0;
  // at only moves forward, so each key may appear at most once and in the listed order. The keys
  // addresses, dns, ignore-auto-dns pass, while dns followed by addresses fails because the search
  // for addresses runs past the end.
  for (std::size_t i = 0; i < tail.size(); i += 2) {
    while (at < 4 && order[at] != tail[i]) ++at;
    if (at == 4) return false;
    ++at;
  }
  // An empty tail fails as well, so a bare head is rejected.
  return !tail.empty() && tail[tail.size() - 2] == "ipv4.ignore-auto-dns";
}

std::string joined(const std::vector<std::string>& v, const std::string& sep = ",") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::vector<std::string> splitList(const std::string& s, char sep = ',') {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// One terse nmcli line, name:value, with colons and backslashes in the value escaped.
std::string field(const std::string& name, const std::string& value) {
  return name + ":" + nmEscape(value) + "\n";
}

// Text fields of the serialized form: no tab or line feed inside.
std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Reverses esc: an escaped t or n becomes a tab or line feed, any other escaped character stands
// for itself, and a lone trailing backslash is kept.
std::string unesc(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cells are escaped and joined by tabs, so a row stays one line and cellsOf can split it back.
std::string row(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "\t" : "") + esc(cells[i]);
  return out + "\n";
}

// Always yields at least one cell, even for an empty line, so parse can read c[0] on every line.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    out.push_back(unesc(line.substr(start, tab - start)));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

std::vector<std::string> profileCells(const StandInProfile& p) {
  return {p.uuid,   p.name,      p.type,    p.ifname, p.autoconnect,  p.priority,
          p.method, p.addresses, p.gateway, p.dns,    p.neverDefault, p.ignoreAutoDns};
}

// c[0] holds the row tag, so the fields start at c[1]; a short row fills only its leading fields
// and leaves the rest default.
StandInProfile profileFrom(const std::vector<std::string>& c) {
  StandInProfile p;
  std::string* slots[] = {&p.uuid,   &p.name,      &p.type,    &p.ifname, &p.autoconnect,  &p.priority,
                          &p.method, &p.addresses, &p.gateway, &p.dns,    &p.neverDefault, &p.ignoreAutoDns};
  for (std::size_t i = 0; i < 12 && i + 1 < c.size(); ++i) *slots[i] = c[i + 1];
  return p;
}

std::vector<std::string> deviceCells(const StandInDevice& d) {
  return {d.name,       std::to_string(d.index), d.state,   d.hwaddr,
          d.activeUuid, joined(d.addresses),     d.gateway, joined(d.dns)};
}

// A row with fewer than nine cells (the tag plus eight fields) yields a default device; a
// non-numeric index makes std::stoi throw.
StandInDevice deviceFrom(const std::vector<std::string>& c) {
  StandInDevice d;
  if (c.size() < 9) return d;
  d.name = c[1];
  d.index = std::stoi(c[2]);
  d.state = c[3];
  d.hwaddr = c[4];
  d.activeUuid = c[5];
  d.addresses = splitList(c[6]);
  d.gateway = c[7];
  d.dns = splitList(c[8]);
  return d;
}

// A refusal puts nmcli-style Error: text on stderr with exit 10 unless the caller passes another
// code.
NetworkStandIn::Reply refused(std::string why, int exit = 10) {
  return {"", "Error: " + std::move(why) + "\n", exit};
}

}  // namespace

// Backslash-escapes colons and backslashes, so a:b becomes a\:b.
std::string nmEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The path is built from the device index, so index 3 ends in Devices/3; CheckpointCreate finds
// its device by comparing these paths.
std::string NetworkStandIn::devicePath(const StandInDevice& d) {
  return "/org/freedesktop/NetworkManager/Devices/" + std::to_string(d.index);
}

// Linear search returning a pointer into devices, or null when absent; any change to the vector
// invalidates the pointer.
StandInDevice* NetworkStandIn::device(std::string_view name) {
  for (auto& d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

StandInProfile* NetworkStandIn::profile(std::string_view uuid) {
  for (auto& p : profiles) {
    if (p.uuid == uuid) return &p;
  }
  return nullptr;
}

// Maps the tool and its arguments to a command label, or an empty string for anything not
// recognised; modify also requires the autoconnect value at index 7 to be yes or no.
std::string NetworkStandIn::label(std::string_view tool, const std::vector<std::string>& a) {
  if (tool == "nmcli") {
    if (matches(a, terse("GENERAL.CON-UUID", {"device", "show", "*"}))) return "device-con-uuid";
    if (matches(
            a,
            terse("GENERAL.STATE,GENERAL.CONNECTION,GENERAL.CON-UUID,GENERAL.HWADDR,IP4.ADDRESS,IP4.GATEWAY,"
                  "IP4.DNS",
                  {"device", "show", "*"}))) {
      return "device-show";
    }
    if (matches(a, {"--get-values", "connection.autoconnect-priority", "connection", "show", "uuid", "*"})) {
      return "priority";
    }
    if (matches(a, {"--get-values", "GENERAL.DBUS-PATH", "device", "show", "*"})) return "dbus-path";
    if (validAddTail(a)) return "add";
    if (matches(a, {"--wait", "20", "connection", "up", "uuid", "*", "ifname", "*"})) return "up";
    if (matches(a,
                {"connection", "modify", "uuid", "*", "connection.id", "*", "connection.autoconnect", "*"}) &&
        (a[7] == "yes" || a[7] == "no")) {
      return "modify";
    }
    if (matches(a, terse("connection.interface-name,connection.type", {"connection", "show", "uuid", "*"}))) {
      return "profile-bound";
    }
    if (matches(a, terse("connection.interface-name", {"connection", "show", "uuid", "*"})))
      return "profile-ifname";
    if (matches(
            a,
            terse(
                "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.never-default,connection.autoconnect",
                {"connection", "show", "uuid", "*"}))) {
      return "profile-show";
    }
    if (matches(a, {"connection", "delete", "uuid", "*"})) return "delete";
    if (matches(a, {"--get-values", "UUID", "connection", "show"})) return "uuids";
    if (matches(a, terse("UUID,NAME,TYPE", {"connection", "show"}))) return "catalog";
  }
  if (tool == "busctl") {
    if (matches(a, bus("CheckpointCreate", {"aouu", "1", "*", "90", "2"}))) return "CheckpointCreate";
    if (matches(a, bus("CheckpointDestroy", {"o", "*"}))) return "CheckpointDestroy";
    if (matches(a, bus("CheckpointRollback", {"o", "*"}))) return "CheckpointRollback";
    if (matches(a, {"--system", "--json=short", "get-property", kNM, kNMPath, kNM, "Checkpoints"})) {
      return "Checkpoints";
    }
  }
  return "";
}

// Returns the first quoted string after the "phase": key; the quote search starts 8 characters on,
// just past the key. Returns - when no phase file is set or the key or its quotes are missing.
std::string NetworkStandIn::phaseOnFile() const {
  if (phaseFile.empty()) return "-";
  std::ifstream in(phaseFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string doc = ss.str();
  auto at = doc.find("\"phase\":");
  if (at == std::string::npos) return "-";
  auto open = doc.find('"', at + 8);
  auto close = doc.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "-";
  return doc.substr(open + 1, close - open - 1);
}

// Each checkpoint whose createdAt + timeout is at or before now restores its copies and is
// removed; when several expire together, the later one in the list is restored last and wins.
void NetworkStandIn::expire() {
  for (std::size_t i = 0; i < checkpoints.size();) {
    const auto& c = checkpoints[i];
    if (now >= c.createdAt + c.timeout) {
      profiles = c.profiles;
      devices = c.devices;
      checkpoints.erase(checkpoints.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// The call is logged before expiry and labelling, so rejected commands appear in calls too. A
// failing label returns exit 1 before canned replies are consulted, and an unmatched command exits
// 2.
NetworkStandIn::Reply NetworkStandIn::call(std::string_view tool, const std::vector<std::string>& args) {
  calls.push_back(phaseOnFile() + " " + std::string(tool) + (args.empty() ? "" : " " + joined(args, " ")));
  expire();
  std::string l = label(tool, args);
  if (l.empty()) return {"", "stand-in: unexpected command\n", 2};
  if (failing.contains(l)) return {"", "stand-in: " + l + " failed\n", 1};
  if (auto it = replies.find(l); it != replies.end()) return it->second;
  return answer(l, args);
}

NetworkStandIn::Reply NetworkStandIn::answer(const std::string& l, const std::vector<std::string>& a) {
  // label() matches only non-empty argument lists, so back() always has an element; for most
  // commands it is the device name or UUID.
  const std::string& last = a.back();
  if (l == "device-con-uuid" || l == "device-show" || l == "dbus-path") {
    StandInDevice* d = device(last);
    if (!d) return refused("Device '" + last + "' not found.");
    if (l == "dbus-path") return {devicePath(*d) + "\n"};
    const StandInProfile* active = profile(d->activeUuid);
    if (l == "device-con-uuid") return {field("GENERAL.CON-UUID", d->activeUuid)};
    std::string out = field("GENERAL.STATE", d->state) +
                      field("GENERAL.CONNECTION", active ? active->name : "") +
                      field("GENERAL.CON-UUID", d->activeUuid) + field("GENERAL.HWADDR", d->hwaddr);
    for (std::size_t i = 0; i < d->addresses.size(); ++i) {
      out += field("IP4.ADDRESS[" + std::to_string(i + 1) + "]", d->addresses[i]);
    }
    out += field("IP4.GATEWAY", d->gateway);
    for (std::size_t i = 0; i < d->dns.size(); ++i)
      out += field("IP4.DNS[" + std::to_string(i + 1) + "]", d->dns[i]);
    return {out};
  }
  if (l == "priority" || l == "profile-bound" || l == "profile-ifname" || l == "profile-show" ||
      l == "delete" || l == "up" || l == "modify") {
    // up, modify and delete take the UUID from a fixed position (5 for up, 3 for the other two);
    // the profile queries take it from the last argument.
    const std::string& uuid = (l == "up" || l == "modify" || l == "delete") ? a[l == "delete" ? 3
                                                                                : l == "up"   ? 5
                                                                                              : 3]
                                                                            : last;
    StandInProfile* p = profile(uuid);
    if (!p) return refused("unknown connection '" + uuid + "'.");
    if (l == "priority") return {p->priority + "\n"};
    if (l == "profile-ifname") return {field("connection.interface-name", p->ifname)};
    if (l == "profile-bound")
      return {field("connection.interface-name", p->ifname) + field("connection.type", p->type)};
    if (l == "profile-show") {
      return {field("ipv4.method", p->method) + field("ipv4.addresses", p->addresses) +
              field("ipv4.gateway", p->gateway) + field("ipv4.dns", p->dns) +
              field("ipv4.never-default", p->neverDefault) + field("connection.autoconnect", p->autoconnect)};
    }
    if (l == "modify") {
      p->name = a[5];
      p->autoconnect = a[7];
      return {};
    }
    if (l == "delete") {
      // Deleting first clears the active UUID on each device using the profile.
      for (auto& d : devices) {
        if (d.activeUuid == uuid) d.activeUuid.clear();
      }
      profiles.erase(std::remove_if(profiles.begin(), profiles.end(),
                                    [&](const StandInProfile& q) { return q.uuid == uuid; }),
                     profiles.end());
      return {"Connection successfully deleted.\n"};
    }
    // The remaining case is up: the device named at index 7 must exist and match the profile's
    // ifname, otherwise the result is exit 4.
    StandInDevice* d = device(a[7]);
    if (!d || p->ifname != d->name) return refused("connection cannot be activated on '" + a[7] + "'.", 4);
    d->activeUuid = p->uuid;
    // Only manual profiles push their settings onto the device: the whole addresses string becomes
    // one address and dns is split on commas. Auto profiles leave the device's addresses
    // unchanged.
    if (p->method == "manual") {
      d->addresses = {p->addresses};
      d->gateway = p->gateway;
      d->dns = splitList(p->dns);
    }
    return {"Connection successfully activated.\n"};
  }
  if (l == "add") {
    // Rejects an unknown device or an existing UUID with exit 2; autoconnect is stored as no to
    // match the fixed head.
    if (!device(a[7])) return refused("device '" + a[7] + "' not found.", 2);
    if (profile(a[11])) return refused("a connection with UUID '" + a[11] + "' exists.", 2);
    StandInProfile p{.uuid = a[11],
                     .name = a[9],
                     .ifname = a[7],
                     .autoconnect = "no",
                     .priority = a[15],
                     .method = a[19],
                     .neverDefault = a[21]};
    // The tail keys, already checked by validAddTail, fill the profile's optional IPv4 fields.
    for (std::size_t i = kAddHead.size(); i + 1 < a.size(); i += 2) {
      if (a[i] == "ipv4.addresses") p.addresses = a[i + 1];
      if (a[i] == "ipv4.gateway") p.gateway = a[i + 1];
      if (a[i] == "ipv4.dns") p.dns = a[i + 1];
      if (a[i] == "ipv4.ignore-auto-dns") p.ignoreAutoDns = a[i + 1];
    }
    profiles.push_back(p);
    return {"Connection '" + p.name + "' (" + p.uuid + ") successfully added.\n"};
  }
  if (l == "uuids") {
    std::string out;
    for (const auto& p : profiles) out += p.uuid + "\n";
    return {out};
  }
  if (l == "catalog") {
    std::string out;
    for (const auto& p : profiles)
      out += nmEscape(p.uuid) + ":" + nmEscape(p.name) + ":" + nmEscape(p.type) + "\n";
    return {out};
  }
  if (l == "CheckpointCreate") {
    // The device path is argument 9, after aouu and the count 1; the stored timeout of 90 matches
    // the value the pattern requires.
    const StandInDevice* d = nullptr;
    for (const auto& dev : devices) {
      if (devicePath(dev) == a[9]) d = &dev;
    }
    if (!d) return {"", "Call failed: No device found for the requested path.\n", 1};
    // The checkpoint copies the current profiles and devices; its number comes from
    // nextCheckpoint, which this method only increments.
    checkpoints.push_back({nextCheckpoint++, a[9], now, 90, profiles, devices});
    return {R"({"type":"o","data":[")" + kCheckpointPrefix + std::to_string(checkpoints.back().number) +
            "\"]}\n"};
  }
  if (l == "Checkpoints") {
    std::string out = R"({"type":"ao","data":[)";
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
      out += (i ? ",\"" : "\"") + kCheckpointPrefix + std::to_string(checkpoints[i].number) + "\"";
    }
    return {out + "]}\n"};
  }
  // CheckpointDestroy and CheckpointRollback.
  auto it = std::find_if(checkpoints.begin(), checkpoints.end(), [&](const StandInCheckpoint& c) {
    return kCheckpointPrefix + std::to_string(c.number) == last;
  });
  if (it == checkpoints.end()) return {"", "Call failed: The checkpoint was not found.\n", 1};
  std::string dev = it->device;
  if (l == "CheckpointRollback") {
    profiles = it->profiles;
    devices = it->devices;
  }
  checkpoints.erase(it);
  if (l == "CheckpointDestroy") return {};
  // Rollback reports the checkpoint's device path with result 0.
  return {R"({"type":"a{su}","data":[{")" + dev + "\":0}]}\n"};
}

// Writes counters, phase file, devices and profiles, then each checkpoint followed by its
// cp-device and cp-profile rows. parse attaches those rows to the most recent checkpoint row, so
// this order must be kept. Replies, failing labels and the call log follow.
std::string NetworkStandIn::serialize() const {
  std::string out =
      row({"counters", std::to_string(nextCheckpoint), std::to_string(nextUuid), std::to_string(now)});
  out += row({"phasefile", phaseFile});
  for (const auto& d : devices) {
    auto c = deviceCells(d);
    c.insert(c.begin(), "device");
    out += row(c);
  }
  for (const auto& p : profiles) {
    auto c = profileCells(p);
    c.insert(c.begin(), "profile");
    out += row(c);
  }
  for (const auto& cp : checkpoints) {
    out += row({"checkpoint", std::to_string(cp.number), cp.device, std::to_string(cp.createdAt),
                std::to_string(cp.timeout)});
    for (const auto& d : cp.devices) {
      auto c = deviceCells(d);
      c.insert(c.begin(), "cp-device");
      out += row(c);
    }
    for (const auto& p : cp.profiles) {
      auto c = profileCells(p);
      c.insert(c.begin(), "cp-profile");
      out += row(c);
    }
  }
  // Reply rows store label, exit, out, err, the order in which parse reads them back.
  for (const auto& [l, r] : replies) out += row({"reply", l, std::to_string(r.exit), r.out, r.err});
  for (const auto& l : failing) out += row({"failing", l});
  for (const auto& c : calls) out += row({"call", c});
  return out;
}

// Unknown kinds and rows with the wrong cell count are skipped, and cp- rows seen before any
// checkpoint row are dropped.
NetworkStandIn NetworkStandIn::parse(std::string_view text) {
  NetworkStandIn s;
  std::stringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto c = cellsOf(line);
    const std::string& kind = c[0];
    if (kind == "counters" && c.size() == 4) {
      s.nextCheckpoint = std::stoi(c[1]);
      s.nextUuid = std::stoi(c[2]);
      s.now = std::stoll(c[3]);
    } else if (kind == "phasefile" && c.size() == 2) {
      s.phaseFile = c[1];
    } else if (kind == "device") {
      s.devices.push_back(deviceFrom(c));
    } else if (kind == "profile") {
      s.profiles.push_back(profileFrom(c));
    } else if (kind == "checkpoint" && c.size() == 5) {
      s.checkpoints.push_back({std::stoi(c[1]), c[2], std::stoll(c[3]), std::stoll(c[4]), {}, {}});
    } else if (kind == "cp-device" && !s.checkpoints.empty()) {
      s.checkpoints.back().devices.push_back(deviceFrom(c));
    } else if (kind == "cp-profile" && !s.checkpoints.empty()) {
      s.checkpoints.back().profiles.push_back(profileFrom(c));
    } else if (kind == "reply" && c.size() == 5) {
      s.replies[c[1]] = {c[3], c[4], std::stoi(c[2])};
    } else if (kind == "failing" && c.size() == 2) {
      s.failing.insert(c[1]);
    } else if (kind == "call" && c.size() == 2) {
      s.calls.push_back(c[1]);
    }
  }
  return s;
}

int standInMain(std::string_view tool, int argc, char** argv) {
  // The state file lives beside the binary: /b/nmcli gives /b/ plus kStandInStateFile. With no
  // slash in argv[0], rfind returns npos, npos + 1 wraps to 0 and the path becomes relative to the
  // working directory.
  std::string self = argc > 0 ? argv[0] : "";
  std::string path = self.substr(0, self.rfind('/') + 1) + std::string(kStandInStateFile);
  // Without O_CREAT, a missing state file ends with exit 3; the exclusive lock serialises
  // concurrent runs until the close below.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    std::fprintf(stderr, "stand-in: no state at %s\n", path.c_str());
    return 3;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  NetworkStandIn s = NetworkStandIn::parse(ss.str());
  // Drops argv[0]; the min keeps argc 0 from starting past the end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  NetworkStandIn::Reply r = s.call(tool, args);
  std::string next = s.serialize();
  // State is written back before the lock is released, and the reply is printed only afterwards.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << next;
  ::close(fd);
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.exit;
}

// Falls back to the working directory when ZORV_BUILD_DIR is unset.
std::string standInBinary(std::string_view tool) {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes/zorv-fake-" + std::string(tool);
}

}  // namespace zorv::testing
