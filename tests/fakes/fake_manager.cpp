// The stand-in Manager. Its copies, with a few bytes appended, are the
// release executables of the software tests, so that the image a running
// copy shows under /proc/<pid>/exe hashes as its release says. Whatever it
// is started with, it reads fake-manager.scenario beside its own image
// (key=value lines):
//   stateRoot         serves <stateRoot>/data/manager.sock and holds
//                     <stateRoot>/data/manager-owner.lock (exit 3 when held)
//   projectId, profileId, version, protocol (1), buildId, failureCode
//   states            the published boot states over time: "a:300,b" holds
//                     a for 300 ms after the start, then b
//   statusAnswer      a file whose text "status" answers instead
//   journal           the activation journal every answer carries, as JSON
//                     text (none by default)
//   stopState         the boot state the "stop" command answers (stopped);
//                     "refuse" answers with an error instead
//   processId         the managerProcessId answered (its own pid)
//   serveFromChild    1: a child of this process serves the socket
//   silent            1: reads each request and never answers it
//   exitAfterMs, exitCode   ends by itself
// A copy started as a freshly installed service ("--config <enrollment>")
// with no scenario beside its image reads the one beside the enrollment.
// "remote-web-enroll" reads its input and prints fake-remote-web.json from
// two directories above its image (the code root's parent), as the set-up
// of the installed copy would print its receipt.
// SIGTERM ends it with status 0. Each request's command is appended to
// fake-manager.requests beside its image.
//
// Started as "self-test --data-root <dir> [--feature-catalog-version=N]"
// it answers once and ends, in the dialect the arguments ask for:
//   selfTest          the legacy document, verbatim; by default the staging
//                     contract's: application, version, protocol 1, schema
//                     1, nothing started, the capabilities below
//   features          the capabilities of the default document
//                     (software-update-v1,software-boot-recovery-v1)
//   projectFeatures   its project features (none)
//   catalogV2, catalogV3   the catalog documents, verbatim; without one the
//                     version is unsupported (exit 2)
//   selfTestMode      fail (exit 1 after a line on standard error), flood
//                     (70,000 bytes on standard output), sleep (until
//                     killed), warn (a line on standard error first)
//   recordSelfTests   1: its arguments are appended to
//                     fake-manager.self-tests beside its image (never while
//                     staged, where the file would join the release)
//
// Started with the verb "view" it is a Viewer: it reads nothing and waits
// until a signal ends it, so that its command line and image can be found
// on the process table.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/json_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ownDirectory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string self(buf, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/'));
}

std::map<std::string, std::string> readScenario(const std::string& dir, const std::string& configDir) {
  std::map<std::string, std::string> out = {
      {"protocol", "1"}, {"version", "0.47.32"}, {"states", "active"}, {"stopState", "stopped"}};
  std::string text = slurp(dir + "/fake-manager.scenario");
  if (text.empty() && !configDir.empty()) text = slurp(configDir + "/fake-manager.scenario");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string stateAt(const std::string& states, long elapsedMs) {
  std::istringstream in(states);
  long until = 0;
  std::string last;
  for (std::string item; std::getline(in, item, ',');) {
    auto colon = item.find(':');
    last = item.substr(0, colon);
    if (colon == std::string::npos) return last;
    until += std::atol(item.c_str() + colon + 1);
    if (elapsedMs < until) return last;
  }
  return last;
}

std::string commandOf(const std::string& request) {
  const std::string key = "\"command\":\"";
  auto at = request.find(key);
  if (at == std::string::npos) return "";
  auto end = request.find('"', at + key.size());
  return request.substr(at + key.size(), end - at - key.size());
}

std::string answer(std::map<std::string, std::string>& sc, const std::string& command, long elapsedMs) {
  using zorv::fakes::jsonQuote;
  std::string state = stateAt(sc["states"], elapsedMs);
  if (command == "status" && !sc["statusAnswer"].empty()) {
    std::string scripted = slurp(sc["statusAnswer"]);
    while (!scripted.empty() && scripted.back() == '\n') scripted.pop_back();
    return scripted;
  }
  if (command == "stop") {
    if (sc["stopState"] == "refuse") {
      return R"({"managerProtocol":0,"boot":{"state":""},"error":{"code":"runtime_stop_refused","message":"no"}})";
    }
    state = sc["stopState"];
  }
  const std::string pid = sc.contains("processId") ? sc["processId"] : std::to_string(::getpid());
  std::string boot = R"({"state":)" + jsonQuote(state);
  if (!sc["buildId"].empty()) boot += R"(,"buildId":)" + jsonQuote(sc["buildId"]);
  if (!sc["failureCode"].empty()) boot += R"(,"failureCode":)" + jsonQuote(sc["failureCode"]);
  boot += "}";
  return R"({"projectId":)" + jsonQuote(sc["projectId"]) + R"(,"profileId":)" + jsonQuote(sc["profileId"]) +
         R"(,"managerProtocol":)" + sc["protocol"] + R"(,"managerVersion":)" + jsonQuote(sc["version"]) +
         R"(,"managerProcessId":)" + pid + R"(,"boot":)" + boot +
         (sc["journal"].empty() ? "" : R"(,"journal":)" + sc["journal"]) + "}";
}

void serve(int listener, std::map<std::string, std::string> sc, const std::string& dir,
           Clock::time_point born) {
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;)
      request.append(buf, static_cast<std::size_t>(n));
    const std::string command = commandOf(request);
    std::ofstream(dir + "/fake-manager.requests", std::ios::app) << command << "\n";
    const long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born).count();
    if (sc["silent"] == "1") {
      // Accepts and never answers; the connection stays open.
      continue;
    }
    const std::string out = answer(sc, command, elapsed) + "\n";
    (void)::write(conn, out.data(), out.size());
    ::close(conn);
  }
}

// Made under another name and renamed once it listens, so that a client
// that sees the socket can connect. The process that listens is the peer
// its clients see.
int listenAt(const std::string& path) {
  const std::string making = path + ".new";
  ::unlink(making.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, making.c_str(), sizeof a.sun_path - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(making.c_str(), 0600) != 0 || ::listen(listener, 16) != 0 ||
      ::rename(making.c_str(), path.c_str()) != 0) {
    ::_exit(4);
  }
  return listener;
}

std::string configDirectory(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string config = argv[i + 1];
    if (std::strcmp(argv[i], "--config") == 0) return config.substr(0, config.rfind('/'));
  }
  return "";
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string stagingReport(std::map<std::string, std::string>& sc) {
  using zorv::fakes::jsonList;
  using zorv::fakes::jsonQuote;
  const std::string features =
      sc.contains("features") ? sc["features"] : "software-update-v1,software-boot-recovery-v1";
  return R"({"application":"Zorv Runtime Manager","features":)" + jsonList(commaList(features), jsonQuote) +
         R"(,"managerProtocol":1,"plcContacted":false,"projectFeatures":)" +
         jsonList(commaList(sc["projectFeatures"]), jsonQuote) +
         R"(,"servicesStarted":false,"stateSchema":1,"version":)" + jsonQuote(sc["version"]) + "}";
}

void writeAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

int selfTest(int argc, char** argv, const std::string& dir, std::map<std::string, std::string>& sc) {
  std::string catalog;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    line += (i > 1 ? " " : "") + arg;
    if (arg.starts_with("--feature-catalog-version=")) catalog = arg.substr(arg.find('=') + 1);
  }
  if (sc["recordSelfTests"] == "1")
    std::ofstream(dir + "/fake-manager.self-tests", std::ios::app) << line << "\n";
  const std::string mode = sc["selfTestMode"];
  if (mode == "fail") {
    writeAll(2, "self-test failed on purpose\n");
    return 1;
  }
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "flood") {
    writeAll(1, std::string(70000, 'x'));
    return 0;
  }
  if (mode == "warn") writeAll(2, "warning: a note before the document\n");
  std::string document;
  if (catalog.empty()) {
    document = sc.contains("selfTest") ? sc["selfTest"] : stagingReport(sc);
  } else {
    const std::string key = "catalogV" + catalog;
    if (!sc.contains(key)) {
      writeAll(2, "unknown flag --feature-catalog-version\n");
      return 2;
    }
    document = sc[key];
  }
  writeAll(1, document + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "view") == 0) {
    for (;;) ::pause();
  }
  const Clock::time_point born = Clock::now();
  const std::string dir = ownDirectory();
  if (argc > 1 && std::strcmp(argv[1], "remote-web-enroll") == 0) {
    std::stringstream input;
    input << std::cin.rdbuf();
    const std::string report = slurp(dir + "/../../fake-remote-web.json");
    std::cout << report;
    return report.empty() ? 1 : 0;
  }
  auto sc = readScenario(dir, configDirectory(argc, argv));
  if (argc > 1 && std::string(argv[1]) == "self-test") return selfTest(argc, argv, dir, sc);
  const std::string data = sc["stateRoot"] + "/data";
  int lock = ::open((data + "/manager-owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
  const std::string path = data + "/manager.sock";
  static std::string socketPath;
  socketPath = path;
  ::signal(SIGTERM, [](int) {
    ::unlink(socketPath.c_str());
    ::_exit(0);
  });
  if (sc["serveFromChild"] == "1") {
    pid_t child = ::fork();
    if (child == 0) {
      // The server must not outlive the process the service knows.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(listenAt(path), sc, dir, born);
    }
  } else {
    std::thread(serve, listenAt(path), sc, dir, born).detach();
  }
  if (sc.contains("exitAfterMs")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sc["exitAfterMs"].c_str())));
    ::unlink(path.c_str());
    return std::atoi(sc["exitCode"].c_str());
  }
  for (;;) ::pause();
}
